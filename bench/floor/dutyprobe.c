/* floor_dutyprobe: the least that dutyprobe's bench request can cost.
 * Looks for output 0, reads its period, starts the three PWM commands and
 * reads the channel value file as dutyprobe does on the bench's simulated
 * board (output 0 there, period file empty: period first), and writes
 * dutyprobe's reply to the query below (value file "3000\n") with one
 * write. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static const char REPLY[] =
    "Content-Type: text/plain\n\n"
    "QUERY_STRING is pwm_ch=0&period=1000000&duty=500000&adc_ch=3\n\n"
    "<P>The PWM channel is 0, period is 1000000, duty is 500000, and ADC channel is 3.\n"
    "Open ADC device ok!\n"
    "ADC conversion result = 3000\n";

static const char *const COMMANDS[] = {
    "echo 1000000 > /sys/class/pwm/pwmchip0/pwm0/period",
    "echo 500000 > /sys/class/pwm/pwmchip0/pwm0/duty_cycle",
    "echo 1 > /sys/class/pwm/pwmchip0/pwm0/enable",
};

int main(void)
{
    char period[24];
    if (access("/sys/class/pwm/pwmchip0/pwm0", F_OK) == -1)
        return 1;
    int pfd = open("/sys/class/pwm/pwmchip0/pwm0/period", O_RDONLY);
    if (pfd == -1 || read(pfd, period, sizeof period) < 0)
        return 1;
    close(pfd);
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
