/* floor_dutyprobe: the least that dutyprobe's bench request can cost.
 * Starts the four PWM commands and reads the channel value file as
 * dutyprobe does, and writes dutyprobe's reply to the query below (value
 * file "4095\n") with one write. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static const char REPLY[] =
    "Content-Type: text/plain\n\n"
    "QUERY_STRING is pwm_ch=0&period=1000000&duty=500000&adc_ch=3\n\n"
    "<P>The PWM channel is 0, period is 1000000, duty is 500000, and ADC channel is 3.\n"
    "Open ADC device ok!\n"
    "ADC conversion result = 4095\n";

static const char *const COMMANDS[] = {
    "echo 0 > /sys/class/pwm/pwmchip0/export",
    "echo 1 > /sys/class/pwm/pwmchip0/pwm0/enable",
    "echo 1000000 > /sys/class/pwm/pwmchip0/pwm0/period",
    "echo 500000 > /sys/class/pwm/pwmchip0/pwm0/duty_cycle",
};

int main(void)
{
    for (unsigned i = 0; i < sizeof COMMANDS / sizeof COMMANDS[0]; i++)
        system(COMMANDS[i]);
    char buf[4];
    int fd = open("/sys/bus/iio/devices/iio:device0/in_voltage3_raw", O_RDWR);
    if (fd == -1)
        return 1;
    if (read(fd, buf, sizeof buf) < 0)
        return 1;
    close(fd);
    return write(1, REPLY, sizeof REPLY - 1) == sizeof REPLY - 1 ? 0 : 1;
}
