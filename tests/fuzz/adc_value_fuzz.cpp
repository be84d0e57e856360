// Fuzzes parse_adc_value: the 0 to 4 bytes that one read of a channel value
// file delivers must give what atoi gives for the same bytes terminated.
// Longer inputs are cut to 4 bytes, as the read would cut them.
#include "adc_read.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::size_t n = size < 4 ? size : 4;

    // The delivered bytes alone, with nothing after them: ASan catches a
    // parse that reads on.
    char *buf = static_cast<char *>(std::malloc(n ? n : 1));
    std::memcpy(buf, data, n);
    char text[5] = {};
    std::memcpy(text, data, n);

    int want = std::atoi(text);
    int got = parse_adc_value(buf, static_cast<ssize_t>(n));
    if (got != want) {
        std::fprintf(stderr, "%zu bytes \"%s\": parsed %d, atoi %d\n", n, text, got, want);
        std::abort();
    }
    // A failed read delivers nothing.
    if (n == 0 && parse_adc_value(buf, -1) != 0)
        std::abort();
    std::free(buf);
    return 0;
}
