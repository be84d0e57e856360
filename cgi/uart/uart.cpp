// uart: CGI program for the serial-port settings form.
//
// Run by the web server once per request, with the form in QUERY_STRING.
// Writes the reply to standard output, stores the seven settings as a
// 30-byte record at the start of /mnt/mtdblock0/uart.ini (other bytes of
// the file stay) and, for ports 1 to 10, copies that file to
// /mnt/mtdblock0/uart<port>.ini with cp. Requests are serialised by a lock
// on the flash directory. Everything it stores is on the flash before the
// reply ends, and a power cut at any moment leaves each file with the old
// record or the new one (or, on an erased flash, no uart.ini at all).
//
// Exit status: 0 after the record was stored and copied, or when the query
// was not valid (nothing is stored then); 1 when the settings do not fit the
// record, the lock cannot be taken, the settings file cannot be opened or
// written, or the port copy failed or was not synced.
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
static constexpr char FLASH_DIR[] = "/mnt/mtdblock0";
static constexpr char SETTINGS_FILE[] = "/mnt/mtdblock0/uart.ini";
static constexpr char SETTINGS_TEMP[] = "/mnt/mtdblock0/uart.ini.tmp";

enum class CopyResult { done, failed, not_synced };

// Makes what was written to PATH outlast a power cut.
static bool sync_to_flash(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd == -1)
        return false;
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

[[noreturn]] static void fail(const char *text)
{
    puts(text);
    perror("SPI");
    exit(1);
}

// Writes the whole record at the start of FD; a short write is a failure
// with errno EIO, since it sets none of its own.
static bool write_record(int fd, const char *record)
{
    ssize_t n = write(fd, record, UART_RECORD_SIZE);
    if (n == UART_RECORD_SIZE)
        return true;
    if (n >= 0)
        errno = EIO;
    return false;
}

// Copies the settings file to the port copy of PORT; other ports have none.
// cp writes a temporary file beside the port copy, which is synced and then
// renamed over it: cp truncates the file it writes, so a cut while it ran
// would leave the port copy empty or short. On failure the port copy is as
// it was and no temporary file stays; not_synced means the port copy holds
// the new record already, but its name may not outlast a power cut. DIR is
// the flash folder, open.
static CopyResult copy_to_port(std::int32_t port, int dir)
{
    if (port < 1 || port > 10)
        return CopyResult::done;
    char copy[32];
    char temp[40];
    char cmd[80];
    snprintf(copy, sizeof copy, "/mnt/mtdblock0/uart%d.ini", static_cast<int>(port));
    snprintf(temp, sizeof temp, "%s.tmp", copy);
    // A file left by a cut goes; cp would put the file inside a directory.
    if (unlink(temp) == -1 && errno != ENOENT) {
        perror("SPI");
        return CopyResult::failed;
    }
    snprintf(cmd, sizeof cmd, "cp %s %s", SETTINGS_FILE, temp);
    if (!run_shell_command(cmd)) {  // cp says why on standard error
        unlink(temp);
        return CopyResult::failed;
    }
    // rename refuses a directory in the port copy's place.
    if (!sync_to_flash(temp) || rename(temp, copy) == -1) {
        perror("SPI");
        unlink(temp);
        return CopyResult::failed;
    }
    if (fsync(dir) == -1) {
        perror("SPI");
        return CopyResult::not_synced;
    }
    return CopyResult::done;
}

// A first settings file is written and synced under a temporary name and
// then renamed into place, so that a cut or a kill leaves no settings file
// rather than an empty one. Opens the temporary file, replacing one that a
// cut left.
static int open_new_settings_file()
{
    if (unlink(SETTINGS_TEMP) == -1 && errno != ENOENT)
        return -1;
    return open(SETTINGS_TEMP, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// Renames the new settings file into place when it was STORED; otherwise,
// or when the rename fails, removes it. Whether it is in place; errno says
// why not.
static bool place_new_settings_file(bool stored)
{
    if (stored && rename(SETTINGS_TEMP, SETTINGS_FILE) == 0)
        return true;
    int saved = errno;
    unlink(SETTINGS_TEMP);
    errno = saved;
    return false;
}

int main()
{
    std::int32_t v[UART_RECORD_FIELDS];
    // A record from fields the query did not give would overwrite settings
    // that other software reads: an invalid request stores nothing.
    if (!run_request_frame("Content-Type: text/plain\n", QUERY_TEMPLATE, UART_RECORD_FIELDS, v))
        return 0;
    printf("<P>The UART Port is %d, Baudrate is %d, Data is %d, Parity is %d, Stop is %d, "
           "Flow Control is %d\n",
           static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
           static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]));

    char record[UART_RECORD_SIZE];
    if (!format_uart_record(v, record)) {
        puts("\n\n Settings too long for the 30-byte record, "
             "/mnt/mtdblock0/uart.ini not changed!!");
        return 1;
    }

    // The lock is on the directory, which is there before the settings file
    // is and is never replaced: so two first requests on an erased flash are
    // serialised too. Held until the copy is made, so that a request running
    // at the same time cannot put its record into this request's port copy,
    // nor write the same temporary file. Without it nothing is written.
    int dir = open(FLASH_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == -1)
        fail("\n\n Open /mnt/mtdblock0/uart.ini failed!!");
    if (flock(dir, LOCK_EX) == -1)
        fail("\n\n Lock /mnt/mtdblock0 failed!!");

    int fd = open(SETTINGS_FILE, O_RDWR);
    bool created = fd == -1 && errno == ENOENT;
    if (created)
        fd = open_new_settings_file();
    if (fd == -1)
        fail("\n\n Open /mnt/mtdblock0/uart.ini failed!!");
    puts("Open /mnt/mtdblock0/uart.ini ok!");
    bool stored = write_record(fd, record) && fsync(fd) == 0;
    close(fd);
    if (created)
        stored = place_new_settings_file(stored);
    // On the flash before the reply can say ok; a created file needs its
    // name synced as well.
    if (!stored || fsync(dir) == -1)
        fail("\n\n Write /mnt/mtdblock0/uart.ini failed!!");

    CopyResult copied = copy_to_port(v[0], dir);
    close(dir);
    if (copied == CopyResult::failed) {
        printf("\n\n Copy to /mnt/mtdblock0/uart%d.ini failed!!\n", static_cast<int>(v[0]));
        return 1;
    }
    if (copied == CopyResult::not_synced) {
        printf("\n\n Sync /mnt/mtdblock0/uart%d.ini failed!!\n", static_cast<int>(v[0]));
        return 1;
    }
    return 0;
}
