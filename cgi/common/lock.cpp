// Waiting a bounded time for an advisory lock.
#include "lock.h"

#include <cerrno>
#include <csignal>
#include <sys/file.h>
#include <unistd.h>

// Only there to interrupt flock: the alarm must not end the process.
static void on_alarm(int) {}

bool lock_within(int fd, int operation)
{
    if (flock(fd, operation | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        return false;

    // A blocking flock waits in the kernel's queue, which serves waiters
    // fairly and costs nothing while it waits; the alarm, installed without
    // SA_RESTART, ends the wait with EINTR.
    struct sigaction alarm_action = {}, old_action;
    alarm_action.sa_handler = on_alarm;
    sigemptyset(&alarm_action.sa_mask);
    sigaction(SIGALRM, &alarm_action, &old_action);
    unsigned old_alarm = alarm(LOCK_WAIT_SECONDS);
    int r = flock(fd, operation);
    int saved = errno;
    alarm(old_alarm);
    sigaction(SIGALRM, &old_action, nullptr);
    if (r == 0)
        return true;
    errno = saved == EINTR ? EAGAIN : saved;
    return false;
}
