"""The fixed texts of the CGI programs' replies, written once for the tests
that compare replies byte for byte. Texts with a number in them are printf
formats (bytes % values).

    head("uart", q) + UART_ECHO % (2, 115200, 8, 0, 1, 0) + UART_OK
    head("adc", q) + ADC_ECHO % (100, 50, 3) + adc_result(17)
    head("uart", uart_query(**f)) + uart_echo(**f) + UART_OK
    JSON + state_json(state_object(adc=ADC_AT_BOOT, pwm=[unexported(0)]))

The paths in them come from cases.py.
"""

import json
import re

from .cases import FLASH, PWM, SETTINGS, STREAM_SLOTS, adc_query, duty_query, uart_query

PLAIN = b"Content-Type: text/plain\n\n"
HTML = b"Content-Type: text/html\n\n"
HEADERS = {"uart": PLAIN, "adc": HTML, "dutyprobe": PLAIN}

# The query line's text when QUERY_STRING is not set at all.
ABSENT = b"(null)"
MISSING = b"<P>Error! Error in passing data from form to script."
INVALID = b"<P>Error! Invalid data. Data must be numeric."

UART_ECHO = b"<P>The UART Port is %d, Baudrate is %d, Data is %d, Parity is %d, Stop is %d, Flow Control is %d\n"
UART_OK = b"Open %s ok!\n" % SETTINGS.encode()
UART_OPEN_FAILED = b"\n\n Open %s failed!!\n" % SETTINGS.encode()
UART_WRITE_FAILED = b"\n\n Write %s failed!!\n" % SETTINGS.encode()
UART_TOO_LONG = b"\n\n Settings too long for the 30-byte record, %s not changed!!\n" % SETTINGS.encode()
UART_COPY_FAILED = b"\n\n Copy to " + FLASH.encode() + b"/uart%d.ini failed!!\n"
UART_LOCK_FAILED = b"\n\n Lock %s failed!!\n" % FLASH.encode()
# What uart (SPI) and dutyprobe (PWM) write on standard error when another
# request held the lock for the whole of the wait.
LOCK_WAITED_OUT = b"%s: Resource temporarily unavailable\n"
UART_SYNC_FAILED = b"\n\n Sync " + FLASH.encode() + b"/uart%d.ini failed!!\n"
UART_SETTINGS_SYNC_FAILED = b"\n\n Sync %s failed!!\n" % SETTINGS.encode()

ADC_ECHO = b"<P>The period is %d, duty is %d, and ADC channel is %d.\n"
ADC_OK = b"Open ADC device ok!\n"
ADC_RESULT = b"ADC conversion result = %d\n"
ADC_OPEN_FAILED = b"\n\n Open ADC device failed!!\n"
ADC_READ_FAILED = b"\n\n Read ADC device failed!!\n"

DUTY_ECHO = b"<P>The PWM channel is %d, period is %d, duty is %d, and ADC channel is %d.\n"
DUTY_SET_FAILED = b"\n\n Set " + PWM.encode() + b"/pwmchip%d/%s to %d failed!!\n"
DUTY_LOCK_FAILED = b"\n\n Lock " + PWM.encode() + b"/pwmchip%d failed!!\n"

# state: the snapshot's header, the stream's start, and a stream refused
# because every slot is taken; any other query gets head("state", q) + STATE_REFUSED.
JSON = b"Content-Type: application/json\n\n"
STREAM_START = b"Content-Type: text/event-stream\nCache-Control: no-cache\n\nretry: 1000\n\n"
STREAM_BUSY = (b"Status: 503 Service Unavailable\nContent-Type: text/plain\n\n"
               b"All %d streams are taken: ask cgi-bin/state once a second instead.\n" % STREAM_SLOTS)
STATE_REFUSED = b"<P>Error! Invalid query. Ask for no query, or stream=1."
# A stream refused because no slot could be made (the slots' folder or a
# slot's file unusable), and what state writes on standard error then: the
# path and why.
STREAM_NO_SLOT = (b"Status: 500 Internal Server Error\nContent-Type: text/plain\n\n"
                  b"No stream slot could be made: ask cgi-bin/state once a second instead.\n")
