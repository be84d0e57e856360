// state: CGI program that reports what the board holds, for the pages.
//
// Run by the web server once per request. With no query (QUERY_STRING
// unset or empty) it writes one JSON object: the value of each ADC channel
// 0 to 5, the state of output 0 of each PWM chip under /sys/class/pwm, and
// the serial settings stored in /mnt/mtdblock0/uart.ini and its port copies
// uart1.ini to uart10.ini (cgi/README.md has the format). With
// "stream=1" it writes the same object as a Server-Sent Events stream, an
// event about once a second, for at most STREAM_SECONDS, while at most
// STREAM_SLOTS streams run at once. It writes no file: the settings files
// are read under a shared lock on the flash folder, the lock that uart
// takes to write them.
//
// Exit status: 0 after the object or the stream was written (a part that
// could not be read is in the object), also when the client went away, and
// for any other query (refused); 1 when every stream slot was taken.

// 64-bit inode numbers and directory offsets on a 32-bit C library too:
// without, readdir and lstat fail with EOVERFLOW on file systems that use
// them, and the chips or a file's change would go unseen.
#define _FILE_OFFSET_BITS 64

#include "adc_read.h"
#include "board.h"
#include "frame.h"
#include "lock.h"
#include "record.h"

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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static constexpr char IIO_DIR[] = "/sys/bus/iio/devices/iio:device0";
static constexpr int ADC_CHANNELS = BOARD_ADC_CHANNELS;
static constexpr char PWM_DIR[] = "/sys/class/pwm";
static constexpr char FLASH_DIR[] = "/mnt/mtdblock0";
// The settings file, then the port copies of ports 1 to 10.
static constexpr const char *SETTINGS_NAMES[] = {
    "uart.ini",  "uart1.ini", "uart2.ini", "uart3.ini", "uart4.ini",  "uart5.ini",
    "uart6.ini", "uart7.ini", "uart8.ini", "uart9.ini", "uart10.ini"};
static constexpr int SETTINGS_COUNT = sizeof SETTINGS_NAMES / sizeof SETTINGS_NAMES[0];
static_assert(SETTINGS_COUNT == 1 + LAST_COPY_PORT - FIRST_COPY_PORT + 1,
              "the settings file and one name per port copy");
// Chips beyond this many are left out of the object; a board has a few.
static constexpr int MAX_CHIPS = 64;

// A stream ends by itself after this long and the page opens a new one
// (after RETRY_MS): a client that vanished without closing its connection
// holds a server slot and a stream slot no longer than this, and a page
// pays one new process per five minutes instead of one per second.
static constexpr int STREAM_SECONDS = 300;
static constexpr int RETRY_MS = 1000;
// Streams at once: the web server's connection limit leaves room for these
// and a burst of requests beside them (README.md, deploying).
static constexpr int STREAM_SLOTS = 20;
// A client that has left no room for an event for this long is gone.
static constexpr int STALL_MS = 30000;

// One settings file as read: its record's numbers, or why they cannot be used.
struct SettingsFile {
    bool present;
    int error;           // errno of a failed open or read, else 0
    const char *damage;  // why the record is not one that uart stores, or nullptr
    std::int32_t values[UART_RECORD_FIELDS];
};

// What the flash folder looked like when the settings were read: the
// folder and every settings file, so that a stream reads them again only
// when one of them changed.
struct Look {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
};

struct Settings {
    int error;  // errno of the folder's open or lock; the files are not read then
    bool read;  // FILES hold what SEEN describes
    Look seen[1 + SETTINGS_COUNT];
    time_t read_at;
    SettingsFile files[SETTINGS_COUNT];
};

