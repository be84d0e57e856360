// uart: CGI program for the serial-port settings form.
//
// Run by the web server once per request, with the form in QUERY_STRING.
// Writes the reply to standard output, stores the seven settings as a
// 30-byte record at the start of /mnt/mtdblock0/uart.ini (other bytes of
// the file stay) and, for ports 1 to 10, copies that file to
// /mnt/mtdblock0/uart<port>.ini with cp.
//
// Exit status: 0 after the record was stored and copied, or when the query
// was not valid (nothing is stored then); 1 when the settings do not fit the
// record, the settings file cannot be opened or written, or the port copy
// failed.
#include "frame.h"
#include "record.h"
#include "shell.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr char QUERY_TEMPLATE[] =
    "ur_port=%ld&ur_baud=%ld&ur_data=%ld&ur_parity=%ld&ur_stop=%ld&ur_flow=%ld&ur_485=%ld";
static constexpr char ECHO_TEXT[] =
    "<P>The UART Port is %ld, Baudrate is %ld, Data is %ld, Parity is %ld, "
    "Stop is %ld, Flow Control is %ld\n";

// Copies the settings file to the port copy of PORT; other ports have none.
// False when cp failed: the copy may then be cut short or empty.
static bool copy_to_port(std::int32_t port)
{
    if (port < 1 || port > 10)
        return true;
    char copy[32];
    snprintf(copy, sizeof copy, "/mnt/mtdblock0/uart%d.ini", static_cast<int>(port));
    // cp would put the file inside a directory of that name and succeed,
    // leaving no port copy and a stray file.
    struct stat st;
    if (stat(copy, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        perror("SPI");
        return false;
    }
    char cmd[64];
    snprintf(cmd, sizeof cmd, "cp /mnt/mtdblock0/uart.ini %s", copy);
    return run_shell_command(cmd);  // cp says why on standard error
}

[[noreturn]] static void fail(const char *text)
{
    puts(text);
    perror("SPI");
    exit(1);
}

int main()
{
    std::int32_t v[UART_RECORD_FIELDS];
    // A record from fields the query did not give would overwrite settings
    // that other software reads: an invalid request stores nothing.
    if (!run_request_frame("Content-Type: text/plain\n", QUERY_TEMPLATE,
                           UART_RECORD_FIELDS, ECHO_TEXT, v))
        return 0;

    char record[UART_RECORD_SIZE];
    if (!format_uart_record(v, record)) {
        puts("\n\n Settings too long for the 30-byte record, "
             "/mnt/mtdblock0/uart.ini not changed!!");
        return 1;
    }

    int fd = open("/mnt/mtdblock0/uart.ini", O_RDWR | O_CREAT, 0644);
    if (fd == -1)
        fail("\n\n Open /mnt/mtdblock0/uart.ini failed!!");
    puts("Open /mnt/mtdblock0/uart.ini ok!");

    // Held until the copy is made, so that a request running at the same
    // time cannot put its record into this request's port copy. Should the
    // lock not be had, the request still goes on, unserialised.
    flock(fd, LOCK_EX);
    ssize_t n = write(fd, record, sizeof record);
    if (n != static_cast<ssize_t>(sizeof record)) {
        if (n >= 0)
            errno = EIO;  // a short write sets no errno of its own
        fail("\n\n Write /mnt/mtdblock0/uart.ini failed!!");
    }
    bool copied = copy_to_port(v[0]);
    close(fd);
    if (!copied) {
        printf("\n\n Copy to /mnt/mtdblock0/uart%d.ini failed!!\n", static_cast<int>(v[0]));
        return 1;
    }
    return 0;
}
