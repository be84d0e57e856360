// Waiting a bounded time for an advisory lock: shared by the programs that
// take turns on the flash folder or on a PWM chip.
#pragma once

// How long a request waits for a lock that another request holds. A page
// gives up on a reply after longer than this plus the work itself, so a
// request that the page no longer waits for cannot apply later; and no
// request holds a web server slot for long behind a stuck one.
constexpr unsigned LOCK_WAIT_SECONDS = 5;

// Takes flock OPERATION (LOCK_EX or LOCK_SH) on FD, waiting at most
// LOCK_WAIT_SECONDS. False when it was not taken, with errno set: EAGAIN
// when the wait ran out.
bool lock_within(int fd, int operation);
