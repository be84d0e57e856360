"""The fixed texts of the CGI programs' replies, written once for the tests
that compare replies byte for byte. Texts with a number in them are printf
formats (bytes % values).

    head("uart", q) + UART_ECHO % (2, 115200, 8, 0, 1, 0) + UART_OK
    head("adc", q) + ADC_ECHO % (100, 50, 3) + adc_result(4095)
"""

PLAIN = b"Content-Type: text/plain\n\n"
HTML = b"Content-Type: text/html\n\n"
HEADERS = {"uart": PLAIN, "adc": HTML, "dutyprobe": PLAIN}

# The query line's text when QUERY_STRING is not set at all.
ABSENT = b"(null)"
MISSING = b"<P>Error! Error in passing data from form to script."
INVALID = b"<P>Error! Invalid data. Data must be numeric."

SETTINGS = "/mnt/mtdblock0/uart.ini"
UART_COPY = "/mnt/mtdblock0/uart%d.ini"
UART_ECHO = b"<P>The UART Port is %d, Baudrate is %d, Data is %d, Parity is %d, Stop is %d, Flow Control is %d\n"
UART_OK = b"Open /mnt/mtdblock0/uart.ini ok!\n"
UART_OPEN_FAILED = b"\n\n Open /mnt/mtdblock0/uart.ini failed!!\n"
UART_WRITE_FAILED = b"\n\n Write /mnt/mtdblock0/uart.ini failed!!\n"
UART_TOO_LONG = b"\n\n Settings too long for the 30-byte record, /mnt/mtdblock0/uart.ini not changed!!\n"
UART_COPY_FAILED = b"\n\n Copy to /mnt/mtdblock0/uart%d.ini failed!!\n"
UART_LOCK_FAILED = b"\n\n Lock /mnt/mtdblock0 failed!!\n"
UART_SYNC_FAILED = b"\n\n Sync /mnt/mtdblock0/uart%d.ini failed!!\n"

ADC_ECHO = b"<P>The period is %d, duty is %d, and ADC channel is %d.\n"
ADC_OK = b"Open ADC device ok!\n"
ADC_RESULT = b"ADC conversion result = %d\n"
ADC_OPEN_FAILED = b"\n\n Open ADC device failed!!\n"

DUTY_ECHO = b"<P>The PWM channel is %d, period is %d, duty is %d, and ADC channel is %d.\n"
DUTY_SET_FAILED = b"\n\n Set /sys/class/pwm/pwmchip%d/%s to %d failed!!\n"
DUTY_LOCK_FAILED = b"\n\n Lock /sys/class/pwm/pwmchip%d failed!!\n"

# The ordinary request of each program, and the echo line it gets.
UART_QUERY = "ur_port=2&ur_baud=115200&ur_data=8&ur_parity=0&ur_stop=1&ur_flow=0&ur_485=0"
UART_QUERY_ECHO = UART_ECHO % (2, 115200, 8, 0, 1, 0)
ADC_QUERY = "period=100&duty=50&channel=3"
ADC_QUERY_ECHO = ADC_ECHO % (100, 50, 3)
DUTY_QUERY = "pwm_ch=0&period=1000000&duty=500000&adc_ch=3"
DUTY_QUERY_ECHO = DUTY_ECHO % (0, 1000000, 500000, 3)


def head(prog, line):
    """PROG's header and query line; LINE as printed (str is encoded)."""
    if isinstance(line, str):
        line = line.encode()
    return HEADERS[prog] + b"QUERY_STRING is " + line + b"\n\n"


def adc_result(value):
    """The lines of a successful ADC read of VALUE."""
    return ADC_OK + ADC_RESULT % value
