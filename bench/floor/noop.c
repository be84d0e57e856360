/* noop: a CGI program that does no work and replies at once. bench/board-load
 * puts it on the emulated board beside the programs, built with the same
 * toolchain and flags, as the floor of a CGI request: the web server's fork
 * and exec and the C library's start-up, nothing of a program's own. */
#include <unistd.h>

static const char REPLY[] = "Content-Type: text/plain\n\nok\n";

int main(void)
{
    return write(1, REPLY, sizeof REPLY - 1) == sizeof REPLY - 1 ? 0 : 1;
}