STREAM_SLOT_FAILED = b"state: %s: %s\n"
# Why a settings file that is neither a regular file nor a folder is not read.
NOT_REGULAR = "not a regular file"

# uart and dutyprobe: the whole reply to a request that a page of another
# site made a browser send (HTTP_SEC_FETCH_SITE other than same-origin or none).
OTHER_SITE_REFUSED = (b"Status: 403 Forbidden\nContent-Type: text/plain\n\n"
                      b"Refused: the request came from a page that is not the board's own (Sec-Fetch-Site). "
                      b"Nothing was read or changed.\n")
# HTTP_SEC_FETCH_SITE of a request, None for none (curl, scripts), and
# whether uart and dutyprobe refuse it. Browsers send the first four; the
# others are what no browser sends, near the allowed ones.
FETCH_SITES = (
    (None, False), ("none", False), ("same-origin", False),
    ("same-site", True), ("cross-site", True),
    ("", True), ("Same-Origin", True), ("same-origin, cross-site", True), ("same-originx", True), ("non", True),
)

# Where no Sec-Fetch-Site comes (plain http at a network address): a
# request's Origin, Referer, Host and the server's scheme as the web server
# passes them (HTTP_ORIGIN, HTTP_REFERER, HTTP_HOST, HTTPS), and whether
# uart, dutyprobe and state's stream refuse it: when either header names
# another origin than the request's own, or a page of no origin.
BOARD_HOST = "192.168.1.50"
ORIGINS = (
    ("neither_header", {"HTTP_HOST": BOARD_HOST}, False),
    ("own_origin", {"HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": f"http://{BOARD_HOST}"}, False),
    ("own_page_as_referer", {"HTTP_HOST": BOARD_HOST, "HTTP_REFERER": f"http://{BOARD_HOST}/dutyprobe.html?x=1"}, False),
    ("default_port_named", {"HTTP_HOST": f"{BOARD_HOST}:80", "HTTP_ORIGIN": f"http://{BOARD_HOST}"}, False),
    ("name_in_other_case", {"HTTP_HOST": "Board.Local:8080", "HTTP_ORIGIN": "http://board.local:8080"}, False),
    ("ipv6_address", {"HTTP_HOST": "[fe80::1]:8080", "HTTP_REFERER": "http://[fe80::1]:8080/"}, False),
    ("over_tls", {"HTTPS": "on", "HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": f"https://{BOARD_HOST}"}, False),
    # The browser's Sec-Fetch-Site, where it comes, decides alone: behind a
    # TLS proxy the board's own pages name https, the server http.
    ("fetch_site_decides", {"HTTP_SEC_FETCH_SITE": "same-origin", "HTTP_HOST": BOARD_HOST,
                            "HTTP_ORIGIN": f"https://{BOARD_HOST}"}, False),
    ("other_site", {"HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": "http://evil.example"}, True),
    ("other_site_referer", {"HTTP_HOST": BOARD_HOST, "HTTP_REFERER": "http://evil.example/board.html"}, True),
    ("null_origin", {"HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": "null"}, True),
    ("other_port", {"HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": f"http://{BOARD_HOST}:8080"}, True),
    ("other_scheme", {"HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": f"https://{BOARD_HOST}"}, True),
    ("plain_page_to_tls", {"HTTPS": "on", "HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": f"http://{BOARD_HOST}"}, True),
    ("name_that_begins_alike", {"HTTP_HOST": BOARD_HOST, "HTTP_REFERER": f"http://{BOARD_HOST}.evil.example/"}, True),
    ("own_origin_other_referer", {"HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": f"http://{BOARD_HOST}",
                                  "HTTP_REFERER": "http://evil.example/"}, True),
    ("user_in_referer", {"HTTP_HOST": BOARD_HOST, "HTTP_REFERER": f"http://evil.example@{BOARD_HOST}/"}, True),
    ("origin_with_path", {"HTTP_HOST": BOARD_HOST, "HTTP_ORIGIN": f"http://{BOARD_HOST}/"}, True),
    ("no_host", {"HTTP_ORIGIN": f"http://{BOARD_HOST}"}, True),
    ("cross_site_own_origin", {"HTTP_SEC_FETCH_SITE": "cross-site", "HTTP_HOST": BOARD_HOST,
                               "HTTP_ORIGIN": f"http://{BOARD_HOST}"}, True),
)
# Both tables as one: a name, the request's variables, whether it is refused.
OTHER_SITE_REQUESTS = tuple((f"sec_fetch_site={site!r}", {} if site is None else {"HTTP_SEC_FETCH_SITE": site}, refused)
                            for site, refused in FETCH_SITES) + ORIGINS


