// Reporting a failure in the reply and on standard error: the one way every
// program does it, so that each failure line looks alike and no output
// call can change the errno that is reported.
#pragma once

// Writes the failure line of the reply, two line feeds, a space and the
// text of FORMAT, ending in a line feed. With a TAG, then writes perror's
// line "TAG: <reason>" for the errno that the failure left; without one the
// failing command has already said why.
void report_failure(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
