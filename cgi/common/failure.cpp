// Reporting a failure: shared by every program.
#include "failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

void report_failure(const char *tag, const char *format, ...)
{
    // Saved first: a full buffer makes the reply's printf write, and a
    // failed write would replace the reason for the failure.
    int saved = errno;
    fputs("\n\n ", stdout);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    if (tag) {
        errno = saved;
        perror(tag);
    }
}
