// Reading the ADC channels and PWM outputs for state's object.
#include "board_snapshot.h"

#include "adc_read.h"
#include "board_paths.h"
#include "sysfs_number.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

static void close_files(KeptFiles *k)
{
    for (int i = 0; i < k->count; i++)
        if (k->fd[i] != -1)
            close(k->fd[i]);
    *k = {};
}

// Whether K's files may be read as they are: they all read at the last
// event, and the folder at PATH (under DIR) is still the one they were
// opened in. One look-up by name in place of opening each file again; on
// sysfs a gone device also fails the kept files' reads, but a folder of
// plain files that was replaced would be read as it was, for ever.
static bool still_kept(const KeptFiles &k, int dir, const char *path)
{
    struct stat st;
    return k.kept && fstatat(dir, path, &st, 0) == 0 && st.st_dev == k.dev && st.st_ino == k.ino &&
           st.st_ctim.tv_sec == k.ctime.tv_sec && st.st_ctim.tv_nsec == k.ctime.tv_nsec;
}

// Opens the folder PATH (under DIR) in place of the one K's files were
// opened in, and notes which it is: its handle, or -1 with the reason in K.
// COUNT files are to be opened in it.
static int open_folder(KeptFiles *k, int dir, const char *path, int count)
{
    close_files(k);
    k->count = count;
    int folder = openat(dir, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    k->folder_error = folder == -1 ? errno : 0;
    // Where the folder cannot be told (never on sysfs), its files are
    // opened again at each event.
    struct stat st;
    if (folder != -1 && fstat(folder, &st) == 0) {
        k->dev = st.st_dev;
        k->ino = st.st_ino;
        k->ctime = st.st_ctim;
    }
    return folder;
}

// File I of K, NAME in the open FOLDER (-1: a folder that could not be
// opened fails each file as its own open would).
static void open_file(KeptFiles *k, int folder, int i, const char *name)
{
    k->fd[i] = folder == -1 ? -1 : openat(folder, name, O_RDONLY | O_CLOEXEC);
    k->open_error[i] = folder == -1 ? k->folder_error : k->fd[i] == -1 ? errno : 0;
}

// The ADC value files, opened only for reading: this program writes
// nothing, and a server that may read the value files but not write them
// still gets the values. Through the device's folder (O_PATH: no read
// access needed, as a path through it needs none).
static void open_channels(KeptFiles *k)
{
    int folder = open_folder(k, AT_FDCWD, IIO_DIR, ADC_CHANNELS);
    for (int channel = 0; channel < ADC_CHANNELS; channel++) {
        char name[32];
        snprintf(name, sizeof name, "in_voltage%d_raw", channel);
        open_file(k, folder, channel, name);
    }
    if (folder != -1)
        close(folder);
}

// Every channel into S, at the time T, as adc samples one; whether all
// were read.
static bool read_channels(const KeptFiles &k, Snapshot *s)
{
    bool all = true;
    clock_gettime(CLOCK_MONOTONIC, &s->t);
    for (int channel = 0; channel < ADC_CHANNELS; channel++) {
        if (k.fd[channel] == -1)
            s->adc_error[channel] = k.open_error[channel];
        else
            s->adc_error[channel] = pread_adc_value(k.fd[channel], &s->adc_value[channel]) ? 0 : errno;
        all = all && !s->adc_error[channel];
    }
    return all;
}

// The ADC channels. Where a kept file fails (ENODEV: the device went), all
// are opened again and read afresh, so that the object says what a new
// open finds (ENOENT for a device that is not there).
static void read_adc(BoardFolders *f, Snapshot *s)
{
    bool fresh = !still_kept(f->adc, AT_FDCWD, IIO_DIR);
    if (fresh)
        open_channels(&f->adc);
    bool all = read_channels(f->adc, s);
    if (!all && !fresh) {
        open_channels(&f->adc);
        all = read_channels(f->adc, s);
    }
    f->adc.kept = all;
}

static constexpr const char *OUTPUT_FILES[] = {"period", "duty_cycle", "enable"};
constexpr int OUTPUT_FILE_COUNT = sizeof OUTPUT_FILES / sizeof OUTPUT_FILES[0];

static void open_output(KeptFiles *k, int pwm, const char *path)
{
    int folder = open_folder(k, pwm, path, OUTPUT_FILE_COUNT);
    for (int i = 0; i < OUTPUT_FILE_COUNT; i++)
        open_file(k, folder, i, OUTPUT_FILES[i]);
    if (folder != -1)
        close(folder);
}

// Output 0 into O from its files K; whether it is exported and all read.
static bool read_output_files(const KeptFiles &k, OutputReading *o)
{
    o->exported = k.folder_error != ENOENT;
    o->error[0] = '\0';
    if (!o->exported)
        return false;
    unsigned long long *values[] = {&o->period, &o->duty_cycle, &o->enable};
    for (int i = 0; i < OUTPUT_FILE_COUNT; i++) {
        const char *why = k.fd[i] == -1 ? strerror(k.open_error[i]) : pread_sysfs_number(k.fd[i], values[i]);
        if (why) {
            snprintf(o->error, sizeof o->error, "%s: %s", OUTPUT_FILES[i], why);
            return false;
        }
    }
    return true;
}

// Output 0 of O->chip, under the chips' folder PWM, from the files K kept
// for it when they are still its own. An output that is not exported is
// looked for again at each event, and one that fails is opened again at
// once: a kept file of an output unexported fails (ENODEV), and the object
// then says what a new open finds (not exported).
static void read_output(int pwm, KeptOutput *k, OutputReading *o)
{
    char path[32];
    snprintf(path, sizeof path, "pwmchip%d/pwm0", o->chip);
    bool fresh = k->chip != o->chip || !still_kept(k->files, pwm, path);
    if (fresh) {
        k->chip = o->chip;
        open_output(&k->files, pwm, path);
    }
    bool all = read_output_files(k->files, o);
    if (!all && !fresh) {
        open_output(&k->files, pwm, path);
        all = read_output_files(k->files, o);
    }
    k->files.kept = all;
}

void close_folders(BoardFolders *f)
{
    close_files(&f->adc);
    for (int i = 0; i < f->output_count; i++)
        close_files(&f->outputs[i].files);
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
// went: it is opened again. The files kept for a chip are its listing's
// place's: a chip that goes or comes shifts those after it, which are then
// opened again once.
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
        read_output(dirfd(f->pwm), &f->outputs[i], &s->outputs[i]);
    }
    for (int i = s->chip_count; i < f->output_count; i++)
        close_files(&f->outputs[i].files);
    f->output_count = s->chip_count;
}

void read_board(SettingsCache *settings, BoardFolders *folders, Snapshot *s, long lock_wait_ms)
{
    refresh_settings_cache(settings, lock_wait_ms);
    s->settings = settings;
    read_adc(folders, s);
    read_pwm(folders, s);
    folders->kept = true;
}
