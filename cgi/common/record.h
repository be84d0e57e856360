// The settings record that uart stores at the start of /mnt/mtdblock0/uart.ini
// and that the board's serial-port software reads back: shared with state,
// which shows the pages what is stored.
#pragma once

#include "board.h"

#include <cstdint>

// UART_RECORD_SIZE (board.h, from board.json): the record's size in bytes.
constexpr int UART_RECORD_FIELDS = 7;

// Ports with a copy of the settings file of their own, uart1.ini to
// uart10.ini, beside it in the flash folder.
constexpr int FIRST_COPY_PORT = 1;
constexpr int LAST_COPY_PORT = 10;

// Formats the seven settings as "%d,%d,%d,%d,%d,%d,%d" into RECORD, zero
// bytes after the text up to its 30th byte. Refuses, leaving RECORD all
// zero, when the text needs more than 29 characters: a record cut short
// would be read back as other settings.
bool format_uart_record(const std::int32_t *values, char *record);
