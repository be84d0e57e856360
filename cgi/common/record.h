// The settings record that uart stores at the start of /mnt/mtdblock0/uart.ini
// and that the board's serial-port software reads back: shared with state,
// which shows the pages what is stored.
#pragma once

#include "board.h"

#include <cstdint>
#include <sys/types.h>

// UART_RECORD_SIZE (board.h, from board.json): the record's size in bytes.
// The replies of uart and state say "30-byte record" in words, which stay
// as they are: a record of another size must change those texts with it.
static_assert(UART_RECORD_SIZE == 30, "uart's and state's replies name a 30-byte record");
constexpr int UART_RECORD_FIELDS = 7;

// Formats the seven settings as "%d,%d,%d,%d,%d,%d,%d" into RECORD, zero
// bytes after the text up to its 30th byte. Refuses, leaving RECORD all
// zero, when the text needs more than 29 characters: a record cut short
// would be read back as other settings.
bool format_uart_record(const std::int32_t *values, char *record);

// Why the N bytes of RECORD are not a record as uart stores it, or null
// when they are; the numbers in VALUES. The numbers are read as the
// board's serial software reads them (sscanf's rules), and the record must
// be the very bytes that format_uart_record makes of them.
const char *parse_uart_record(const char *record, ssize_t n, std::int32_t *values);
