// Unit tests of ctxbench's handshake. The test binary is linked with
// --wrap=syscall and --wrap=pthread_setaffinity_np, so every futex call and
// every pinning of the handshake passes through the recorders below.

#include "handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

// Which side a call came from: the driver thread of a test marks itself.
static thread_local bool is_driver;
enum { DRIVER, PARTNER };
static int side() { return is_driver ? DRIVER : PARTNER; }

struct futex_call {
    long op, val, timeout, addr2, val3;
};
static std::atomic<int> completed_waits[2], wakes_that_woke[2];
static thread_local futex_call last_wait, last_wake;

static std::atomic<int> pin_calls, pin_error;
static thread_local size_t pin_size;
static thread_local cpu_set_t pin_set;

extern "C" long __real_syscall(long number, ...);
extern "C" long __wrap_syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    long r = __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == SYS_futex) {
        futex_call call{a[1], a[2], a[3], a[4], a[5]};
        if (a[1] == FUTEX_WAIT) {
            last_wait = call;
            completed_waits[side()] += r == 0;
        } else {
            last_wake = call;
            wakes_that_woke[side()] += r == 1;
        }
    }
    return r;
}

extern "C" int __real_pthread_setaffinity_np(pthread_t, size_t, const cpu_set_t *);
extern "C" int __wrap_pthread_setaffinity_np(pthread_t thread, size_t size, const cpu_set_t *set)
{
    pin_calls++;
    pin_size = size;
    memcpy(&pin_set, set, sizeof pin_set);
    if (pin_error != 0)
        return pin_error;
    return __real_pthread_setaffinity_np(thread, size, set);
}

static void reset_recorders()
{
    for (int s : {DRIVER, PARTNER})
        completed_waits[s] = wakes_that_woke[s] = 0;
    last_wait = last_wake = {};
    pin_calls = pin_error = 0;
}

// Runs fn with standard output going to a file and returns what it wrote.
template <typename F> static std::string stdout_of(F fn)
{
    fflush(stdout);
    int saved = dup(1);
    FILE *tmp = tmpfile();
    dup2(fileno(tmp), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    for (int c; (c = fgetc(tmp)) != EOF;)
        out += static_cast<char>(c);
    fclose(tmp);
    return out;
}

// Joins within a bound, so that a broken handshake fails instead of hanging.
static bool joined_within(pthread_t thread, int seconds)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

TEST(PinToCpu0, RestrictsTheCallingThreadToCpu0WithA128ByteSet)
{
    reset_recorders();
    EXPECT_EQ(0, pin_to_cpu0());
    EXPECT_EQ(1, pin_calls);
    EXPECT_EQ(128u, pin_size);
    EXPECT_EQ(1, CPU_COUNT(&pin_set));
    EXPECT_TRUE(CPU_ISSET(0, &pin_set));

    cpu_set_t now;
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof now, &now));
    EXPECT_EQ(1, CPU_COUNT(&now));
    EXPECT_TRUE(CPU_ISSET(0, &now));
}

TEST(PinToCpu0, FailureReturnsTheErrorAndWritesItsText)
{
    const struct {
        int err;
        const char *out;
    } cases[] = {
        {EINVAL, "Set CPU affinity failue, ERROR:Invalid argument\n"},
        {EPERM, "Set CPU affinity failue, ERROR:Operation not permitted\n"},
        {ESRCH, "Set CPU affinity failue, ERROR:No such process\n"},
    };
    for (const auto &c : cases) {
        reset_recorders();
        pin_error = c.err;
        int ret = -1;
        EXPECT_EQ(c.out, stdout_of([&] { ret = pin_to_cpu0(); }));
        EXPECT_EQ(c.err, ret);
    }
}

TEST(Futex, PlainOperationsWithTheLastArgument42)
{
    reset_recorders();
    futex_word word{PARTNER_VALUE};
    // Neither call can block: the word differs from the expected value, and
    // nobody sleeps on it.
    EXPECT_EQ(-1, futex_wait(&word, DRIVER_VALUE));
    EXPECT_EQ(0, futex_wake(&word));

    EXPECT_EQ(FUTEX_WAIT, last_wait.op);
    EXPECT_EQ(DRIVER_VALUE, last_wait.val);
    EXPECT_EQ(FUTEX_WAKE, last_wake.op);
    EXPECT_EQ(1, last_wake.val);
    for (const futex_call &c : {last_wait, last_wake}) {
        EXPECT_EQ(0, c.timeout);
        EXPECT_EQ(0, c.addr2);
        EXPECT_EQ(42, c.val3);
    }
}

TEST(PartnerMain, NullArgumentWritesItsMessageAndDoesNotPin)
{
    reset_recorders();
    void *ret = &ret;
    EXPECT_EQ("ftx is null.\n", stdout_of([&] { ret = partner_main(nullptr); }));
    EXPECT_EQ(nullptr, ret);
    EXPECT_EQ(0, pin_calls);
}

// The driver's side as main runs it, in a thread of its own so that a broken
// handshake fails the test instead of hanging it.
static void *driver_main(void *arg)
{
    auto *word = static_cast<futex_word *>(arg);
    is_driver = true;
    pin_to_cpu0();
    word->store(DRIVER_VALUE);
    for (int i = 0; i < ITERATIONS; i++)
        driver_iteration(word);
    return nullptr;
}

// The whole handshake, whatever the allocation left in the word before the
// driver's first store: the partner keeps retrying until the word holds 10.
TEST(Handshake, FiveHundredHandOversEachWay)
{
    const std::int32_t leftovers[] = {0, PARTNER_VALUE, 12345, -1};
    for (std::int32_t leftover : leftovers) {
        SCOPED_TRACE(leftover);
        reset_recorders();
        // Left allocated if the handshake hangs: the threads still use it.
        auto *word = new futex_word{leftover};
        pthread_t partner, driver;
        ASSERT_EQ(0, pthread_create(&partner, nullptr, partner_main, word));

        usleep(20000);
        EXPECT_EQ(0, completed_waits[PARTNER]) << "the partner went ahead before the word held 10";
        EXPECT_EQ(leftover, word->load());

        ASSERT_EQ(0, pthread_create(&driver, nullptr, driver_main, word));
        ASSERT_TRUE(joined_within(driver, 30)) << "the driver did not finish its iterations";
        ASSERT_TRUE(joined_within(partner, 30)) << "the partner did not finish its iterations";

        EXPECT_EQ(ITERATIONS, completed_waits[DRIVER]);
        EXPECT_EQ(ITERATIONS, completed_waits[PARTNER]);
        EXPECT_EQ(ITERATIONS, wakes_that_woke[DRIVER]);
        EXPECT_EQ(ITERATIONS, wakes_that_woke[PARTNER]);
        EXPECT_EQ(PARTNER_VALUE, word->load());
        EXPECT_EQ(2, pin_calls) << "each side pins itself once";
        delete word;
    }
}
