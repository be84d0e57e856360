// Reading a number that the kernel keeps in a sysfs file: shared by
// dutyprobe (a PWM output's period) and state (each PWM output's values).
#pragma once

// Reads the file PATH (relative to the folder DIR, or AT_FDCWD), opened
// with FLAGS: the decimal digits the kernel writes, then a line feed or
// nothing. Null when it held such a number, in VALUE; else why not, as a
// text for the reply (strerror's for a failed open or read, "not a number"
// for any other content or a number beyond 64 bits).
const char *read_sysfs_number(int dir, const char *path, int flags, unsigned long long *value);

// The same for the file that FD holds open, read from its start: sysfs
// shows the value anew for each read at offset 0, so a file kept open
// serves every reading.
const char *pread_sysfs_number(int fd, unsigned long long *value);
