// The 30-byte settings record of uart.
#include "record.h"

#include <cstdio>
#include <cstring>

bool format_uart_record(const std::int32_t *values, char *record)
{
    memset(record, 0, UART_RECORD_SIZE);
    int n = snprintf(record, UART_RECORD_SIZE, "%d,%d,%d,%d,%d,%d,%d",
                     static_cast<int>(values[0]), static_cast<int>(values[1]),
                     static_cast<int>(values[2]), static_cast<int>(values[3]),
                     static_cast<int>(values[4]), static_cast<int>(values[5]),
                     static_cast<int>(values[6]));
    if (n < 0 || n >= UART_RECORD_SIZE) {
        memset(record, 0, UART_RECORD_SIZE);
        return false;
    }
    return true;
}
