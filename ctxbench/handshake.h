// The futex ping-pong of ctxbench, beside main so that the tests can drive
// both sides of it.
#pragma once

#include <atomic>
#include <cstdint>

// Written by two threads while the kernel reads it: an atomic object, yet the
// threads only ever store to it (no read-modify-write, no lock).
using futex_word = std::atomic<std::int32_t>;

constexpr int ITERATIONS = 500;
constexpr std::int32_t DRIVER_VALUE = 10;  // the partner's turn
constexpr std::int32_t PARTNER_VALUE = 11; // the driver's turn

int pin_to_cpu0();
int futex_wait(futex_word *word, std::int32_t expected);
int futex_wake(futex_word *word);
void *partner_main(void *arg);
void driver_iteration(futex_word *word);
