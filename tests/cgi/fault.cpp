// Fault injection for the tests of the installed CGI programs, loaded with
// LD_PRELOAD. CGI_FAULT picks one case:
//   flock           every flock fails with ENOLCK
//   sync_renamed    an fsync of a directory after a rename fails with EIO
//   read_value      a read of an ADC value file fails with EBUSY, as the
//                   kernel's IIO drivers answer while a buffered capture runs
// Everything else goes on to the C library. LD_PRELOAD is taken out of the
// environment at load, so the shell and the commands it runs load nothing.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr char VALUE_FILES[] = "/sys/bus/iio/devices/iio:device0/in_voltage";

static bool renamed;

static bool fault_is(const char *name)
{
    const char *f = getenv("CGI_FAULT");
    return f && strcmp(f, name) == 0;
}

template <typename F> static F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) static void keep_to_this_process()
{
    unsetenv("LD_PRELOAD");
}

extern "C" int flock(int fd, int op)
{
    if (fault_is("flock")) {
        errno = ENOLCK;
        return -1;
    }
    return next<int (*)(int, int)>("flock")(fd, op);
}

extern "C" int rename(const char *from, const char *to)
{
    int r = next<int (*)(const char *, const char *)>("rename")(from, to);
    if (r == 0)
        renamed = true;
    return r;
}

extern "C" int fsync(int fd)
{
    struct stat st;
    if (renamed && fault_is("sync_renamed") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int)>("fsync")(fd);
}

// Whether FD is open on one of the ADC value files, as the process sees it.
static bool is_value_file(int fd)
{
    char link[32];
    char path[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return false;
    path[n] = '\0';
    return strncmp(path, VALUE_FILES, sizeof VALUE_FILES - 1) == 0;
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    if (fault_is("read_value") && is_value_file(fd)) {
        errno = EBUSY;
        return -1;
    }
    return next<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, count);
}