// Writes S as a JSON string.
static void put_string(const char *s)
{
    putchar('"');
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

// Reads ADC channel CHANNEL as adc does, but only for reading: this program
// writes nothing, and a server that may read the value files but not write
// them still gets the values. False with errno set when it failed.
static bool read_adc(int channel, std::int32_t *value)
{
    char path[64];
    snprintf(path, sizeof path, "%s/in_voltage%d_raw", IIO_DIR, channel);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    char buf[4];
    ssize_t n = read(fd, buf, sizeof buf);
    int saved = errno;
    close(fd);
    if (n == -1) {
        errno = saved;
        return false;
    }
    *value = parse_adc_value(buf, n);
    return true;
}

static void put_adc()
{
    fputs("\"adc\":[", stdout);
    for (int channel = 0; channel < ADC_CHANNELS; channel++) {
        std::int32_t value;
        printf("%s{\"channel\":%d,", channel ? "," : "", channel);
        if (read_adc(channel, &value)) {
            printf("\"value\":%d}", static_cast<int>(value));
        } else {
            fputs("\"error\":", stdout);
            put_string(strerror(errno));
            putchar('}');
        }
    }
    putchar(']');
}

// The number N of a folder named "pwmchipN", or -1.
static int chip_number(const char *name)
{
    if (strncmp(name, "pwmchip", 7) != 0 || name[7] == '\0')
        return -1;
    int n = 0;
    for (const char *p = name + 7; *p; p++) {
        if (*p < '0' || *p > '9' || n > 99999999)
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// The chips under PWM_DIR in ascending order, the lowest MAX_CHIPS; none
// where the folder cannot be read (a kernel without PWM has none).
static int list_chips(int *chips)
{
    int count = 0;
    DIR *dir = opendir(PWM_DIR);
    if (!dir)
        return 0;
    while (dirent *e = readdir(dir)) {
        int n = chip_number(e->d_name);
        if (n < 0 || (count == MAX_CHIPS && n >= chips[count - 1]))
            continue;
        int i = count < MAX_CHIPS ? count++ : count - 1;
        for (; i > 0 && chips[i - 1] > n; i--)
            chips[i] = chips[i - 1];
        chips[i] = n;
    }
    closedir(dir);
    return count;
}

// Reads the decimal number that the PWM file NAME of CHIP holds. Null when
// it did, else why not.
static const char *read_pwm_value(int chip, const char *name, unsigned long long *value)
{
    char path[64];
    snprintf(path, sizeof path, "%s/pwmchip%d/pwm0/%s", PWM_DIR, chip, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return strerror(errno);
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    int saved = errno;
    close(fd);
    if (n == -1)
        return strerror(saved);
    unsigned long long v = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) {
        unsigned digit = static_cast<unsigned>(buf[i] - '0');
        if (v > (ULLONG_MAX - digit) / 10)
            return "not a number";
        v = v * 10 + digit;
    }
    // The kernel writes the digits and a line feed.
    if (i == 0 || (i < n && !(buf[i] == '\n' && i + 1 == n)))
        return "not a number";
    *value = v;
    return nullptr;
}

static void put_chip(int chip)
{
    printf("{\"chip\":%d,\"exported\":", chip);
    char path[64];
    struct stat st;
    snprintf(path, sizeof path, "%s/pwmchip%d/pwm0", PWM_DIR, chip);
    if (stat(path, &st) == -1 && errno == ENOENT) {
        fputs("false}", stdout);
        return;
    }
    static constexpr const char *FILES[] = {"period", "duty_cycle", "enable"};
    unsigned long long values[3];
    for (int i = 0; i < 3; i++) {
        if (const char *why = read_pwm_value(chip, FILES[i], &values[i])) {
            char text[80];
            snprintf(text, sizeof text, "%s: %s", FILES[i], why);
            fputs("true,\"error\":", stdout);
            put_string(text);
            putchar('}');
            return;
        }
    }
    printf("true,\"period\":%llu,\"duty_cycle\":%llu,\"enable\":%llu}", values[0], values[1],
           values[2]);
}

static void put_pwm()
{
    int chips[MAX_CHIPS];
    int count = list_chips(chips);
    fputs("\"pwm\":[", stdout);
    for (int i = 0; i < count; i++) {
        if (i)
            putchar(',');
        put_chip(chips[i]);
    }
    putchar(']');
}

// Why the N bytes of RECORD are not a record as uart stores it, or null
// when they are; the numbers in VALUES. The numbers are read as the
// board's serial software reads them (sscanf's rules), and the record must
// be the very bytes that uart writes for them.
static const char *parse_record(const char *record, ssize_t n, std::int32_t *values)
{
    if (n < UART_RECORD_SIZE)
        return "shorter than the 30-byte record";
    char text[UART_RECORD_SIZE + 1];
    memcpy(text, record, UART_RECORD_SIZE);
    text[UART_RECORD_SIZE] = '\0';
    if (match_query(text, "%ld,%ld,%ld,%ld,%ld,%ld,%ld", values) != UART_RECORD_FIELDS)
        return "not seven numbers separated by commas";
    char stored[UART_RECORD_SIZE];
    if (!format_uart_record(values, stored) || memcmp(stored, record, UART_RECORD_SIZE) != 0)
        return "not the bytes that uart stores for its seven numbers";
    return nullptr;
}

// Reads the settings file PATH into F.
static void read_settings_file(const char *path, SettingsFile *f)
{
    *f = {};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        f->present = errno != ENOENT;
        f->error = errno;
        return;
    }
    f->present = true;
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
        f->damage = parse_record(record, n, f->values);
}

// The settings file I (SETTINGS_NAMES) as a path.
static void settings_path(int i, char *path, size_t size)
{
    snprintf(path, size, "%s/%s", FLASH_DIR, SETTINGS_NAMES[i]);
}

static void look_at(const char *path, Look *look)
{
    struct stat st;
    *look = {};
    if (lstat(path, &st) == 0)
        *look = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// LOOK for the flash folder and each settings file in it.
static void look_at_flash(Look *look)
{
    char path[64];
    look_at(FLASH_DIR, &look[0]);
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        settings_path(i, path, sizeof path);
        look_at(path, &look[1 + i]);
    }
}

static bool same_look(const Look &a, const Look &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// Whether what S holds may be out of date. Besides a change in NOW, the
// file system's times count whole seconds on some flashes (JFFS2), so a
// file written again in place in the second it was read in, or the one
// before (its clock may lag a tick), looks as it did: such a file is read
// again until its time is older than that. A port copy replaced by a
// rename is a new file.
static bool may_have_changed(const Settings *s, const Look *now)
{
    for (int i = 0; i < 1 + SETTINGS_COUNT; i++) {
        if (!same_look(now[i], s->seen[i]) || now[i].mtime.tv_sec >= s->read_at - 1)
            return true;
    }
    return false;
}

// Brings S up to date with the flash: the files are read again, under the
// shared lock that uart's writes exclude, only when something changed.
static void update_settings(Settings *s)
{
    Look now[1 + SETTINGS_COUNT];
    look_at_flash(now);
    if (s->read && !may_have_changed(s, now))
        return;
    s->read = false;
    int dir = open(FLASH_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == -1 || !lock_within(dir, LOCK_SH)) {
        s->error = errno;
        if (dir != -1)
            close(dir);
        return;
    }
    look_at_flash(s->seen);
    s->read_at = time(nullptr);
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        char path[64];
        settings_path(i, path, sizeof path);
        read_settings_file(path, &s->files[i]);
    }
    s->read = true;
    close(dir);  // and with it the lock
}

static void put_settings(const Settings *s)
{
    if (!s->read) {
        fputs("\"uart_error\":", stdout);
        put_string(strerror(s->error));
        return;
    }
    fputs("\"uart\":[", stdout);
    bool first = true;
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        const SettingsFile &f = s->files[i];
        if (!f.present)
            continue;
        fputs(first ? "{\"file\":" : ",{\"file\":", stdout);
        first = false;
        put_string(SETTINGS_NAMES[i]);
        if (f.error) {
            fputs(",\"unreadable\":", stdout);
            put_string(strerror(f.error));
        } else if (f.damage) {
            fputs(",\"damaged\":", stdout);
            put_string(f.damage);
        } else {
            fputs(",\"settings\":[", stdout);
            for (int k = 0; k < UART_RECORD_FIELDS; k++)
                printf("%s%d", k ? "," : "", static_cast<int>(f.values[k]));
            putchar(']');
        }
        putchar('}');
    }
    putchar(']');
}

static void put_state(Settings *settings)
{
    update_settings(settings);
    putchar('{');
    put_adc();
    putchar(',');
    put_pwm();
    putchar(',');
    put_settings(settings);
    putchar('}');
}

// Binds the first free one of STREAM_SLOTS abstract UNIX socket names: the
// kernel frees it when the process ends, however it ends, and nothing is
// written to any file system. False when all are taken (or no socket can
// be made).
static bool take_stream_slot()
{
    for (int i = 0; i < STREAM_SLOTS; i++) {
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s == -1)
            return false;
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // sun_path[0] stays 0: the abstract namespace.
        int len = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "cgi-bin/state stream %d", i);
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
        if (bind(s, reinterpret_cast<sockaddr *>(&addr), size) == 0)
            return true;  // held until the process ends
        int saved = errno;
        close(s);
        if (saved != EADDRINUSE)
            return false;
    }
    return false;
}

