// Reading the ADC channels and PWM outputs for state's object.
#include "board_snapshot.h"

#include "adc_read.h"
#include "board_paths.h"
#include "sysfs_number.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The number N of a folder named "pwmchipN", or -1. N is written as the
// kernel writes it, without leading zeros: "pwmchip007" is no chip's name,
// and would otherwise show as chip 7 (twice, beside pwmchip7).
static int chip_number(const char *name)
{
    if (strncmp(name, "pwmchip", 7) != 0 || name[7] == '\0' || (name[7] == '0' && name[8] != '\0'))
        return -1;
    int n = 0;
    for (const char *p = name + 7; *p; p++) {
        if (*p < '0' || *p > '9' || n > 99999999)
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// The chips in the open folder DIR in ascending order, the lowest MAX.
static int list_pwm_chips(DIR *dir, int *chips, int max)
{
    int count = 0;
    while (dirent *e = readdir(dir)) {
        int n = chip_number(e->d_name);
        if (n < 0 || (count == max && n >= chips[count - 1]))
            continue;
        int i = count < max ? count++ : count - 1;
        for (; i > 0 && chips[i - 1] > n; i--)
            chips[i] = chips[i - 1];
        chips[i] = n;
    }
    return count;
}

static void open_iio(BoardFolders *f)
{
    if (f->iio != -1)
        close(f->iio);
    f->iio = open(IIO_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    f->iio_error = errno;
}

// Channel CHANNEL into S; errno of a failure, else 0.
static int read_channel(const BoardFolders &f, int channel, Snapshot *s)
{
    if (f.iio == -1)
        return f.iio_error;
    char name[32];
    snprintf(name, sizeof name, "in_voltage%d_raw", channel);
    return read_adc_value(f.iio, name, O_RDONLY | O_CLOEXEC, &s->adc_value[channel]) == AdcRead::ok ? 0 : errno;
}

// The ADC channels, read as adc reads them but only for reading: this
// program writes nothing, and a server that may read the value files but
// not write them still gets the values. Through the device's folder (O_PATH:
// no read access needed, as a path through it needs none); a folder that
// is not there fails each channel as its file would.
static void read_adc(BoardFolders *f, Snapshot *s)
{
    bool fresh = !f->kept || f->iio == -1;
    if (f->iio == -1)
        open_iio(f);
    clock_gettime(CLOCK_MONOTONIC, &s->t);
    for (int channel = 0; channel < ADC_CHANNELS; channel++) {
        s->adc_error[channel] = read_channel(*f, channel, s);
        if (s->adc_error[channel] && !fresh) {
            open_iio(f);
            fresh = true;
            s->adc_error[channel] = read_channel(*f, channel, s);
        }
    }
}

// Output 0 of O->chip, under the chips' folder PWM.
static void read_output(int pwm, OutputReading *o)
{
    char name[32];
    snprintf(name, sizeof name, "pwmchip%d/pwm0", o->chip);
    int output = openat(pwm, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    o->exported = output != -1 || errno != ENOENT;
    o->error[0] = '\0';
    if (!o->exported)
        return;
    static constexpr const char *FILES[] = {"period", "duty_cycle", "enable"};
    unsigned long long *values[] = {&o->period, &o->duty_cycle, &o->enable};
    int open_error = errno;
    for (int i = 0; i < 3; i++) {
        // An output that is there but cannot be opened fails each file as
        // the file's own open would.
        const char *why = output == -1 ? strerror(open_error)
                                       : read_sysfs_number(output, FILES[i], O_RDONLY | O_CLOEXEC, values[i]);
        if (why) {
            snprintf(o->error, sizeof o->error, "%s: %s", FILES[i], why);
            break;
        }
    }
    if (output != -1)
        close(output);
}

void close_folders(BoardFolders *f)
{
    if (f->iio != -1)
        close(f->iio);
    if (f->pwm)
        closedir(f->pwm);
    *f = {};
}

static DIR *open_pwm()
{
    int fd = open(PWM_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd == -1 ? nullptr : fdopendir(fd);
    if (fd != -1 && !dir)
        close(fd);
    return dir;
}

// The chips under PWM_DIR; none where the folder cannot be read (a kernel
// without PWM has none). A kept folder that lists no chip may be one that
// went: it is opened again. Output 0 of each chip is opened for each
// object, as an export or unexport makes it another folder.
static void read_pwm(BoardFolders *f, Snapshot *s)
{
    bool fresh = !f->kept || !f->pwm;
    if (!f->pwm)
        f->pwm = open_pwm();
    else
        rewinddir(f->pwm);
    int chips[MAX_CHIPS];
    s->chip_count = f->pwm ? list_pwm_chips(f->pwm, chips, MAX_CHIPS) : 0;
    if (s->chip_count == 0 && !fresh) {
        closedir(f->pwm);
        f->pwm = open_pwm();
        s->chip_count = f->pwm ? list_pwm_chips(f->pwm, chips, MAX_CHIPS) : 0;
    }
    for (int i = 0; i < s->chip_count; i++) {
        s->outputs[i].chip = chips[i];
        read_output(dirfd(f->pwm), &s->outputs[i]);
    }
}

void read_board(SettingsCache *settings, BoardFolders *folders, Snapshot *s)
{
    refresh_settings_cache(settings);
    s->settings = settings;
    read_adc(folders, s);
    read_pwm(folders, s);
    folders->kept = true;
}
