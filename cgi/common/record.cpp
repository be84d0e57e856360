// The 30-byte settings record of uart.
#include "record.h"
#include "frame.h"

#include <cstdio>
#include <cstring>

bool format_uart_record(const std::int32_t *values, char *record)
{
    // snprintf writes only the text and one zero byte; parse_uart_record compares all 30, so the
    // rest must be zero too.
    memset(record, 0, UART_RECORD_SIZE);
    int n = snprintf(record, UART_RECORD_SIZE, "%d,%d,%d,%d,%d,%d,%d",
                     static_cast<int>(values[0]), static_cast<int>(values[1]),
                     static_cast<int>(values[2]), static_cast<int>(values[3]),
                     static_cast<int>(values[4]), static_cast<int>(values[5]),
                     static_cast<int>(values[6]));
    // n is the length the whole text needs: 29 still fits with its zero byte, 30 would lose its
    // last character.
    if (n < 0 || n >= UART_RECORD_SIZE) {
        memset(record, 0, UART_RECORD_SIZE);
        return false;
    }
    return true;
}

const char *parse_uart_record(const char *record, ssize_t n, std::int32_t *values)
{
    if (n < UART_RECORD_SIZE)
        return "shorter than the 30-byte record";
    char text[UART_RECORD_SIZE + 1];
    memcpy(text, record, UART_RECORD_SIZE);
    // A record may fill all 30 bytes without a zero byte, and scan_numbers stops only at one.
    text[UART_RECORD_SIZE] = '\0';
    // scan_numbers reads numbers by sscanf's rules, as the board's
    // serial software reads the record.
    if (scan_numbers(text, "%ld,%ld,%ld,%ld,%ld,%ld,%ld", values) != UART_RECORD_FIELDS)
        return "not seven numbers separated by commas";
    char stored[UART_RECORD_SIZE];
    // Catches what the scan lets through: "03,115200,8,0,1,0,0" reads as 3 but formats as "3,...",
    // and bytes after the seventh number are never scanned.
    if (!format_uart_record(values, stored) || memcmp(stored, record, UART_RECORD_SIZE) != 0)
        return "not the bytes that uart stores for its seven numbers";
    return nullptr;
}
