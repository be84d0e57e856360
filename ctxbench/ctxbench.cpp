// ctxbench: what a thread context switch costs on this machine.
//
// Started by hand; arguments are ignored. Two threads pinned to CPU 0 hand a
// futex word back and forth 500 times (handshake.cpp), four switches each
// time. One line on standard output gives the switches, the nanoseconds they
// took by the realtime clock and the average per switch. No files are read or
// written.
//
// Exit status: 0 after a complete run; 1 when pinning, allocation, thread
// start or the clock failed (the message, if any, on standard output).

#include "handshake.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <pthread.h>

// Nanoseconds of CLOCK_REALTIME; a clock that cannot be read ends the run
// silently, as there is nothing to report.
static std::uint64_t now_ns(timespec *ts)
{
    if (clock_gettime(CLOCK_REALTIME, ts) != 0)
        exit(1);
    // Unsigned arithmetic wraps where signed 64-bit would overflow.
    std::uint64_t sec = static_cast<std::int64_t>(ts->tv_sec);
    std::uint64_t nsec = static_cast<std::int64_t>(ts->tv_nsec);
    return sec * 1000000000u + nsec;
}

// Single precision, as the board's soft-float library computes it cheaply:
// 100000100 ns over 2000 switches prints 50000.0 where a double gives 50000.1.
static float average_ns(std::uint64_t elapsed, std::int32_t switches)
{
    return static_cast<float>(elapsed) / static_cast<float>(switches);
}

int main()
{
    if (pin_to_cpu0() != 0)
        return 1;

    // Never freed; static so that it stays reachable until the process ends.
    static futex_word *word;
    void *mem = malloc(sizeof(futex_word));
    if (mem == nullptr) {
        puts("futex is nullptr.");
        return 1;
    }
    word = new (mem) futex_word;

    pthread_t partner;
    if (pthread_create(&partner, nullptr, partner_main, word) != 0) {
        puts("pthread_create is error.");
        return 1;
    }

    word->store(DRIVER_VALUE, std::memory_order_relaxed);
    timespec clock;
    std::uint64_t start = now_ns(&clock);
    for (int i = 0; i < ITERATIONS; i++)
        driver_iteration(word);
    std::uint64_t elapsed = now_ns(&clock) - start;

    // Four per iteration: each thread sleeps once and is woken once.
    std::int32_t switches = ITERATIONS << 2;
    printf("%i  thread context switches in %lluns (%.1fns/ctxsw)\n", switches,
           static_cast<unsigned long long>(elapsed), static_cast<double>(average_ns(elapsed, switches)));
    pthread_join(partner, nullptr);
    return 0;
}
