// The stream slots: a lock each on a file of a folder in /tmp.
#include "stream_slot.h"

#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The folder of the stream slots (with the user's number): in RAM, never on
// the flash, and made by the first stream.
static constexpr char SLOT_DIR[] = "/tmp/state-streams.%u";

// Says on standard error why no stream slot could be made: the web
// server's log is where someone can act on it.
static Slot slot_failed(const char *path, const char *why)
{
    fprintf(stderr, "state: %s: %s\n", path, why);
    return Slot::failed;
}

// The slot held: its file, open and locked, and its path, -1 and empty
// while none is.
static int held = -1;
static char held_path[64];

// Keeps SLOT, the file NAME of FOLDER open and locked, as the slot held,
// and lets go of one held before.
static Slot hold(int slot, const char *folder, const char *name)
{
    if (held != -1)
        close(held);
    held = slot;
    snprintf(held_path, sizeof held_path, "%s/%s", folder, name);
    return Slot::taken;
}

// The slots' folder, open, or -1 when it is not usable (said on standard
// error). The folder is made by the first stream, for its user alone, and
// used only when it is still so: another user who could write it could
// hold every slot and leave each page without its stream.
static int open_slot_folder(char *folder, size_t size)
{
    snprintf(folder, size, SLOT_DIR, static_cast<unsigned>(geteuid()));
    if (mkdir(folder, 0700) == -1 && errno != EEXIST) {
        slot_failed(folder, strerror(errno));
        return -1;
    }
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir == -1) {
        slot_failed(folder, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(dir, &st) == -1) {
        int saved = errno;
        close(dir);
        slot_failed(folder, strerror(saved));
        return -1;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        close(dir);
        slot_failed(folder, "owned by another user, or writable by others");
        return -1;
    }
    return dir;
}

// Takes the first free one of STREAM_SLOTS: a lock on a file of its own in
// SLOT_DIR, which the kernel lets go when the process ends, however it
// ends.
Slot take_stream_slot()
{
    char folder[48];
    int dir = open_slot_folder(folder, sizeof folder);
    if (dir == -1)
        return Slot::failed;
    for (int i = 0; i < STREAM_SLOTS; i++) {
        char name[16];
        snprintf(name, sizeof name, "%d", i);
        int slot = openat(dir, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (slot != -1 && flock(slot, LOCK_EX | LOCK_NB) == 0) {
            close(dir);
            return hold(slot, folder, name);  // until the process ends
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

Slot keep_stream_slot()
{
    struct stat now, mine;
    if (lstat(held_path, &now) == 0 && fstat(held, &mine) == 0 && now.st_dev == mine.st_dev &&
        now.st_ino == mine.st_ino)
        return Slot::taken;
    return take_stream_slot();
}

int open_slot_file(const char *name)
{
    char folder[48];
    int dir = open_slot_folder(folder, sizeof folder);
    if (dir == -1)
        return -1;
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    int saved = errno;
    close(dir);
    struct stat st;
    if (fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return fd;
    if (fd != -1) {
        saved = EINVAL;
        close(fd);
    }
    char path[64];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    slot_failed(path, fd == -1 ? strerror(saved) : "not a regular file");
    return -1;
}
