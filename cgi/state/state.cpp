// state: CGI program that shows the pages what the board holds now, as
// JSON: the ADC channels, the PWM outputs and the stored serial settings.
// It changes nothing and writes no file but its stream slot's.
//
// Run by the web server once per request: with no query, one object (a
// snapshot); with "stream=1", the object about once a second as
// Server-Sent Events, for a few minutes, in one of a few stream slots.
// Replies, the files read, the locks and the exit statuses:
// cgi/README.md, section "state".

#include "adc_read.h"
#include "board.h"
#include "board_paths.h"
#include "client_write.h"
#include "json_string.h"
#include "pwm_chips.h"
#include "settings_cache.h"
#include "stream_slot.h"
#include "sysfs_number.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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
// A client that has not taken an event, whole, within this long is gone.
static constexpr int STALL_MS = 30000;

// What output 0 of one chip held.
struct OutputReading {
    int chip;
    bool exported;
    char error[80];  // "<file>: <why>" for the first file not read, or empty
    unsigned long long period, duty_cycle, enable;
};

// The board as read for one object.
struct Snapshot {
    timespec t;  // CLOCK_MONOTONIC when the channels were read
    int adc_error[ADC_CHANNELS];  // errno of the channel's open or read, else 0
    std::int32_t adc_value[ADC_CHANNELS];
    int chip_count;
    OutputReading outputs[MAX_CHIPS];
    const SettingsCache *settings;
};

