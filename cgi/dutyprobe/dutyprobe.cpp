// dutyprobe: CGI program that sets output 0 of one PWM chip and then reports
// the raw value of one ADC channel.
//
// Run by the web server once per request, with the form in QUERY_STRING
// ("pwm_ch=..&period=..&duty=..&adc_ch=.."). Writes a plain-text reply to
// standard output; programs /sys/class/pwm/pwmchip<pwm_ch> through echo
// commands run by the shell (export when output 0 is not exported yet, then
// period and duty cycle in an order the kernel accepts, enable last), then
// reads /sys/bus/iio/devices/iio:device0/in_voltage<adc_ch>_raw.
//
// Exit status: 0 after the output was set and the value reported, or when
// the query was not valid (nothing is run or read then); 1 when a PWM step
// failed or was refused (the reply names it; the value is still read), or
// when the value file cannot be opened.
#include "adc_read.h"
#include "frame.h"
#include "shell.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Room for the longest command, 68 characters with two numbers of 11.
constexpr int COMMAND_SIZE = 100;

// A period read back that is larger than this is the same to us as any
// other number beyond the 32 bits a request can ask for.
constexpr std::uint64_t PERIOD_CAP = 1ULL << 40;

struct PwmSetting {
    const char *file;  // under /sys/class/pwm/pwmchip<N>
    std::int32_t value;
};

// Reports a step that did not take, in the reply after the echo line.
static bool failed(std::int32_t chip, const PwmSetting &s)
{
    printf("\n\n Set /sys/class/pwm/pwmchip%d/%s to %d failed!!\n", static_cast<int>(chip),
           s.file, static_cast<int>(s.value));
    return false;
}

// Writes S with echo through the shell; the shell says why on standard
// error when the write did not take.
static bool write_setting(std::int32_t chip, const PwmSetting &s)
{
    char cmd[COMMAND_SIZE];
    snprintf(cmd, sizeof cmd, "echo %d > /sys/class/pwm/pwmchip%d/%s",
             static_cast<int>(s.value), static_cast<int>(chip), s.file);
    return run_shell_command(cmd);
}

static bool output_exported(std::int32_t chip)
{
    char path[COMMAND_SIZE];
    snprintf(path, sizeof path, "/sys/class/pwm/pwmchip%d/pwm0", static_cast<int>(chip));
    return access(path, F_OK) == 0;
}

// The output's period as the kernel reports it; 0, as after an export, when
// it cannot be read.
static std::uint64_t current_period(std::int32_t chip)
{
    char path[COMMAND_SIZE];
    snprintf(path, sizeof path, "/sys/class/pwm/pwmchip%d/pwm0/period", static_cast<int>(chip));
    int fd = open(path, O_RDONLY);
    if (fd == -1)
        return 0;
    char buf[24];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    std::uint64_t v = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
        v = v < PERIOD_CAP ? v * 10 + (buf[i] - '0') : PERIOD_CAP;
    return v;
}

// Leaves output 0 of CHIP enabled with PERIOD and DUTY. The kernel refuses
// every state whose period is 0 or whose duty cycle exceeds the period, and
// each write applies a whole state: so the writes go in an order where each
// state between the old and the new is one it accepts, and a failed write
// stops the rest, which would otherwise apply half a setting or switch on
// one nobody asked for. False after the reply says which step failed.
static bool program_pwm_output(std::int32_t chip, std::int32_t period, std::int32_t duty)
{
    // Refused as a whole: nothing is written and the previous state runs on.
    if (period <= 0)
        return failed(chip, {"pwm0/period", period});
    if (duty < 0 || duty > period)
        return failed(chip, {"pwm0/duty_cycle", duty});

    // Exporting an exported output fails with EBUSY. A request running at
    // the same time may export it between the test and the write: what
    // counts is that the output is there afterwards.
    if (!output_exported(chip)) {
        const PwmSetting export_output = {"export", 0};
        write_setting(chip, export_output);
        if (!output_exported(chip))
            return failed(chip, export_output);
    }

    // The duty cycle goes first when it fits the current period, which must
    // not be 0 (a freshly exported output's). Otherwise the period does: the
    // current duty cycle is at most the current period, which is then 0 or
    // below the new duty cycle, so the new period holds it too.
    PwmSetting steps[] = {{"pwm0/period", period}, {"pwm0/duty_cycle", duty}, {"pwm0/enable", 1}};
    std::uint64_t old_period = current_period(chip);
    if (old_period > 0 && static_cast<std::uint64_t>(duty) <= old_period) {
        steps[0] = {"pwm0/duty_cycle", duty};
        steps[1] = {"pwm0/period", period};
    }
    for (const auto &s : steps)
        if (!write_setting(chip, s))
            return failed(chip, s);
    return true;
}

int main()
{
    std::int32_t v[4];  // pwm_ch, period, duty, adc_ch
    // Commands from fields the query did not give would program the output
    // with values nobody chose: an invalid request runs and reads nothing.
    if (!run_request_frame("Content-Type: text/plain\n",
                           "pwm_ch=%ld&period=%ld&duty=%ld&adc_ch=%ld", 4,
                           "<P>The PWM channel is %ld, period is %ld, duty is %ld, "
                           "and ADC channel is %ld.\n",
                           v))
        return 0;

    // A failed step stops nothing beyond the PWM steps: the channel is read
    // in any case, and shows what the output now does.
    bool set = program_pwm_output(v[0], v[1], v[2]);
    char path[COMMAND_SIZE];
    snprintf(path, sizeof path, "/sys/bus/iio/devices/iio:device0/in_voltage%d_raw",
             static_cast<int>(v[3]));
    read_adc_channel(path);
    return set ? 0 : 1;
}
