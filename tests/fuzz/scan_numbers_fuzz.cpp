// Fuzzes scan_numbers against the C library's sscanf on the same query and
// template. The first byte picks one of the three programs' templates; the
// rest, up to a zero byte, is the query.
//
// sscanf reads a number beyond int32 (its %ld is 64 bits here), where
// scan_numbers refuses it; so the two agree on every field up to the first
// such number, and scan_numbers's count stops right there.
#include "frame.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr struct {
    const char *tmpl;
    int fields;
} TEMPLATES[] = {
    {"ur_port=%ld&ur_baud=%ld&ur_data=%ld&ur_parity=%ld&ur_stop=%ld&ur_flow=%ld&ur_485=%ld", 7},
    {"period=%ld&duty=%ld&channel=%ld", 3},
    {"pwm_ch=%ld&period=%ld&duty=%ld&adc_ch=%ld", 4},
};

// Never a value that an int32 field can be given by a query of few bytes.
constexpr std::int32_t UNTOUCHED = -1234567891;

static bool fits_int32(long v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto &t = TEMPLATES[data[0] % 3];

    // Exactly the query's bytes and its terminator, so that ASan sees any
    // read past the end.
    char *query = static_cast<char *>(std::malloc(size));
    std::memcpy(query, data + 1, size - 1);
    query[size - 1] = '\0';

    long want[FRAME_MAX_FIELDS] = {};
    int read = std::sscanf(query, t.tmpl, &want[0], &want[1], &want[2], &want[3], &want[4],
                           &want[5], &want[6]);
    if (read < 0)  // input ended before the first number
        read = 0;
    int expect = read;
    for (int i = 0; i < read; i++) {
        if (!fits_int32(want[i])) {
            expect = i;
            break;
        }
    }

    auto *got = static_cast<std::int32_t *>(std::malloc(t.fields * sizeof(std::int32_t)));
    for (int i = 0; i < t.fields; i++)
        got[i] = UNTOUCHED;
    int count = scan_numbers(query, t.tmpl, got);

    if (count != expect) {
        std::fprintf(stderr, "query \"%s\": scan_numbers read %d fields, sscanf %d (%d within int32)\n",
                     query, count, read, expect);
        std::abort();
    }
    for (int i = 0; i < t.fields; i++) {
        long v = i < count ? want[i] : UNTOUCHED;
        if (got[i] != v) {
            std::fprintf(stderr, "query \"%s\": field %d is %ld, expected %ld\n", query, i,
                         static_cast<long>(got[i]), v);
            std::abort();
        }
    }
    std::free(got);
    std::free(query);
    return 0;
}
