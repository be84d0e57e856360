// Fuzzes format_uart_record: seven int32 settings (28 input bytes) give
// exactly snprintf's text padded with zero bytes to 30, or are refused with
// the record left all zero when the text needs more than 29 characters.
// The record is a heap block of exactly 30 bytes, so ASan sees any write
// beyond it. A stored record parses back to the same seven numbers, as
// state reads it; a refused one is no record.
#include "record.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::int32_t v[UART_RECORD_FIELDS] = {};
    std::memcpy(v, data, size < sizeof v ? size : sizeof v);

    char text[128];
    int len = std::snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d,%d", v[0], v[1], v[2], v[3],
                            v[4], v[5], v[6]);
    char want[UART_RECORD_SIZE] = {};
    bool fits = len < UART_RECORD_SIZE;
    if (fits)
        std::memcpy(want, text, len);

    char *record = static_cast<char *>(std::malloc(UART_RECORD_SIZE));
    std::memset(record, 'X', UART_RECORD_SIZE);
    bool stored = format_uart_record(v, record);
    if (stored != fits || std::memcmp(record, want, UART_RECORD_SIZE) != 0) {
        std::fprintf(stderr, "\"%s\" (%d characters): %s, record \"%.30s\"\n", text, len,
                     stored ? "stored" : "refused", record);
        std::abort();
    }
    std::int32_t back[UART_RECORD_FIELDS];
    const char *damage = parse_uart_record(record, UART_RECORD_SIZE, back);
    if (stored != (damage == nullptr) || (stored && std::memcmp(back, v, sizeof v) != 0)) {
        std::fprintf(stderr, "\"%s\" read back: %s\n", text, damage ? damage : "other numbers");
        std::abort();
    }
    std::free(record);
    return 0;
}
