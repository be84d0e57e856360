/* floor_uart: the least that uart's bench request can cost. Stores the
 * record and starts the copy command as uart does, and writes uart's reply
 * to the query below with one write. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

static const char REPLY[] =
    "Content-Type: text/plain\n\n"
    "QUERY_STRING is ur_port=3&ur_baud=115200&ur_data=8&ur_parity=0&ur_stop=1&ur_flow=0&ur_485=0\n\n"
    "<P>The UART Port is 3, Baudrate is 115200, Data is 8, Parity is 0, Stop is 1, Flow Control is 0\n"
    "Open /mnt/mtdblock0/uart.ini ok!\n";

/* "3,115200,8,0,1,0,0" and zero bytes up to 30 */
static const char RECORD[30] = "3,115200,8,0,1,0,0";

int main(void)
{
    int fd = open("/mnt/mtdblock0/uart.ini", O_RDWR | O_CREAT, 0644);
    if (fd == -1)
        return 1;
    flock(fd, LOCK_EX);
    if (write(fd, RECORD, sizeof RECORD) != sizeof RECORD)
        return 1;
    system("cp /mnt/mtdblock0/uart.ini /mnt/mtdblock0/uart3.ini");
    close(fd);
    return write(1, REPLY, sizeof REPLY - 1) == sizeof REPLY - 1 ? 0 : 1;
}
