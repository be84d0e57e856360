// One reading of the board a second, shared by every stream of state.
#pragma once

#include <cstddef>
#include <ctime>

// A reading is shared for this long after the board was read: an event
// shows the board as it was within a second.
constexpr long SHARED_FRESH_MS = 1000;

// What the shared reading file of one stream holds open.
struct SharedReading {
    int fd;          // the file, -1 when nothing is shared
    char boot[40];   // the boot this file's readings must come from
};

// Opens the shared reading file FD in the slot folder as S; with nothing
// to share when it cannot be opened or the boot cannot be told apart.
void open_shared_reading(SharedReading *s, int fd);

// Takes the shared event into BUF (of CAP bytes): true when it is whole,
// read by the board at T in this boot, later than AFTER and less than
// SHARED_FRESH_MS before NOW. A file another process is writing or has
// left half written, damaged or from another boot is none.
bool take_shared_event(const SharedReading &s, const timespec &after, const timespec &now, char *buf, size_t cap,
                       size_t *size, timespec *t);

// Leaves the event (SIZE bytes at EVENT) of the reading made at T where
// the other streams take it.
void share_event(const SharedReading &s, const char *event, size_t size, const timespec &t);

// Takes the file's lock, the right to read the board for everyone, if no
// other stream holds it: false at once otherwise, so that a reader that is
// stuck costs the others their share, not their events.
bool lock_shared_reading_now(const SharedReading &s);
void unlock_shared_reading(const SharedReading &s);
