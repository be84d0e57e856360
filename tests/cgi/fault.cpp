// Fault injection for the tests of the installed CGI programs, loaded with
// LD_PRELOAD. CGI_FAULT picks one case:
//   flock           every flock fails with ENOLCK
//   sync_renamed    an fsync of a directory after a rename fails with EIO
// Everything else goes on to the C library. LD_PRELOAD is taken out of the
// environment at load, so the shell and the commands it runs load nothing.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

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
