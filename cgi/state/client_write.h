// Writing to a client that may stop reading: every wait bounded by a deadline.
#pragma once

#include <cstddef>
#include <ctime>

// CLOCK_MONOTONIC's time MS milliseconds from now.
timespec after_ms(long ms);

// Waits until standard output has room, by DEADLINE. False when it had
// none by then or its reader has gone.
bool room_by(const timespec &deadline);

// Hands the SIZE bytes at DATA to the client on standard output by
// DEADLINE. False when the client went or did not take them in time.
bool write_by(const char *data, size_t size, const timespec &deadline);
