// uart: CGI program for the serial-port settings form.
//
// Run by the web server once per request, with the form in QUERY_STRING.
// Writes the reply to standard output, stores the seven settings as a
// 30-byte record at the start of /mnt/mtdblock0/uart.ini (other bytes of
// the file stay) and, for ports 1 to 10, copies that file to
// /mnt/mtdblock0/uart<port>.ini with cp. Everything it stores is on the
// flash before the reply ends, and a power cut at any moment leaves each
// file with the old record or the new one.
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
#include <unistd.h>

static constexpr char QUERY_TEMPLATE[] =
    "ur_port=%ld&ur_baud=%ld&ur_data=%ld&ur_parity=%ld&ur_stop=%ld&ur_flow=%ld&ur_485=%ld";
static constexpr char ECHO_TEXT[] =
    "<P>The UART Port is %ld, Baudrate is %ld, Data is %ld, Parity is %ld, "
    "Stop is %ld, Flow Control is %ld\n";

// Makes what was written to PATH, or the names in the directory PATH,
// outlast a power cut.
static bool sync_to_flash(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd == -1)
        return false;
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Copies the settings file to the port copy of PORT; other ports have none.
// cp writes a temporary file beside the port copy, which is synced and then
// renamed over it: cp truncates the file it writes, so a cut while it ran
// would leave the port copy empty or short. False when the copy could not
// be made; the port copy is then as it was, and no temporary file stays.
static bool copy_to_port(std::int32_t port)
{
    if (port < 1 || port > 10)
        return true;
    char copy[32];
    char temp[40];
    char cmd[80];
    snprintf(copy, sizeof copy, "/mnt/mtdblock0/uart%d.ini", static_cast<int>(port));
    snprintf(temp, sizeof temp, "%s.tmp", copy);
    // A file left by a cut goes; cp would put the file inside a directory.
    if (unlink(temp) == -1 && errno != ENOENT) {
        perror("SPI");
        return false;
    }
    snprintf(cmd, sizeof cmd, "cp /mnt/mtdblock0/uart.ini %s", temp);
    if (!run_shell_command(cmd)) {  // cp says why on standard error
        unlink(temp);
        return false;
    }
    // rename refuses a directory in the port copy's place.
    if (!sync_to_flash(temp) || rename(temp, copy) == -1 || !sync_to_flash("/mnt/mtdblock0")) {
        perror("SPI");
        unlink(temp);
        return false;
    }
    return true;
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
    // time cannot put its record into this request's port copy, nor write
    // the same temporary file. Should the lock not be had, the request
    // still goes on, unserialised.
    flock(fd, LOCK_EX);
    ssize_t n = write(fd, record, sizeof record);
    if (n != static_cast<ssize_t>(sizeof record)) {
        if (n >= 0)
            errno = EIO;  // a short write sets no errno of its own
        fail("\n\n Write /mnt/mtdblock0/uart.ini failed!!");
    }
    // On the flash before the reply can say ok; a file that the open
    // created needs its name synced as well.
    if (fsync(fd) == -1 || !sync_to_flash("/mnt/mtdblock0"))
        fail("\n\n Write /mnt/mtdblock0/uart.ini failed!!");
    bool copied = copy_to_port(v[0]);
    close(fd);
    if (!copied) {
        printf("\n\n Copy to /mnt/mtdblock0/uart%d.ini failed!!\n", static_cast<int>(v[0]));
        return 1;
    }
    return 0;
}