def head(prog, line):
    """PROG's header and query line; LINE as printed (str is encoded)."""
    if isinstance(line, str):
        line = line.encode()
    return HEADERS.get(prog, PLAIN) + b"QUERY_STRING is " + line + b"\n\n"


def adc_result(value):
    """The lines of a successful ADC read of VALUE."""
    return ADC_OK + ADC_RESULT % value


def uart_echo(port=2, baud=115200, data=8, parity=0, stop=1, flow=0, r485=0):
    """uart's echo line for the settings of uart_query(...); the line
    leaves the RS-485 field out."""
    return UART_ECHO % (port, baud, data, parity, stop, flow)


def adc_echo(period=100, duty=50, channel=3):
    return ADC_ECHO % (period, duty, channel)


def duty_echo(pwm_ch=0, period=1000000, duty=500000, adc_ch=3):
    return DUTY_ECHO % (pwm_ch, period, duty, adc_ch)


# The ordinary request of each program, and the echo line it gets.
UART_QUERY = uart_query()
UART_QUERY_ECHO = uart_echo()
ADC_QUERY = adc_query()
ADC_QUERY_ECHO = adc_echo()
DUTY_QUERY = duty_query()
DUTY_QUERY_ECHO = duty_echo()


def state_object(adc, pwm=(), uart=(), uart_error=None):
    """The object state writes. ADC: each channel's value, or the text of
    its failure (str); PWM: entries of exported() and unexported(); UART:
    (file name, seven numbers) or (file name, "damaged" or "unreadable",
    why); UART_ERROR: the lock's failure text in place of UART."""
    obj = {"adc": [{"channel": n, "error" if isinstance(v, str) else "value": v} for n, v in enumerate(adc)],
           "pwm": list(pwm)}
    if uart_error is not None:
        obj["uart_error"] = uart_error
    else:
        obj["uart"] = [{"file": u[0], "settings": list(u[1])} if len(u) == 2 else {"file": u[0], u[1]: u[2]}
                       for u in uart]
    return obj


def exported(chip, period=0, duty_cycle=0, enable=0, error=None):
    if error is not None:
        return {"chip": chip, "exported": True, "error": error}
    return {"chip": chip, "exported": True, "period": period, "duty_cycle": duty_cycle, "enable": enable}


def unexported(chip):
    return {"chip": chip, "exported": False}


def state_json(obj):
    """OBJ as state writes it: one line, no spaces."""
    return json.dumps(obj, separators=(",", ":")).encode()


# The board's time that leads state's object: CLOCK_MONOTONIC's seconds
# with exactly three decimals.
STATE_TIME = re.compile(rb'\{"t":(\d+\.\d{3}),"adc":')


def state_time(reply):
    """The time member of the first state object in REPLY, as a text and
    seconds: (b"351.042", 351.042); None when it has none."""
    m = STATE_TIME.search(reply)
    return (m.group(1), float(m.group(1))) if m else None


def untimed(reply):
    """REPLY with the time member of its state object taken out, for the
    tables that compare the rest byte for byte; REPLY as it is when the
    object has none, for the comparison to show."""
    return STATE_TIME.sub(b'{"adc":', reply, count=1)


def timed(obj, t):
    """OBJ as state writes it when its time is T (a text such as b"1.500")."""
    return b'{"t":' + t + b"," + state_json(obj)[1:]
