// Taking turns on a lock.
#include "lock.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

// After the first alarm, how often it comes again: should the first one
// come before flock began to wait (a process stalled that long on a busy
// board), the next one still ends the wait.
constexpr long ALARM_REPEAT_US = 100 * 1000;

// Only there to interrupt flock: the alarm must not end the process.
static void on_alarm(int) {}

// The mark of a waiting exclusive taker: a read lock (fcntl's record lock,
// which Linux keeps apart from flock) on the first byte of the same file.
// Read locks, so that any number of waiting writers can hold it; a read
// lock needs only the read access that a folder opened for flock has.
static struct flock waiting_mark(short type)
{
    struct flock mark = {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = 0;
    mark.l_len = 1;
    return mark;
}

bool lock_within(int fd, int operation)
{
    if (flock(fd, operation | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        return false;

    // flock serves no waiter in turn: a shared request is granted while
    // other shared holders remain, however long an exclusive one has
    // waited, so overlapping readers would keep a writer out for good.
    // The writer marks its wait; readers that find the mark do not take
    // the lock (lock_shared_now). Without the mark (a file system without
    // record locks) the wait is as before, only without that precedence.
    bool marked = false;
    if (operation == LOCK_EX) {
        struct flock mark = waiting_mark(F_RDLCK);
        marked = fcntl(fd, F_SETLK, &mark) == 0;
    }

    // The alarm, caught without SA_RESTART, ends the wait with EINTR. The
    // signal mask is inherited from the web server, so SIGALRM is
    // unblocked for the wait: blocked, it would leave the wait without a
    // bound. The timer is disarmed on the way out whatever the wait gave:
    // left running, its next alarm would find the default action back and
    // end the process half-way through the work the lock was for.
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
    if (marked) {
        struct flock mark = waiting_mark(F_UNLCK);
        fcntl(fd, F_SETLK, &mark);
    }
    if (r == 0)
        return true;
    errno = saved == EINTR ? EAGAIN : saved;
    return false;
}

bool lock_shared_now(int fd)
{
    // A mark put after this look finds the lock shared and waits at most
    // as long as this reader holds it.
    struct flock mark = waiting_mark(F_WRLCK);
    if (fcntl(fd, F_GETLK, &mark) == 0 && mark.l_type != F_UNLCK) {
        errno = EWOULDBLOCK;
        return false;
    }
    return flock(fd, LOCK_SH | LOCK_NB) == 0;
}
