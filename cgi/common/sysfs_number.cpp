// Reading a number that the kernel keeps in a sysfs file.
#include "sysfs_number.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char *read_sysfs_number(int dir, const char *path, int flags, unsigned long long *value)
{
    int fd = openat(dir, path, flags);
    if (fd == -1)
        return strerror(errno);
    // Room for the longest 64-bit number, its line feed and one byte more,
    // which shows that the file held more than that.
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    int saved = errno;
    close(fd);
    if (n == -1)
        return strerror(saved);
    unsigned long long v = 0;
    ssize_t i = 0;
    for (; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) {
        unsigned digit = static_cast<unsigned>(buf[i] - '0');
        if (v > (ULLONG_MAX - digit) / 10)
            return "not a number";
        v = v * 10 + digit;
    }
    if (i == 0 || (i < n && !(buf[i] == '\n' && i + 1 == n)))
        return "not a number";
    *value = v;
    return nullptr;
}
