// Reading one ADC channel: shared by adc, dutyprobe and state.
#include "adc_read.h"
#include "failure.h"

#include <cerrno>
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

AdcRead read_adc_value(int dir, const char *path, int flags, std::int32_t *value)
{
    int fd = openat(dir, path, flags);
    if (fd == -1)
        return AdcRead::open_failed;
    // A driver that cannot sample now (an IIO device answers EBUSY while a
    // buffered capture runs) fails the read: that is no reading of 0.
    char buf[ADC_READ_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    int saved = errno;
    close(fd);
    errno = saved;
    if (n == -1)
        return AdcRead::read_failed;
    *value = parse_adc_value(buf, n);
    return AdcRead::ok;
}

bool pread_adc_value(int fd, std::int32_t *value)
{
    char buf[ADC_READ_SIZE];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n == -1)
        return false;
    *value = parse_adc_value(buf, n);
    return true;
}

bool report_adc_channel(const char *path)
{
    // Read-write, not read-only: a channel file that this process may not
    // write is refused like a missing one, as the board's pages expect.
    std::int32_t value;
    AdcRead r = read_adc_value(AT_FDCWD, path, O_RDWR, &value);
    if (r == AdcRead::open_failed) {
        report_failure("ADC", "Open ADC device failed!!");
        return false;
    }
    int saved = errno;
    puts("Open ADC device ok!");
    errno = saved;
    if (r == AdcRead::read_failed) {
        report_failure("ADC", "Read ADC device failed!!");
        return false;
    }
    printf("ADC conversion result = %d\n", static_cast<int>(value));
    return true;
}
