// dutyprobe: CGI program that sets output 0 of one PWM chip and then reports
// the raw value of one ADC channel.
//
// Run by the web server once per request, with the form in QUERY_STRING
// ("pwm_ch=..&period=..&duty=..&adc_ch=.."). Writes a plain-text reply to
// standard output; programs /sys/class/pwm/pwmchip<pwm_ch> through echo
// commands run by the shell (export, enable, period, duty cycle, in that
// order, results not examined), then reads
// /sys/bus/iio/devices/iio:device0/in_voltage<adc_ch>_raw.
//
// Exit status: 0 after the value was reported, or when the query was not
// valid (nothing is run or read then); 1 when the value file cannot be
// opened (the PWM settings stay as the commands left them).
#include "adc_read.h"
#include "frame.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Room for the longest command, 68 characters with two numbers of 11.
constexpr int COMMAND_SIZE = 100;

// Exports, enables, then sets period and duty cycle of output 0 of CHIP,
// each through the shell, formatted into CMD.
static void program_pwm_output(char *cmd, std::int32_t chip, std::int32_t period,
                               std::int32_t duty)
{
    const struct {
        std::int32_t value;
        const char *file;
    } steps[] = {
        {0, "export"},
        {1, "pwm0/enable"},
        {period, "pwm0/period"},
        {duty, "pwm0/duty_cycle"},
    };
    for (const auto &s : steps) {
        snprintf(cmd, COMMAND_SIZE, "echo %d > /sys/class/pwm/pwmchip%d/%s",
                 static_cast<int>(s.value), static_cast<int>(chip), s.file);
        // A step that fails (no such chip) stops nothing: the shell has
        // said why on standard error, and the read still runs.
        system(cmd);
    }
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

    char cmd[COMMAND_SIZE];
    program_pwm_output(cmd, v[0], v[1], v[2]);
    snprintf(cmd, sizeof cmd, "/sys/bus/iio/devices/iio:device0/in_voltage%d_raw",
             static_cast<int>(v[3]));
    read_adc_channel(cmd);
    return 0;
}
