// The stored serial settings as state last read them, read again on a change.
#pragma once

#include "board.h"
#include "board_paths.h"
#include "record.h"

#include <cstdint>
#include <ctime>
#include <sys/types.h>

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
    timespec looked;  // CLOCK_MONOTONIC of the last refresh, whatever it found
    SettingsFile files[SETTINGS_COUNT];
};

// How long a reader without settings read before waits for the lock: a
// snapshot as long as uart allows itself; a stream's event a quarter of a
// second (a save holds the lock for less), so that a writer that holds it
// longer costs the event its settings, not its time: the events still come
// a second apart.
constexpr long SNAPSHOT_LOCK_WAIT_MS = LOCK_WAIT_SECONDS * 1000L;
constexpr long STREAM_LOCK_WAIT_MS = 250;
constexpr long SETTINGS_TRUSTED_MS = 2000;

// Brings S up to date with the flash: the files are read again, under the
// shared lock that uart's writes exclude, only when something changed.
// When a writer holds or wants the lock, settings read before stay for
// this time: they are what the flash held a second ago, and the next
// event reads again. Only while the refreshes come within
// SETTINGS_TRUSTED_MS of each other: a stream that let others read the
// board for a while holds settings that others have shown since, and
// could show them going back in time. Without settings read before, it waits for the lock
// up to WAIT_MS, then says why they are missing (EAGAIN).
void refresh_settings_cache(SettingsCache *s, long wait_ms);