// Whether the client can take another event: standard output has room
// within STALL_MS and its reader has not gone.
static bool client_takes_events()
{
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&out, 1, STALL_MS) == 1 && out.revents == POLLOUT;
}

static int stream(Settings *settings)
{
    if (!take_stream_slot()) {
        printf("Status: 503 Service Unavailable\nContent-Type: text/plain\n\n"
               "All %d streams are taken: ask cgi-bin/state once a second instead.\n",
               STREAM_SLOTS);
        return 1;
    }
    // A client that goes makes the next write fail; that ends the stream.
    signal(SIGPIPE, SIG_IGN);
    printf("Content-Type: text/event-stream\nCache-Control: no-cache\n\nretry: %d\n\n", RETRY_MS);

    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const time_t end = next.tv_sec + STREAM_SECONDS;
    for (;;) {
        if (!client_takes_events())
            return 0;
        fputs("data: ", stdout);
        put_state(settings);
        fputs("\n\n", stdout);
        if (fflush(stdout) == EOF)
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

int main()
{
    // One event, or the whole object, is written at once.
    static char out[16384];
    setvbuf(stdout, out, _IOFBF, sizeof out);

    Settings settings = {};
    const char *query = getenv("QUERY_STRING");
    if (!query || !*query) {
        fputs("Content-Type: application/json\n\n", stdout);
        put_state(&settings);
        putchar('\n');
        return 0;
    }
    if (strcmp(query, "stream=1") == 0)
        return stream(&settings);

    printf("Content-Type: text/plain\n\nQUERY_STRING is %s\n\n", query);
    fputs("<P>Error! Invalid query. Ask for no query, or stream=1.", stdout);
    return 0;
}