// The ADC channels, read as adc reads them but only for reading: this
// program writes nothing, and a server that may read the value files but
// not write them still gets the values. The device's folder is opened once
// (O_PATH: no read access needed, as a path through it needs none); a
// folder that is not there fails each channel as its file would.
static void read_adc(Snapshot *s)
{
    int iio = open(IIO_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int iio_error = errno;
    clock_gettime(CLOCK_MONOTONIC, &s->t);
    for (int channel = 0; channel < ADC_CHANNELS; channel++) {
        char name[32];
        snprintf(name, sizeof name, "in_voltage%d_raw", channel);
        s->adc_error[channel] = 0;
        if (iio == -1)
            s->adc_error[channel] = iio_error;
        else if (read_adc_value(iio, name, O_RDONLY | O_CLOEXEC, &s->adc_value[channel]) != AdcRead::ok)
            s->adc_error[channel] = errno;
    }
    if (iio != -1)
        close(iio);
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

// The chips under PWM_DIR; none where the folder cannot be read (a kernel
// without PWM has none).
static void read_pwm(Snapshot *s)
{
    s->chip_count = 0;
    int fd = open(PWM_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd == -1 ? nullptr : fdopendir(fd);
    if (fd != -1 && !dir)
        close(fd);
    if (!dir)
        return;
    int chips[MAX_CHIPS];
    s->chip_count = list_pwm_chips(dir, chips, MAX_CHIPS);
    for (int i = 0; i < s->chip_count; i++) {
        s->outputs[i].chip = chips[i];
        read_output(dirfd(dir), &s->outputs[i]);
    }
    closedir(dir);
}

// Reads everything the object shows: the settings first, as their lock
// may be waited for, so that the channels and outputs are read after it.
static void read_board(SettingsCache *settings, Snapshot *s)
{
    refresh_settings_cache(settings);
    s->settings = settings;
    read_adc(s);
    read_pwm(s);
}

static void put_adc(FILE *out, const Snapshot &s)
{
    fputs("\"adc\":[", out);
    for (int channel = 0; channel < ADC_CHANNELS; channel++) {
        fprintf(out, "%s{\"channel\":%d,", channel ? "," : "", channel);
        if (s.adc_error[channel]) {
            fputs("\"error\":", out);
            put_json_string(out, strerror(s.adc_error[channel]));
            putc('}', out);
        } else {
            fprintf(out, "\"value\":%d}", static_cast<int>(s.adc_value[channel]));
        }
    }
    putc(']', out);
}

static void put_pwm(FILE *out, const Snapshot &s)
{
    fputs("\"pwm\":[", out);
    for (int i = 0; i < s.chip_count; i++) {
        const OutputReading &o = s.outputs[i];
        fprintf(out, "%s{\"chip\":%d,\"exported\":", i ? "," : "", o.chip);
        if (!o.exported) {
            fputs("false}", out);
        } else if (o.error[0]) {
            fputs("true,\"error\":", out);
            put_json_string(out, o.error);
            putc('}', out);
        } else {
            fprintf(out, "true,\"period\":%llu,\"duty_cycle\":%llu,\"enable\":%llu}", o.period, o.duty_cycle,
                    o.enable);
        }
    }
    putc(']', out);
}

static void put_settings(FILE *out, const SettingsCache &s)
{
    if (!s.read) {
        fputs("\"uart_error\":", out);
        put_json_string(out, strerror(s.error));
        return;
    }
    fputs("\"uart\":[", out);
    bool first = true;
    for (int i = 0; i < SETTINGS_COUNT; i++) {
        const SettingsFile &f = s.files[i];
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

// The board's own time leads the object: the pages place each sample at
// it, so that a late event is drawn where it was read, and skip an object
// they have seen.
static void put_object(FILE *out, const Snapshot &s)
{
    fprintf(out, "{\"t\":%lld.%03ld,", static_cast<long long>(s.t.tv_sec), s.t.tv_nsec / 1000000L);
    put_adc(out, s);
    putc(',', out);
    put_pwm(out, s);
    putc(',', out);
    put_settings(out, *s.settings);
    putc('}', out);
}

// Builds one event in memory (the object of a board with many chips is
// larger than a pipe takes at once) and hands it to the client by
// DEADLINE. False when the stream is over.
static bool send_event_by(const Snapshot &s, const timespec &deadline)
{
    char *event = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&event, &size);
    if (!out)
        return false;
    fputs("data: ", out);
    put_object(out, s);
    fputs("\n\n", out);
    bool sent = fclose(out) == 0 && write_by(event, size, deadline);
    free(event);
    return sent;
}

// Sleeps until a second after the event due at NEXT, or a second after
// now when that event was late (after a long lock wait), so that no burst
// catches up. False when that is past END: the stream is over.
static bool sleep_until_next_event(timespec *next, time_t end)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    next->tv_sec++;
    if (next->tv_sec < now.tv_sec || (next->tv_sec == now.tv_sec && next->tv_nsec < now.tv_nsec)) {
        *next = now;
        next->tv_sec++;
    }
    if (next->tv_sec >= end)
        return false;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr) == EINTR) {
    }
    return true;
}

static int print_busy_reply(Slot slot)
{
    if (slot == Slot::all_taken)
        printf("Status: 503 Service Unavailable\nContent-Type: text/plain\n\n"
               "All %d streams are taken: ask cgi-bin/state once a second instead.\n",
               STREAM_SLOTS);
    else
        fputs("Status: 500 Internal Server Error\nContent-Type: text/plain\n\n"
              "No stream slot could be made: ask cgi-bin/state once a second instead.\n",
              stdout);
    return 1;
}

// Any query but stream=1 is refused, and nothing is read.
static int print_refusal(const char *query)
{
    printf("Content-Type: text/plain\n\nQUERY_STRING is %s\n\n", query);
    fputs("<P>Error! Invalid query. Ask for no query, or stream=1.", stdout);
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
    static SettingsCache settings;
    static Snapshot snapshot;

    const char *query = getenv("QUERY_STRING");
    if (query && *query && strcmp(query, "stream=1") != 0)
        return print_refusal(query);

    if (!query || !*query) {
        read_board(&settings, &snapshot);
        fputs("Content-Type: application/json\n\n", stdout);
        put_object(stdout, snapshot);
        putchar('\n');
        return 0;
    }

    Slot slot = take_stream_slot();
    if (slot != Slot::taken)
        return print_busy_reply(slot);
    char start[96];
    int size = snprintf(start, sizeof start,
                        "Content-Type: text/event-stream\nCache-Control: no-cache\n\nretry: %d\n\n", RETRY_MS);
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
        if (!room_by(deadline))
            return 0;
        read_board(&settings, &snapshot);
        if (!send_event_by(snapshot, deadline) || !sleep_until_next_event(&next, end))
            return 0;
    }
}
