// state: CGI program that reports what the board holds, for the pages.
//
// Run by the web server once per request. With no query (QUERY_STRING
// unset or empty) it writes one JSON object: the value of each ADC channel
// 0 to 5, the state of output 0 of each PWM chip under /sys/class/pwm, and
// the serial settings stored in /mnt/mtdblock0/uart.ini and its port copies
// uart1.ini to uart10.ini (cgi/README.md has the format). With
// "stream=1" it writes the same object as a Server-Sent Events stream, an
// event about once a second, for at most STREAM_SECONDS, while at most
// STREAM_SLOTS streams run at once. It writes nothing on the flash: the
// settings files are read under a shared lock on the flash folder, the lock
// that uart takes to write them, and never while uart waits for it. A
// stream holds its slot by a lock on a file of a folder in /tmp.
//
// Exit status: 0 after the object or the stream was written (a part that
// could not be read is in the object), also when the client went away, and
// for any other query (refused); 1 when every stream slot was taken or no
// slot could be made.

// 64-bit inode numbers and directory offsets on a 32-bit C library too:
// without, readdir and lstat fail with EOVERFLOW on file systems that use
// them, and the chips or a file's change would go unseen.
#define _FILE_OFFSET_BITS 64

#include "adc_read.h"
#include "board.h"
#include "board_paths.h"
#include "json_string.h"
#include "lock.h"
#include "record.h"
#include "sysfs_number.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr int ADC_CHANNELS = BOARD_ADC_CHANNELS;
// Chips beyond this many are left out of the object; a board has a few.
static constexpr int MAX_CHIPS = 64;

// A stream ends by itself after this long and the page opens a new one
// (after RETRY_MS): a client that vanished without closing its connection
// holds a server slot and a stream slot no longer than this, and a page
// pays one new process per five minutes instead of one per second.
static constexpr int STREAM_SECONDS = 300;
static constexpr int RETRY_MS = 1000;
// Streams at once: STREAM_SLOTS (board.h, from board.json). The web
// server's connection limit leaves room for these and a burst of requests
// beside them (docs/deploy.md).
// A client that has not taken an event, whole, within this long is gone.
static constexpr int STALL_MS = 30000;
// The folder of the stream slots (with the user's number): in RAM, never on
// the flash, and made by the first stream.
static constexpr char SLOT_DIR[] = "/tmp/state-streams.%u";
// A reader that finds the flash folder's lock held or wanted by a writer
// and has no settings read before tries again after this long.
static constexpr long LOCK_RETRY_MS = 50;

// One settings file as read: its record's numbers, or why they cannot be used.
struct SettingsFile {
    bool present;
    int error;           // errno of a failed open or read, else 0
    bool irregular;      // neither a regular file nor a folder: not opened
    const char *damage;  // why the record is not one that uart stores, or nullptr
    std::int32_t values[UART_RECORD_FIELDS];
};

// A stat fingerprint of the flash folder or one settings file as it was
// when the settings were read, so that a stream reads them again only when
// one of them changed.
struct StatFingerprint {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
};

// The eleven settings files as last read, and the fingerprints they were
// read under.
struct SettingsCache {
    int error;  // errno of the folder's open or lock; the files are not read then
    bool read;  // FILES hold what SEEN describes
    StatFingerprint seen[1 + SETTINGS_COUNT];
    time_t read_at;
    SettingsFile files[SETTINGS_COUNT];
};

// Where the object goes: standard output for a snapshot, the event's
// buffer in a stream.
static FILE *out;

