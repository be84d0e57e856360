// state: CGI program that shows the pages what the board holds now, as
// JSON: the ADC channels, the PWM outputs and the stored serial settings.
// It changes nothing and writes no file but its stream slot's and the
// reading that streams share.
//
// Run by the web server once per request: with no query, one object (a
// snapshot); with "stream=1", the object about once a second as
// Server-Sent Events, for a few minutes, in one of a few stream slots.
// Replies, the files read, the locks and the exit statuses:
// cgi/README.md, section "state".

#include "board.h"
#include "board_paths.h"
#include "board_snapshot.h"
#include "client_write.h"
#include "fetch_site.h"
#include "json_string.h"
#include "shared_reading.h"
#include "stream_slot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// A stream ends by itself after this long and the page opens a new one
// (after RETRY_MS): a client that vanished without closing its connection
// holds a server slot and a stream slot no longer than this, and a page
// pays one new process per five minutes instead of one per second.
static constexpr int STREAM_SECONDS = 300;
static constexpr int RETRY_MS = 1000;
// A client that has not taken an event, whole, within this long is gone.
static constexpr int STALL_MS = 30000;
// How long a stream waits for another to finish reading the board, in
// steps of SHARE_STEP_MS, before it reads the board itself.
static constexpr long SHARE_WAIT_MS = 400;
static constexpr long SHARE_STEP_MS = 10;
// The largest event shared; a larger one is sent by the stream that read it.
static constexpr size_t SHARED_EVENT_MAX = 32768;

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
// larger than a pipe takes at once), leaves it for the other streams when
// SHARED is locked for this stream, and hands it to the client by
// DEADLINE. False when the stream is over.
static bool send_event_by(const Snapshot &s, const SharedReading &shared, bool locked, const timespec &deadline)
{
    char *event = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&event, &size);
    if (!out)
        return false;
    fputs("data: ", out);
    put_object(out, s);
    fputs("\n\n", out);
    bool built = fclose(out) == 0;
    if (locked) {
        if (built && size <= SHARED_EVENT_MAX)
            share_event(shared, event, size, s.t);
        unlock_shared_reading(shared);
    }
    bool sent = built && write_by(event, size, deadline);
    free(event);
    return sent;
}

static void sleep_ms(long ms)
{
    const timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

// Sends the next event by DEADLINE: the reading another stream shared
// when it is fresh and newer than LAST, the last one sent; else the board
// read here, shared when no other stream is reading it. Every event is
// read within the second before it is sent, and each only once.
static bool send_next_event_by(SettingsCache *settings, BoardFolders *folders, Snapshot *snapshot,
                               const SharedReading &shared, timespec *last, const timespec &deadline)
{
    static char event[SHARED_EVENT_MAX];
    bool locked = false;
    for (long waited = 0;; waited += SHARE_STEP_MS) {
        timespec now, t;
        size_t size;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (take_shared_event(shared, *last, now, event, sizeof event, &size, &t)) {
            if (locked)
                unlock_shared_reading(shared);
            *last = t;
            return write_by(event, size, deadline);
        }
        // Under the lock, the file is looked at once more: a stream may
        // have shared a reading since.
        if (locked)
            break;
        if (lock_shared_reading_now(shared)) {
            locked = true;
            continue;
        }
        if (shared.fd == -1 || waited >= SHARE_WAIT_MS)
            break;
        sleep_ms(SHARE_STEP_MS);
    }
    read_board(settings, folders, snapshot, STREAM_LOCK_WAIT_MS);
    *last = snapshot->t;
    return send_event_by(*snapshot, shared, locked, deadline);
}

// Sleeps until a second after the event due at NEXT, but at least half a
// second after now when that event was late (a client slow to take it),
// so that no burst catches up. False when that is past END: the stream is
// over.
static bool sleep_until_next_event(timespec *next, time_t end)
{
    timespec soonest = after_ms(500);
    next->tv_sec++;
    if (next->tv_sec < soonest.tv_sec || (next->tv_sec == soonest.tv_sec && next->tv_nsec < soonest.tv_nsec))
        *next = soonest;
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
    static BoardFolders folders;
    static SharedReading shared;

    const char *query = getenv("QUERY_STRING");
    if (query && *query && strcmp(query, "stream=1") != 0)
        return print_refusal(query);
    // Another site's page cannot read a snapshot, but a stream it opens
    // holds one of the board's few slots for as long as the page stays.
    if (query && *query && refuse_request_from_other_site())
        return 1;

    if (!query || !*query) {
        read_board(&settings, &folders, &snapshot, SNAPSHOT_LOCK_WAIT_MS);
        fputs("Content-Type: application/json\n\n", stdout);
        close_folders(&folders);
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
    // One reading of the board a second for every stream: most events
    // cost a stream a wake-up, one read and one write.
    open_shared_reading(&shared, open_slot_file("reading"));
    timespec next, last = {};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const time_t end = next.tv_sec + STREAM_SECONDS;
    for (;;) {
        // A slot lost with its folder is taken again, or the stream ends.
        if (keep_stream_slot() != Slot::taken)
            break;
        // The time is counted from before the wait for room: a client
        // that stopped reading costs no reading of the board, and one
        // that takes the event slower than this ends the stream too.
        const timespec deadline = after_ms(STALL_MS);
        if (!room_by(deadline))
            break;
        if (!send_next_event_by(&settings, &folders, &snapshot, shared, &last, deadline) ||
            !sleep_until_next_event(&next, end))
            break;
    }
    close_folders(&folders);
    return 0;
}
