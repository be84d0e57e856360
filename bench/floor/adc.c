/* floor_adc: the least that adc's bench request can cost. Opens and reads
 * the channel value file as adc does and writes adc's reply to
 * "period=100&duty=50&channel=3" (value file "3000\n") with one write. */
#include <fcntl.h>
#include <unistd.h>

static const char REPLY[] =
    "Content-Type: text/html\n\n"
    "QUERY_STRING is period=100&duty=50&channel=3\n\n"
    "<P>The period is 100, duty is 50, and ADC channel is 3.\n"
    "Open ADC device ok!\n"
    "ADC conversion result = 3000\n";

int main(void)
{
    char buf[4];
    int fd = open("/sys/bus/iio/devices/iio:device0/in_voltage3_raw", O_RDWR);
    if (fd == -1)
        return 1;
    if (read(fd, buf, sizeof buf) < 0)
        return 1;
    close(fd);
    return write(1, REPLY, sizeof REPLY - 1) == sizeof REPLY - 1 ? 0 : 1;
}
