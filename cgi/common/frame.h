// The request frame that uart, adc and dutyprobe each run first: header,
// query line, the query's numbers read or an error message. Each program then prints
// its own echo line, so that the compiler checks its format.
#pragma once

#include <cstdint>

// The most fields any program's query template has (uart's seven).
constexpr int FRAME_MAX_FIELDS = 7;

// Reads the numbers of TEXT (a query, or a stored settings record) by the
// template TMPL, from TEXT's first character: for a query, "key=%ld"
// fields joined by "&"; for a record, "%ld" joined by ",". By the rules of
// sscanf: literal characters must be
// equal; a "%ld" skips white space, takes one optional sign and decimal
// digits. Each number read is stored in VALUES in template order, which must
// have room for every field of TMPL. A number outside the int32 range is not
// read. Returns the count of fields read (0 for an empty query, never -1).
int scan_numbers(const char *text, const char *tmpl, std::int32_t *values);

// Writes HEADER and the query line and matches QUERY_STRING against TMPL
// into VALUES; when not all N_FIELDS were read, writes one of the two error
// messages, which end without a line feed. Fields not read hold 0. With
// ESCAPE_MARKUP, "<" and ">" of the query line are written as "&lt;" and
// "&gt;", for replies declared as HTML. Returns whether all N_FIELDS were
// read; the caller then writes its echo line.
bool run_request_frame(const char *header, const char *tmpl, int n_fields,
                       std::int32_t *values, bool escape_markup = false);
