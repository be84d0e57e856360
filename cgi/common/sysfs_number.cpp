// Reading a number that the kernel keeps in a sysfs file.
#include "sysfs_number.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Room for the longest 64-bit number, its line feed and one byte more,
// which shows that the file held more than that.
constexpr size_t NUMBER_READ_SIZE = 32;

// The number in the N bytes BUF that one read delivered, as
// read_sysfs_number takes it.
static const char *parse_number(const char *buf, ssize_t n, unsigned long long *value)
{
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

const char *read_sysfs_number(int dir, const char *path, int flags, unsigned long long *value)
{
    int fd = openat(dir, path, flags);
    if (fd == -1)
        return strerror(errno);
    char buf[NUMBER_READ_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    int saved = errno;
    close(fd);
    if (n == -1)
        return strerror(saved);
    return parse_number(buf, n, value);
}

const char *pread_sysfs_number(int fd, unsigned long long *value)
{
    char buf[NUMBER_READ_SIZE];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n == -1)
        return strerror(errno);
    return parse_number(buf, n, value);
}