// The ADC channels, read as adc reads them but only for reading: this
// program writes nothing, and a server that may read the value files but
// not write them still gets the values. The device's folder is opened once
// (O_PATH: no read access needed, as a path through it needs none); a
// folder that is not there fails each channel as its file would.
static void put_adc()
{
    int iio = open(IIO_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int iio_error = errno;
    fputs("\"adc\":[", out);
    for (int channel = 0; channel < ADC_CHANNELS; channel++) {
        fprintf(out, "%s{\"channel\":%d,", channel ? "," : "", channel);
        char name[32];
        snprintf(name, sizeof name, "in_voltage%d_raw", channel);
        std::int32_t value;
        if (iio != -1 && read_adc_value(iio, name, O_RDONLY | O_CLOEXEC, &value) == AdcRead::ok) {
            fprintf(out, "\"value\":%d}", static_cast<int>(value));
            continue;
        }
        const char *why = strerror(iio == -1 ? iio_error : errno);
        fputs("\"error\":", out);
        put_json_string(out, why);
        putc('}', out);
    }
    putc(']', out);
    if (iio != -1)
        close(iio);
}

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

// The chips in the open folder DIR in ascending order, the lowest MAX_CHIPS.
static int list_chips(DIR *dir, int *chips)
{
    int count = 0;
    while (dirent *e = readdir(dir)) {
        int n = chip_number(e->d_name);
        if (n < 0 || (count == MAX_CHIPS && n >= chips[count - 1]))
            continue;
        int i = count < MAX_CHIPS ? count++ : count - 1;
        for (; i > 0 && chips[i - 1] > n; i--)
            chips[i] = chips[i - 1];
        chips[i] = n;
    }
    return count;
}

// Output 0 of CHIP, a folder of PWM, the chips' folder open.
static void put_chip(int pwm, int chip)
{
    fprintf(out, "{\"chip\":%d,\"exported\":", chip);
    char name[32];
    snprintf(name, sizeof name, "pwmchip%d/pwm0", chip);
    int output = openat(pwm, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (output == -1 && errno == ENOENT) {
        fputs("false}", out);
        return;
    }
    static constexpr const char *FILES[] = {"period", "duty_cycle", "enable"};
    unsigned long long values[3];
    for (int i = 0; i < 3; i++) {
        // An output that is there but cannot be opened fails each file as
        // the file's own open would.
        int saved = errno;
        const char *why = output == -1 ? strerror(saved) : read_sysfs_number(output, FILES[i], O_RDONLY | O_CLOEXEC, &values[i]);
        if (why) {
            char text[80];
            snprintf(text, sizeof text, "%s: %s", FILES[i], why);
            fputs("true,\"error\":", out);
            put_json_string(out, text);
            putc('}', out);
            if (output != -1)
                close(output);
            return;
        }
    }
    close(output);
    fprintf(out, "true,\"period\":%llu,\"duty_cycle\":%llu,\"enable\":%llu}", values[0], values[1],
           values[2]);
}

// The chips under PWM_DIR; none where the folder cannot be read (a kernel
// without PWM has none).
static void put_pwm()
{
    fputs("\"pwm\":[", out);
    int fd = open(PWM_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd == -1 ? nullptr : fdopendir(fd);
    if (fd != -1 && !dir)
        close(fd);
    if (dir) {
        int chips[MAX_CHIPS];
        int count = list_chips(dir, chips);
        for (int i = 0; i < count; i++) {
            if (i)
                putc(',', out);
            put_chip(dirfd(dir), chips[i]);
        }
        closedir(dir);
    }
    putc(']', out);
}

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

// The settings file I (SETTINGS_NAMES) as a path.
static void settings_path(int i, char *path, size_t size)
{
    snprintf(path, size, "%s/%s", FLASH_DIR, SETTINGS_NAMES[i]);
}

static void take_fingerprint(const char *path, StatFingerprint *fingerprint)
{
    struct stat st;
    *fingerprint = {};
    if (lstat(path, &st) == 0)
        *fingerprint = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The fingerprints of the flash folder and each settings file in it.
static void fingerprint_flash(StatFingerprint *fingerprints)
{
    char path[64];
    take_fingerprint(FLASH_DIR, &fingerprints[0]);
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        settings_path(i, path, sizeof path);
        take_fingerprint(path, &fingerprints[1 + i]);
    }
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
// (lock_shared_now). ONCE: one try, for a reader that has settings read
// before to show instead. Else it tries again every LOCK_RETRY_MS for up
// to LOCK_WAIT_SECONDS, the wait uart allows itself. False with errno set
// (EAGAIN when the lock stayed held or wanted).
static bool lock_flash_for_reading(int dir, bool once)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause = {0, LOCK_RETRY_MS * 1000000L};
    for (;;) {
        if (lock_shared_now(dir))
            return true;
        if (errno != EWOULDBLOCK || once || ms_since(start) >= static_cast<long>(LOCK_WAIT_SECONDS) * 1000L)
            return false;
        nanosleep(&pause, nullptr);
    }
}

// Brings S up to date with the flash: the files are read again, under the
// shared lock that uart's writes exclude, only when something changed.
// When a writer holds or wants the lock, settings read before stay for
// this time: they are what the flash held a second ago, and the next
// event reads again.
static void refresh_settings_cache(SettingsCache *s)
{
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
    if (!lock_flash_for_reading(dir, s->read)) {
        if (!s->read || errno != EWOULDBLOCK) {
            s->read = false;
            s->error = errno;
        }
        close(dir);
        return;
    }
    fingerprint_flash(s->seen);
    s->read_at = time(nullptr);
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        char path[64];
        settings_path(i, path, sizeof path);
        read_settings_file(path, &s->files[i]);
    }
    s->read = true;
    close(dir);  // and with it the lock
}

static void put_settings(const SettingsCache *s)
{
    if (!s->read) {
        fputs("\"uart_error\":", out);
        put_json_string(out, strerror(s->error));
        return;
    }
    fputs("\"uart\":[", out);
    bool first = true;
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        const SettingsFile &f = s->files[i];
        if (!f.present)
            continue;
        fputs(first ? "{\"file\":" : ",{\"file\":", out);
        first = false;
        put_json_string(out, SETTINGS_NAMES[i]);
        if (f.error || f.irregular) {
            fputs(",\"unreadable\":", out);
            put_json_string(out, f.irregular ? "not a regular file" : strerror(f.error));
        } else if (f.damage) {
            fputs(",\"damaged\":", out);
            put_json_string(out, f.damage);
        } else {
            fputs(",\"settings\":[", out);
            for (int k = 0; k < UART_RECORD_FIELDS; k++)
                fprintf(out, "%s%d", k ? "," : "", static_cast<int>(f.values[k]));
            putc(']', out);
        }
        putc('}', out);
    }
    putc(']', out);
}

static void read_and_put_state(SettingsCache *settings)
{
    refresh_settings_cache(settings);
    putc('{', out);
    put_adc();
    putc(',', out);
    put_pwm();
    putc(',', out);
    put_settings(settings);
    putc('}', out);
}

enum class Slot { taken, all_taken, failed };

// Says on standard error why no stream slot could be made: the web
// server's log is where someone can act on it.
static Slot slot_failed(const char *path, const char *why)
{
    fprintf(stderr, "state: %s: %s\n", path, why);
    return Slot::failed;
}

// Takes the first free one of STREAM_SLOTS: a lock on a file of its own in
// SLOT_DIR, which the kernel lets go when the process ends, however it
// ends. The folder is made by the first stream, for its user alone, and
// used only when it is still so: another user who could write it could
// hold every slot and leave each page without its stream.
static Slot take_stream_slot()
{
    char folder[48];
    snprintf(folder, sizeof folder, SLOT_DIR, static_cast<unsigned>(geteuid()));
    if (mkdir(folder, 0700) == -1 && errno != EEXIST)
        return slot_failed(folder, strerror(errno));
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir == -1)
        return slot_failed(folder, strerror(errno));
    struct stat st;
    if (fstat(dir, &st) == -1) {
        int saved = errno;
        close(dir);
        return slot_failed(folder, strerror(saved));
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        close(dir);
        return slot_failed(folder, "owned by another user, or writable by others");
    }
    for (int i = 0; i < STREAM_SLOTS; i++) {
        char name[16];
        snprintf(name, sizeof name, "%d", i);
        int slot = openat(dir, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (slot != -1 && flock(slot, LOCK_EX | LOCK_NB) == 0) {
            close(dir);
            return Slot::taken;  // held until the process ends
        }
        int saved = errno;
        if (slot != -1)
            close(slot);
        if (slot == -1 || saved != EWOULDBLOCK) {
            close(dir);
            char path[64];
            snprintf(path, sizeof path, "%s/%s", folder, name);
            return slot_failed(path, strerror(saved));
        }
    }
    close(dir);
    return Slot::all_taken;
}

// DEADLINE less now, in milliseconds, 0 once it has passed.
static int ms_until(const timespec &deadline)
{
    long left = -ms_since(deadline);
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until standard output has room, by DEADLINE. False when it had
// none by then or its reader has gone.
static bool room_by(const timespec &deadline)
{
    for (;;) {
        pollfd client = {STDOUT_FILENO, POLLOUT, 0};
        int r = poll(&client, 1, ms_until(deadline));
        if (r == -1 && errno == EINTR)
            continue;
        return r == 1 && client.revents == POLLOUT;
    }
}

// Hands the SIZE bytes at DATA to the client by DEADLINE. Written in
// pieces of at most PIPE_BUF bytes, each once there is room: a pipe that
// polls writable takes that much at once, while a larger write could wait
// for a reader that stopped reading, past any bound. False when the client
// went or did not take them in time.
static bool write_by(const char *data, size_t size, const timespec &deadline)
{
    while (size > 0) {
        if (!room_by(deadline))
            return false;
        ssize_t n = write(STDOUT_FILENO, data, size < PIPE_BUF ? size : PIPE_BUF);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Builds one event in memory (the object of a board with many chips is
// larger than a pipe takes at once) and hands it to the client by
// DEADLINE. False when the stream is over.
static bool send_event_by(SettingsCache *settings, const timespec &deadline)
{
    char *event = nullptr;
    size_t size = 0;
    out = open_memstream(&event, &size);
    if (!out)
        return false;
    fputs("data: ", out);
    read_and_put_state(settings);
    fputs("\n\n", out);
    bool sent = fclose(out) == 0 && write_by(event, size, deadline);
    out = nullptr;
    free(event);
    return sent;
}

static timespec after_ms(long ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

static int stream(SettingsCache *settings)
{
    switch (take_stream_slot()) {
    case Slot::taken:
        break;
    case Slot::all_taken:
        printf("Status: 503 Service Unavailable\nContent-Type: text/plain\n\n"
               "All %d streams are taken: ask cgi-bin/state once a second instead.\n",
               STREAM_SLOTS);
        return 1;
    case Slot::failed:
        fputs("Status: 500 Internal Server Error\nContent-Type: text/plain\n\n"
              "No stream slot could be made: ask cgi-bin/state once a second instead.\n",
              stdout);
        return 1;
    }
    char start[96];
    int size = snprintf(start, sizeof start,
                        "Content-Type: text/event-stream\nCache-Control: no-cache\n\nretry: %d\n\n",
                        RETRY_MS);
    if (!write_by(start, static_cast<size_t>(size), after_ms(STALL_MS)))
        return 0;

    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const time_t end = next.tv_sec + STREAM_SECONDS;
    for (;;) {
        // The time is counted from before the wait for room: a client
        // that stopped reading costs no reading of the board, and one
        // that takes the event slower than this ends the stream too.
        const timespec deadline = after_ms(STALL_MS);
        if (!room_by(deadline) || !send_event_by(settings, deadline))
            return 0;
        // A late event (after a long lock wait) is followed by the next one
        // a second later, not by a burst that catches up.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        next.tv_sec++;
        if (next.tv_sec < now.tv_sec || (next.tv_sec == now.tv_sec && next.tv_nsec < now.tv_nsec)) {
            next = now;
            next.tv_sec++;
        }
        if (next.tv_sec >= end)
            return 0;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

// Any query but stream=1 is refused, and nothing is read.
static int refuse_query(const char *query)
{
    printf("Content-Type: text/plain\n\nQUERY_STRING is %s\n\n", query);
    fputs("<P>Error! Invalid query. Ask for no query, or stream=1.", stdout);
    return 0;
}

static int print_snapshot(SettingsCache *settings)
{
    out = stdout;
    fputs("Content-Type: application/json\n\n", stdout);
    read_and_put_state(settings);
    putchar('\n');
    return 0;
}

int main()
{
    // A client that went makes a write fail, which ends the program with
    // status 0; the signal would end it with another.
    signal(SIGPIPE, SIG_IGN);
    // The whole object, or a reply, is written at once.
    static char buffer[16384];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

    const char *query = getenv("QUERY_STRING");
    const bool snapshot = !query || !*query;
    if (!snapshot && strcmp(query, "stream=1") != 0)
        return refuse_query(query);
    SettingsCache settings = {};
    return snapshot ? print_snapshot(&settings) : stream(&settings);
}
