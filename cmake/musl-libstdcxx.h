/* Forced into every C++ source of the musl board build (arm-linux-musleabi.cmake).
 * libstdc++'s headers here were configured for glibc; these give them the
 * glibc names they use, so that the C++ headers compile against musl. */
#include <pthread.h>

/* Its version test: musl has what a recent glibc has here (all thread
 * functions in libc, no obsolete isinf/isnan functions). */
#define __GLIBC_PREREQ(major, minor) 1

/* glibc's own name for the locale type. */
#define __locale_t locale_t

/* Called by an inline function of <atomic>'s wait support, which nothing
 * here uses. Declared only: a program that did call it fails to link
 * instead of waiting on another clock. */
extern "C" int pthread_cond_clockwait(pthread_cond_t *, pthread_mutex_t *, clockid_t,
                                      const struct timespec *);
