// uart: CGI program for the serial-port settings form.
//
// Run by the web server once per request, with the form in QUERY_STRING.
// It stores the seven settings as a record in /mnt/mtdblock0/uart.ini and,
// for ports 1 to 10, a copy of that file beside it, and replies in plain
// text. Replies, files, locks, power cuts and exit statuses: cgi/README.md,
// section "uart".
#include "board_paths.h"
#include "failure.h"
#include "fetch_site.h"
#include "frame.h"
#include "lock.h"
#include "record.h"
#include "shell.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

static constexpr char QUERY_TEMPLATE[] =
    "ur_port=%ld&ur_baud=%ld&ur_data=%ld&ur_parity=%ld&ur_stop=%ld&ur_flow=%ld&ur_485=%ld";
static constexpr BoardPath SETTINGS_TEMP_PATH = board_path(FLASH_DIR, "uart.ini.tmp");
static constexpr const char *SETTINGS_TEMP = SETTINGS_TEMP_PATH.text;

// The settings in the order that the query gives them and the record holds
// them.
enum Setting { PORT, BAUD, DATA, PARITY, STOP, FLOW, RS485 };
static_assert(RS485 + 1 == UART_RECORD_FIELDS);

// Room for the longest name in the flash folder, uart<port>.ini.tmp.
constexpr int PATH_SIZE = 48;

// The port copy of PORT, with SUFFIX ("" or ".tmp") after its name.
static void port_copy_path(char (&path)[PATH_SIZE], std::int32_t port, const char *suffix)
{
    snprintf(path, sizeof path, "%s/uart%d.ini%s", FLASH_DIR, static_cast<int>(port), suffix);
}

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

// Stores RECORD at the start of the settings file, creating the file when
// the flash has none; DIR is the flash folder, open. On the flash before
// the reply can say ok. False after the reply says what failed.
static bool store_record(int dir, const char *record)
{
    int fd = open(SETTINGS_FILE, O_RDWR);
    bool created = fd == -1 && errno == ENOENT;
    if (created)
        fd = open_new_settings_file();
    if (fd == -1) {
        report_failure("SPI", "Open %s failed!!", SETTINGS_FILE);
        return false;
    }
    printf("Open %s ok!\n", SETTINGS_FILE);
    bool stored = write_record(fd, record) && fsync(fd) == 0;
    close(fd);
    if (created)
        stored = place_new_settings_file(stored);
    if (!stored) {
        report_failure("SPI", "Write %s failed!!", SETTINGS_FILE);
        return false;
    }
    // A created file's name must reach the flash too. When it does not, the
    // file holds the new record already, which a power cut may still undo.
    if (created && fsync(dir) == -1) {
        report_failure("SPI", "Sync %s failed!!", SETTINGS_FILE);
        return false;
    }
    return true;
}

// Copies the settings file to the port copy of PORT; other ports have none.
// cp writes a temporary file beside the port copy, which is synced and then
// renamed over it: cp truncates the file it writes, so a cut while it ran
// would leave the port copy empty or short. A failed copy leaves the port
// copy as it was and no temporary file; a failed sync of the folder leaves
// the port copy holding the new record already, under a name that a power
// cut may still undo. DIR is the flash folder, open. False after the reply
// says what failed.
static bool copy_to_port(std::int32_t port, int dir)
{
    if (port < FIRST_COPY_PORT || port > LAST_COPY_PORT)
        return true;
    char copy[PATH_SIZE];
    char temp[PATH_SIZE];
    char cmd[2 * PATH_SIZE];
    port_copy_path(copy, port, "");
    port_copy_path(temp, port, ".tmp");
    // A file left by a cut goes; cp would put the file inside a directory.
    if (unlink(temp) == -1 && errno != ENOENT) {
        report_failure("SPI", "Copy to %s failed!!", copy);
        return false;
    }
    snprintf(cmd, sizeof cmd, "cp %s %s", SETTINGS_FILE, temp);
    if (!run_shell_command(cmd)) {
        unlink(temp);
        report_failure(nullptr, "Copy to %s failed!!", copy);  // cp has said why
        return false;
    }
    // rename refuses a directory in the port copy's place.
    if (!sync_to_flash(temp) || rename(temp, copy) == -1) {
        report_failure("SPI", "Copy to %s failed!!", copy);
        unlink(temp);
        return false;
    }
    if (fsync(dir) == -1) {
        report_failure("SPI", "Sync %s failed!!", copy);
        return false;
    }
    return true;
}

int main()
{
    if (refuse_request_from_other_site())
        return 1;
    std::int32_t settings[UART_RECORD_FIELDS];
    // A record from fields the query did not give would overwrite settings
    // that other software reads: an invalid request stores nothing.
    if (!run_request_frame("Content-Type: text/plain\n", QUERY_TEMPLATE, UART_RECORD_FIELDS,
                           settings))
        return 0;
    printf("<P>The UART Port is %d, Baudrate is %d, Data is %d, Parity is %d, Stop is %d, "
           "Flow Control is %d\n",
           static_cast<int>(settings[PORT]), static_cast<int>(settings[BAUD]),
           static_cast<int>(settings[DATA]), static_cast<int>(settings[PARITY]),
           static_cast<int>(settings[STOP]), static_cast<int>(settings[FLOW]));

    char record[UART_RECORD_SIZE];
    if (!format_uart_record(settings, record)) {
        report_failure(nullptr, "Settings too long for the 30-byte record, %s not changed!!",
                       SETTINGS_FILE);
        return 1;
    }

    // The lock is on the directory, which is there before the settings file
    // is and is never replaced: so two first requests on an erased flash are
    // serialised too. Held until the copy is made, so that a request running
    // at the same time cannot put its record into this request's port copy,
    // nor write the same temporary file. Without it nothing is written.
    // A folder that cannot be opened (flash not mounted, folder missing)
    // leaves the settings file out of reach, and the reply says so as for
    // any other failure to open it: scripts watch for that line.
    int dir = open(FLASH_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir == -1) {
        report_failure("SPI", "Open %s failed!!", SETTINGS_FILE);
        return 1;
    }
    if (!lock_within(dir, LOCK_EX)) {
        report_failure("SPI", "Lock %s failed!!", FLASH_DIR);
        return 1;
    }
    bool done = store_record(dir, record) && copy_to_port(settings[PORT], dir);
    close(dir);
    return done ? 0 : 1;
}
