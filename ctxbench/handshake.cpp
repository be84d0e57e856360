// The two sides of ctxbench's handshake: each thread stores the value the
// other one sleeps on, wakes it, and sleeps until the word comes back.

#include "handshake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(futex_word) == 4 && alignof(futex_word) == 4,
              "the kernel reads the futex word as one aligned 32-bit int");
static_assert(sizeof(cpu_set_t) == 128);

int pin_to_cpu0()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    int err = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (err != 0)
        printf("Set CPU affinity failue, ERROR:%s\n", strerror(err));
    return err;
}

// The plain operations, not the private ones: the benchmark measures those.
// The kernel ignores the last argument.
int futex_wait(futex_word *word, std::int32_t expected)
{
    return syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 42) == 0 ? 0 : -1;
}

int futex_wake(futex_word *word)
{
    return static_cast<int>(syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 42));
}

// A wait ends a hand-over only when it slept and the word still holds the
// value handed over; anything else is tried again.
static void await_handover(futex_word *word, std::int32_t value)
{
    while (futex_wait(word, value) != 0 || word->load(std::memory_order_relaxed) != value)
        sched_yield();
}

// A wake that finds nobody asleep came too early: the other thread is not yet
// in its wait, so try until it is.
static void wake_other(futex_word *word)
{
    while (futex_wake(word) == 0)
        sched_yield();
}

void *partner_main(void *arg)
{
    auto *word = static_cast<futex_word *>(arg);
    if (word == nullptr) {
        puts("ftx is null.");
        return nullptr;
    }
    // Without the partner the driver would wake nobody for ever, and a run
    // that did not happen must not be reported: end the process here.
    if (pin_to_cpu0() != 0)
        exit(1);
    for (int i = 0; i < ITERATIONS; i++) {
        sched_yield();
        await_handover(word, DRIVER_VALUE);
        // Relaxed is enough: the futex call right after it orders the threads.
        word->store(PARTNER_VALUE, std::memory_order_relaxed);
        wake_other(word);
    }
    return nullptr;
}

void driver_iteration(futex_word *word)
{
    word->store(DRIVER_VALUE, std::memory_order_relaxed);
    wake_other(word);
    sched_yield();
    await_handover(word, PARTNER_VALUE);
}
