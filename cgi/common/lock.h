// Taking turns on a lock: shared by the programs that write the flash folder
// or a PWM chip (a bounded wait) and by state, which reads the flash folder
// and must never keep a writer waiting.
#pragma once

#include "board.h"

// LOCK_WAIT_SECONDS (board.h, from board.json): how long a request waits
// for a lock that another request holds. A page gives up on a reply after
// longer than this plus the work itself, so a request that the page no
// longer waits for cannot apply later; and no request holds a web server
// slot for long behind a stuck one.

// Takes flock OPERATION (LOCK_EX or LOCK_SH) on FD, waiting at most
// LOCK_WAIT_SECONDS. False when it was not taken, with errno set: EAGAIN
// when the wait ran out. While an exclusive taker waits, lock_shared_now
// refuses new shared holders, so that readers cannot keep it out.
bool lock_within(int fd, int operation);

// Takes a shared flock on FD only if that needs no wait and no
// lock_within caller waits for it exclusively. False otherwise, with errno
// EWOULDBLOCK when someone else holds or waits for it.
bool lock_shared_now(int fd);
