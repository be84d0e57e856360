// Reading one ADC channel: shared by adc and dutyprobe.
#include "adc_read.h"
#include "failure.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Bytes of the value file that a sampling ever reads.
constexpr ssize_t ADC_READ_SIZE = 4;

std::int32_t parse_adc_value(const char *buf, ssize_t n)
{
    if (n < 0)
        n = 0;
    if (n > ADC_READ_SIZE)
        n = ADC_READ_SIZE;
    ssize_t i = 0;
    while (i < n && (buf[i] == ' ' || (buf[i] >= '\t' && buf[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < n && (buf[i] == '+' || buf[i] == '-'))
        negative = buf[i++] == '-';
    std::int32_t v = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
        v = v * 10 + (buf[i] - '0');
    return negative ? -v : v;
}

bool report_adc_channel(const char *path)
{
    // Read-write, not read-only: a channel file that this process may not
    // write is refused like a missing one, as the board's pages expect.
    int fd = open(path, O_RDWR);
    if (fd == -1) {
        report_failure("ADC", "Open ADC device failed!!");
        return false;
    }
    puts("Open ADC device ok!");

    // A driver that cannot sample now (an IIO device answers EBUSY while a
    // buffered capture runs) fails the read: that is no reading of 0.
    char buf[ADC_READ_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == -1)
        report_failure("ADC", "Read ADC device failed!!");
    else
        printf("ADC conversion result = %d\n", static_cast<int>(parse_adc_value(buf, n)));
    close(fd);
    return n != -1;
}
