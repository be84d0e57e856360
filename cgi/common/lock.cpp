// Waiting a bounded time for an advisory lock.
#include "lock.h"

#include <cerrno>
#include <csignal>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

// After the first alarm, how often it comes again: should the first one
// come before flock began to wait (a process stalled that long on a busy
// board), the next one still ends the wait.
constexpr long ALARM_REPEAT_US = 100 * 1000;

// Only there to interrupt flock: the alarm must not end the process.
static void on_alarm(int) {}

bool lock_within(int fd, int operation)
{
    if (flock(fd, operation | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        return false;

    // A blocking flock waits in the kernel's queue, which serves waiters
    // fairly and costs nothing while it waits; the alarm, caught without
    // SA_RESTART, ends the wait with EINTR. The signal mask is inherited
    // from the web server, so SIGALRM is unblocked for the wait: blocked,
    // it would leave the wait without a bound.
    struct sigaction alarm_action = {}, old_action;
    alarm_action.sa_handler = on_alarm;
    sigemptyset(&alarm_action.sa_mask);
    sigaction(SIGALRM, &alarm_action, &old_action);
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &old_mask);
    const itimerval timer = {{0, ALARM_REPEAT_US}, {LOCK_WAIT_SECONDS, 0}};
    itimerval old_timer;
    setitimer(ITIMER_REAL, &timer, &old_timer);

    int r = flock(fd, operation);
    int saved = errno;

    setitimer(ITIMER_REAL, &old_timer, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    if (r == 0)
        return true;
    errno = saved == EINTR ? EAGAIN : saved;
    return false;
}
