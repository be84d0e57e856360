// Reading the stored serial settings for state, and seeing when they change.
#include "settings_cache.h"

#include "lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A reader that finds the flash folder's lock held or wanted by a writer
// and has no settings read before tries again after this long.
static constexpr long LOCK_RETRY_MS = 50;

// Whether ST is a regular file; else F says why it is not read.
static bool is_regular(const struct stat &st, SettingsFile *f)
{
    if (S_ISREG(st.st_mode))
        return true;
    if (S_ISDIR(st.st_mode))
        f->error = EISDIR;
    else
        f->irregular = true;
    return false;
}

// Reads the settings file PATH into F. This runs under the flash folder's
// lock, so only a regular file is opened and read: a FIFO in its place
// would block the open or the read, and with them every uart request, and
// a device node may act on being opened. A name swapped between the stat
// and the open is caught after it, by an open that cannot wait.
static void read_settings_file(const char *path, SettingsFile *f)
{
    *f = {};
    struct stat st;
    if (lstat(path, &st) == -1) {
        f->present = errno != ENOENT;
        f->error = errno;
        return;
    }
    // A symlink is there even when what it names is not.
    f->present = true;
    if (stat(path, &st) == -1) {
        f->error = errno;
        return;
    }
    if (!is_regular(st, f))
        return;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) {
        f->error = errno;
        return;
    }
    if (fstat(fd, &st) == -1 || !is_regular(st, f)) {
        if (!f->irregular && !f->error)
            f->error = errno;
        close(fd);
        return;
    }
    char record[UART_RECORD_SIZE];
    ssize_t n = 0;
    while (n < UART_RECORD_SIZE) {
        ssize_t got = read(fd, record + n, sizeof record - n);
        if (got == -1 && errno == EINTR)
            continue;
        if (got == -1) {
            f->error = errno;
            break;
        }
        if (got == 0)
            break;
        n += got;
    }
    close(fd);
    if (!f->error)
        f->damage = parse_uart_record(record, n, f->values);
}

// The settings files' paths, in the order of SETTINGS_NAMES: built once,
// as a stream looks at each of them every second.
static const char *settings_path(int i)
{
    static char paths[SETTINGS_COUNT][sizeof FLASH_DIR + 16];
    if (!paths[0][0])
        for (int k = 0; k < SETTINGS_COUNT; k++)
            snprintf(paths[k], sizeof paths[k], "%s/%s", FLASH_DIR, SETTINGS_NAMES[k]);
    return paths[i];
}

// A symlink counts as the file it names, as for reading: a save written
// through it changes that file, not the link (which also shows, should it
// name another). One that names nothing counts as itself, so that its
// going shows too.
static void take_fingerprint(const char *path, StatFingerprint *fingerprint)
{
    struct stat st;
    *fingerprint = {};
    if (stat(path, &st) == 0 || lstat(path, &st) == 0)
        *fingerprint = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The fingerprints of the flash folder and each settings file in it.
static void fingerprint_flash(StatFingerprint *fingerprints)
{
    take_fingerprint(FLASH_DIR, &fingerprints[0]);
    for (int i = 0; i < SETTINGS_COUNT; i++)
        take_fingerprint(settings_path(i), &fingerprints[1 + i]);
}

static bool same_fingerprint(const StatFingerprint &a, const StatFingerprint &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// Whether what S holds may be out of date. Besides a change in NOW, the
// file system's times count whole seconds on some flashes (JFFS2), so a
// file written again in place in the second it was read in, or the one
// before (its clock may lag a tick), looks as it did: such a file is read
// again until its time is older than that. A time still ahead of the
// clock (a board without a real-time clock boots behind the flash's
// times) is no such sign: a write now would give the file an earlier
// time, which shows. A port copy replaced by a rename is a new file.
static bool may_have_changed(const SettingsCache *s, const StatFingerprint *now)
{
    const time_t clock = time(nullptr);
    for (int i = 0; i < 1 + SETTINGS_COUNT; i++) {
        const time_t t = now[i].mtime.tv_sec;
        if (!same_fingerprint(now[i], s->seen[i]) || (t >= s->read_at - 1 && t <= clock))
            return true;
    }
    return false;
}

static long ms_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Takes the shared lock on the flash folder DIR without ever waiting in
// the lock's queue, so that a uart request waiting there goes first
// (lock_shared_now). It tries again every LOCK_RETRY_MS for up to WAIT_MS
// (0: one try, for a reader that has settings read before to show
// instead). False with errno set (EAGAIN when the lock stayed held or
// wanted).
static bool lock_flash_for_reading(int dir, long wait_ms)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause = {0, LOCK_RETRY_MS * 1000000L};
    for (;;) {
        if (lock_shared_now(dir))
            return true;
        if (errno != EWOULDBLOCK || ms_since(start) >= wait_ms)
            return false;
        nanosleep(&pause, nullptr);
    }
}

void refresh_settings_cache(SettingsCache *s, long wait_ms)
{
    const bool trusted = s->read && ms_since(s->looked) < SETTINGS_TRUSTED_MS;
    clock_gettime(CLOCK_MONOTONIC, &s->looked);
    StatFingerprint now[1 + SETTINGS_COUNT];
    fingerprint_flash(now);
    if (s->read && !may_have_changed(s, now))
        return;
    int dir = open(FLASH_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == -1) {
        s->read = false;
        s->error = errno;
        return;
    }
    if (!lock_flash_for_reading(dir, trusted ? 0 : wait_ms)) {
        if (!trusted || errno != EWOULDBLOCK) {
            s->read = false;
            s->error = errno;
        }
        close(dir);
        return;
    }
    fingerprint_flash(s->seen);
    s->read_at = time(nullptr);
    for (int i = 0; i < SETTINGS_COUNT; i++)
        read_settings_file(settings_path(i), &s->files[i]);
    s->read = true;
    close(dir);  // and with it the lock
}
