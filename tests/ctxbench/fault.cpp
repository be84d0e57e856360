// Fault injection for the tests of the installed ctxbench, loaded with
// LD_PRELOAD. CTXBENCH_FAULT picks one case:
//   affinity=N      the Nth pthread_setaffinity_np fails with EINVAL
//                   (1: the driver's, 2: the partner's)
//   create          pthread_create fails with EAGAIN
//   malloc          a request of 4 bytes fails
//   clock=N         the Nth CLOCK_REALTIME reading fails with EINVAL
//   clock_ns=A,B    the first two CLOCK_REALTIME readings are A and B ns
// Everything else goes on to the C library.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

static const char *fault()
{
    const char *f = getenv("CTXBENCH_FAULT");
    return f ? f : "";
}

// The number after "name=" when the case is that one, else 0.
static long fault_number(const char *name)
{
    size_t n = strlen(name);
    const char *f = fault();
    if (strncmp(f, name, n) != 0 || f[n] != '=')
        return 0;
    return strtol(f + n + 1, nullptr, 10);
}

template <typename F> static F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" int pthread_setaffinity_np(pthread_t thread, size_t size, const cpu_set_t *set)
{
    static std::atomic<long> calls;
    if (++calls == fault_number("affinity"))
        return EINVAL;
    using fn = int (*)(pthread_t, size_t, const cpu_set_t *);
    return next<fn>("pthread_setaffinity_np")(thread, size, set);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    if (strcmp(fault(), "create") == 0)
        return EAGAIN;
    using fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    return next<fn>("pthread_create")(thread, attr, start, arg);
}

extern "C" void *malloc(size_t size)
{
    if (size == 4 && strcmp(fault(), "malloc") == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    using fn = void *(*)(size_t);
    static std::atomic<fn> real;
    if (real == nullptr)
        real = next<fn>("malloc");
    return real.load()(size);
}

extern "C" int clock_gettime(clockid_t id, timespec *ts)
{
    using fn = int (*)(clockid_t, timespec *);
    if (id != CLOCK_REALTIME)
        return next<fn>("clock_gettime")(id, ts);

    static std::atomic<long> readings;
    long reading = ++readings;
    if (reading == fault_number("clock")) {
        errno = EINVAL;
        return -1;
    }
    const char *f = fault();
    if (strncmp(f, "clock_ns=", 9) == 0 && reading <= 2) {
        char *end;
        std::uint64_t ns = strtoull(f + 9, &end, 10);
        if (reading == 2)
            ns = strtoull(end + 1, nullptr, 10);
        ts->tv_sec = static_cast<time_t>(ns / 1000000000);
        ts->tv_nsec = static_cast<long>(ns % 1000000000);
        return 0;
    }
    return next<fn>("clock_gettime")(id, ts);
}
