// Bounded writes to standard output, for state's stream.
#include "client_write.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

timespec after_ms(long ms)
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

// DEADLINE less now, in milliseconds, 0 once it has passed.
static int ms_until(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
    return left < 0 ? 0 : static_cast<int>(left);
}

bool room_by(const timespec &deadline)
{
    for (;;) {
        pollfd client = {STDOUT_FILENO, POLLOUT, 0};
        int r = poll(&client, 1, ms_until(deadline));
        if (r == -1 && errno == EINTR)
            continue;
        return r == 1 && client.revents == POLLOUT;
    }
}

// Written in pieces of at most PIPE_BUF bytes, each once there is room: a
// pipe that polls writable takes that much at once, while a larger write
// could wait for a reader that stopped reading, past any bound.
bool write_by(const char *data, size_t size, const timespec &deadline)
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
