// Where the board keeps what the CGI programs read and write: each folder
// and name once, for uart, adc, dutyprobe and state.
#pragma once

// A path joined from a folder and a name when the program is compiled, so
// that a program's fixed paths stay literal text in it and are never built
// at run time.
template <int N>
struct BoardPath {
    char text[N];
};

template <int D, int F>
constexpr BoardPath<D + F> board_path(const char (&folder)[D], const char (&name)[F])
{
    BoardPath<D + F> path = {};
    int i = 0;
    for (; i < D - 1; i++)
        path.text[i] = folder[i];
    path.text[i++] = '/';
    for (int k = 0; k < F; k++)
        path.text[i + k] = name[k];
    return path;
}

// The flash folder: uart's settings file and its port copies, and the lock
// that orders their writes.
constexpr char FLASH_DIR[] = "/mnt/mtdblock0";
constexpr BoardPath SETTINGS_FILE_PATH = board_path(FLASH_DIR, "uart.ini");
constexpr const char *SETTINGS_FILE = SETTINGS_FILE_PATH.text;

// Ports with a copy of the settings file of their own, uart1.ini to
// uart10.ini, beside it in the flash folder.
constexpr int FIRST_COPY_PORT = 1;
constexpr int LAST_COPY_PORT = 10;

// The settings file, then the port copies of ports 1 to 10, as named in
// the flash folder.
constexpr const char *SETTINGS_NAMES[] = {
    "uart.ini",  "uart1.ini", "uart2.ini", "uart3.ini", "uart4.ini",  "uart5.ini",
    "uart6.ini", "uart7.ini", "uart8.ini", "uart9.ini", "uart10.ini"};
constexpr int SETTINGS_COUNT = sizeof SETTINGS_NAMES / sizeof SETTINGS_NAMES[0];
static_assert(SETTINGS_COUNT == 1 + LAST_COPY_PORT - FIRST_COPY_PORT + 1,
              "the settings file and one name per port copy");

// ADC device 0: one value file per channel, "in_voltage<channel>_raw".
constexpr char IIO_DIR[] = "/sys/bus/iio/devices/iio:device0";

// The PWM chips: a folder "pwmchip<N>" each, output 0 in "pwm0" inside it.
constexpr char PWM_DIR[] = "/sys/class/pwm";
