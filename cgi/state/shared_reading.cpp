// The shared reading: the last event a stream built, in a file in RAM
// beside the stream slots, with the board's time of its reading.
#include "shared_reading.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

// Says where a reading came from and guards it. The boot matters where
// /tmp outlives a reboot: the clock starts again at each boot, so a
// reading of an earlier boot could look fresh.
struct Head {
    char magic[8];
    char boot[40];
    std::int64_t sec, nsec;
    std::uint32_t size;
    std::uint32_t sum;  // over the head, with sum 0, and the event
};

static constexpr char MAGIC[8] = "state1\n";
static constexpr char BOOT_ID[] = "/proc/sys/kernel/random/boot_id";

// FNV-1a: a file written while it was read, left half written by a
// process that was killed, or changed by anyone else, does not add up.
static std::uint32_t add_to_sum(std::uint32_t sum, const void *data, size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; i++)
        sum = (sum ^ p[i]) * 16777619u;
    return sum;
}

static std::uint32_t sum_of(Head head, const char *event, size_t size)
{
    head.sum = 0;
    return add_to_sum(add_to_sum(2166136261u, &head, sizeof head), event, size);
}

static std::int64_t ns_of(const timespec &t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void open_shared_reading(SharedReading *s, int fd)
{
    *s = {-1, {}};
    if (fd == -1)
        return;
    int id = open(BOOT_ID, O_RDONLY | O_CLOEXEC);
    ssize_t n = id == -1 ? -1 : read(id, s->boot, sizeof s->boot - 1);
    if (id != -1)
        close(id);
    if (n <= 0) {
        close(fd);
        return;
    }
    s->fd = fd;
}

bool take_shared_event(const SharedReading &s, const timespec &after, const timespec &now, char *buf, size_t cap,
                       size_t *size, timespec *t)
{
    if (s.fd == -1)
        return false;
    Head head;
    iovec parts[] = {{&head, sizeof head}, {buf, cap}};
    ssize_t n = preadv(s.fd, parts, 2, 0);
    if (n < static_cast<ssize_t>(sizeof head) || memcmp(head.magic, MAGIC, sizeof MAGIC) != 0 ||
        memcmp(head.boot, s.boot, sizeof head.boot) != 0 || head.size > static_cast<size_t>(n) - sizeof head ||
        head.sum != sum_of(head, buf, head.size))
        return false;
    const std::int64_t at = head.sec * 1000000000 + head.nsec;
    if (at <= ns_of(after) || at > ns_of(now) || ns_of(now) - at >= SHARED_FRESH_MS * 1000000)
        return false;
    *size = head.size;
    t->tv_sec = static_cast<time_t>(head.sec);
    t->tv_nsec = static_cast<long>(head.nsec);
    return true;
}

// One write, so that a reader sees the old reading, the new one, or one
// that does not add up (a write cut short too); never a mix that does.
void share_event(const SharedReading &s, const char *event, size_t size, const timespec &t)
{
    if (s.fd == -1)
        return;
    Head head = {};
    memcpy(head.magic, MAGIC, sizeof MAGIC);
    memcpy(head.boot, s.boot, sizeof head.boot);
    head.sec = t.tv_sec;
    head.nsec = t.tv_nsec;
    head.size = static_cast<std::uint32_t>(size);
    head.sum = sum_of(head, event, size);
    iovec parts[] = {{&head, sizeof head}, {const_cast<char *>(event), size}};
    (void)pwritev(s.fd, parts, 2, 0);
}

bool lock_shared_reading_now(const SharedReading &s)
{
    return s.fd != -1 && flock(s.fd, LOCK_EX | LOCK_NB) == 0;
}

void unlock_shared_reading(const SharedReading &s)
{
    flock(s.fd, LOCK_UN);
}
