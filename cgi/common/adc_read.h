// Sampling one channel value file of ADC device 0: the last step of adc and
// dutyprobe, and each channel of state's object.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Parses the N bytes that one read of a value file delivered (0 to 4, or
// -1 for a failed read, which counts as none) by the rules of atoi: white
// space, one optional sign, decimal digits up to the first other byte.
std::int32_t parse_adc_value(const char *buf, ssize_t n);

enum class AdcRead { ok, open_failed, read_failed };

// Opens the value file PATH (relative to the folder DIR, or AT_FDCWD) with
// FLAGS, reads at most 4 bytes and parses them into VALUE. On a failed open
// or read, errno says why.
AdcRead read_adc_value(int dir, const char *path, int flags, std::int32_t *value);

// Reads the value file that FD holds open from its start, as read_adc_value
// reads a file it opened: sysfs samples the channel again for each read at
// offset 0, so a file kept open serves every sampling. False, with errno,
// when the read fails.
bool pread_adc_value(int fd, std::int32_t *value);

// Opens PATH read-write, reads at most 4 bytes and writes "Open ADC device
// ok!" and the result line. When the open or the read fails, writes the
// failure line and "ADC: <reason>" on standard error instead of the result,
// and returns false: the request has failed. A short read is a reading.
bool report_adc_channel(const char *path);
