// dutyprobe: CGI program that sets output 0 of one PWM chip and then reports
// the raw value of one ADC channel.
//
// Run by the web server once per request, with the form in QUERY_STRING.
// It programs /sys/class/pwm/pwmchip<N> through echo commands run by the
// shell, reads one ADC value file back and replies in plain text. The
// steps and their order, the chip's lock, replies and exit statuses:
// cgi/README.md, section "dutyprobe".
#include "adc_read.h"
#include "board_paths.h"
#include "failure.h"
#include "fetch_site.h"
#include "frame.h"
#include "lock.h"
#include "shell.h"
#include "sysfs_number.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The request's fields, in the order of the query.
enum Field { PWM_CH, PERIOD, DUTY, ADC_CH, FIELD_COUNT };

// Room for the longest path, 58 characters with a number of 11, and the
// longest command, 68 characters with two numbers of 11.
constexpr int PATH_SIZE = 64;
constexpr int COMMAND_SIZE = 100;

// How long a request waits for output 0 that a concurrent export is still
// creating: the kernel marks the output busy before its folder appears.
constexpr int EXPORT_WAIT_STEPS = 100;
constexpr long EXPORT_WAIT_STEP_NS = 10 * 1000 * 1000;

struct PwmSetting {
    const char *file;  // under /sys/class/pwm/pwmchip<N>
    std::int32_t value;
};

// The folder of CHIP, or FILE in it.
static void chip_path(char (&path)[PATH_SIZE], std::int32_t chip, const char *file = nullptr)
{
    snprintf(path, sizeof path, "%s/pwmchip%d%s%s", PWM_DIR, static_cast<int>(chip),
             file ? "/" : "", file ? file : "");
}

// Reports a step that did not take, in the reply after the echo line;
// false, for the caller to pass on.
static bool report_step_failed(std::int32_t chip, const PwmSetting &s)
{
    char path[PATH_SIZE];
    chip_path(path, chip, s.file);
    report_failure(nullptr, "Set %s to %d failed!!", path, static_cast<int>(s.value));
    return false;
}

// Writes S with echo through the shell; the shell says why on standard
// error when the write did not take.
static bool write_setting(std::int32_t chip, const PwmSetting &s)
{
    char path[PATH_SIZE];
    char cmd[COMMAND_SIZE];
    chip_path(path, chip, s.file);
    snprintf(cmd, sizeof cmd, "echo %d > %s", static_cast<int>(s.value), path);
    return run_shell_command(cmd);
}

static bool output_exported(std::int32_t chip)
{
    char path[PATH_SIZE];
    chip_path(path, chip, "pwm0");
    return access(path, F_OK) == 0;
}

// The output's period as the kernel reports it; 0, as after an export, when
// it cannot be read or is no number.
static unsigned long long current_period(std::int32_t chip)
{
    char path[PATH_SIZE];
    chip_path(path, chip, "pwm0/period");
    unsigned long long period;
    return read_sysfs_number(AT_FDCWD, path, O_RDONLY, &period) ? 0 : period;
}

// Refused as a whole: nothing is written and the previous state runs on.
// False after the reply says which value was refused.
static bool accept_state_or_report(std::int32_t chip, std::int32_t period, std::int32_t duty)
{
    if (period <= 0)
        return report_step_failed(chip, {"pwm0/period", period});
    if (duty < 0 || duty > period)
        return report_step_failed(chip, {"pwm0/duty_cycle", duty});
    return true;
}

// Whether output 0 of CHIP is there, waiting a bounded time for an export
// in flight. A chip without a folder has nothing in flight.
static bool wait_for_output(std::int32_t chip)
{
    char path[PATH_SIZE];
    chip_path(path, chip);
    if (access(path, F_OK) == -1)
        return false;
    const timespec step = {0, EXPORT_WAIT_STEP_NS};
    for (int i = 0; i < EXPORT_WAIT_STEPS && !output_exported(chip); i++)
        nanosleep(&step, nullptr);
    return output_exported(chip);
}

// Takes the lock that serialises requests for CHIP: the chip's own sysfs
// folder, which every board has and which needs no writable place. A chip
// with no folder is not locked; its export reports it. Any other failure to
// open or lock the folder within the bound refuses the request, which
// would otherwise write beside another. The lock goes with the process.
// False after the reply says the lock could not be taken.
static bool lock_chip_or_report(std::int32_t chip)
{
    char path[PATH_SIZE];
    chip_path(path, chip);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT)
        return true;
    if (fd != -1 && lock_within(fd, LOCK_EX))
        return true;
    report_failure("PWM", "Lock %s failed!!", path);
    if (fd != -1)
        close(fd);
    return false;
}

// Leaves output 0 of CHIP enabled with PERIOD and DUTY. The kernel refuses
// every state whose period is 0 or whose duty cycle exceeds the period, and
// each write applies a whole state: so the writes go in an order where each
// state between the old and the new is one it accepts, and a failed write
// stops the rest, which would otherwise apply half a setting or switch on
// one nobody asked for. False after the reply says which step failed.
static bool program_pwm_output_or_report(std::int32_t chip, std::int32_t period, std::int32_t duty)
{
    // Exporting an exported output fails with EBUSY. Another program may
    // export it between the test and the write: what counts is that the
    // output is there afterwards.
    if (!output_exported(chip)) {
        const PwmSetting export_output = {"export", 0};
        write_setting(chip, export_output);
        if (!wait_for_output(chip))
            return report_step_failed(chip, export_output);
    }

    // The duty cycle goes first when it fits the current period, which must
    // not be 0 (a freshly exported output's). Otherwise the period does: the
    // current duty cycle is at most the current period, which is then 0 or
    // below the new duty cycle, so the new period holds it too.
    PwmSetting steps[] = {{"pwm0/period", period}, {"pwm0/duty_cycle", duty}, {"pwm0/enable", 1}};
    unsigned long long old_period = current_period(chip);
    if (old_period > 0 && static_cast<unsigned long long>(duty) <= old_period) {
        steps[0] = {"pwm0/duty_cycle", duty};
        steps[1] = {"pwm0/period", period};
    }
    for (const auto &s : steps)
        if (!write_setting(chip, s))
            return report_step_failed(chip, s);
    return true;
}

int main()
{
    if (refuse_request_from_other_site())
        return 1;
    std::int32_t request[FIELD_COUNT];
    // Commands from fields the query did not give would program the output
    // with values nobody chose: an invalid request runs and reads nothing.
    if (!run_request_frame("Content-Type: text/plain\n",
                           "pwm_ch=%ld&period=%ld&duty=%ld&adc_ch=%ld", FIELD_COUNT, request))
        return 0;
    printf("<P>The PWM channel is %d, period is %d, duty is %d, and ADC channel is %d.\n",
           static_cast<int>(request[PWM_CH]), static_cast<int>(request[PERIOD]),
           static_cast<int>(request[DUTY]), static_cast<int>(request[ADC_CH]));

    // The lock is held from before the period is read until the channel is
    // read back, so that the reply shows the state this request set.
    // A failed step stops nothing beyond the PWM steps: the channel is read
    // in any case, and shows what the output now does.
    const std::int32_t chip = request[PWM_CH], period = request[PERIOD], duty = request[DUTY];
    bool set = accept_state_or_report(chip, period, duty) && lock_chip_or_report(chip) &&
               program_pwm_output_or_report(chip, period, duty);
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%s/in_voltage%d_raw", IIO_DIR, static_cast<int>(request[ADC_CH]));
    bool read = report_adc_channel(path);
    return set && read ? 0 : 1;
}
