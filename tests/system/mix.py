"""A mixed load for the emulated board: requests of every program and the
pages, each with the exact reply it must get whatever else runs at the same
time, and a check of the flash and the PWM outputs afterwards. Used by the
burst test and by bench/board-load.

    pages = prepare(b)                       # sets the outputs and ADC values
    reqs = [request(rng, pages) for _ in range(200)]
    got = get(b.port, reqs[0].target, 30)    # the body, or an exception
    problems = check_state(b, reqs)          # [] when all is as sent
    restore(b)                               # outputs and ADC as after boot
"""

import dataclasses
import os

from harness import agent, emuboard
from harness.cases import (FLASH, PWM, RELOAD_HARDWARE, SETTINGS, adc_query, duty_query, output_level,
                           uart_copy, uart_query, uart_record)
from harness.replies import UART_OK, adc_echo, adc_result, duty_echo, head, uart_echo

WWW = "/usr/local/www"
PAGES = ("index.html", "uart.html", "adc.html", "dutyprobe.html")
PROGRAMS = ("uart", "adc", "dutyprobe")

# Every request for a chip asks for the state its output is set to first:
# the writes of requests running at once then repeat the same values, and
# each reply's read-back is known in advance.
OUTPUTS = {0: (1000000, 500000), 1: (200000, 50000), 2: (4000, 4000), 3: (1000, 1)}
# Channels 4 and 5 are wired to nothing and read these.
ADC_SPARE = {4: 3000, 5: 17}
DROP_COUNTERS = ("ListenOverflows", "ListenDrops", "TCPReqQFullDrop", "TCPReqQFullDoCookies")


@dataclasses.dataclass
class Request:
    kind: str           # "page", "uart", "adc" or "dutyprobe"
    target: str         # the path and query sent
    reply: bytes        # the body the response must carry
    record: bytes = b""  # uart: the 30-byte record it stores
    port: int = 0        # uart: the port copy it writes


def handshake_drops(b):
    """{counter: value} of the board's counters of handshakes its listen
    queues turned away (/proc/net/netstat)."""
    lines = b.check("grep '^TcpExt:' /proc/net/netstat").decode().splitlines()
    counters = dict(zip(lines[0].split()[1:], (int(v) for v in lines[1].split()[1:])))
    return {name: counters.get(name, 0) for name in DROP_COUNTERS}


def channel_value(channel):
    if channel in OUTPUTS:
        period, duty = OUTPUTS[channel]
        return output_level(period, duty)
    return ADC_SPARE[channel]


def prepare(b):
    """Clears the flash, sets every PWM output and the spare ADC channels;
    returns the pages' bytes as the board holds them."""
    script = f"rm -rf {FLASH}/* && sync"
    for chip, (period, duty) in OUTPUTS.items():
        pwm = f"{PWM}/pwmchip{chip}"
        # A period wider than any the programs set first, from whatever
        # state: every step is then one the kernel accepts.
        script += (f"\n[ -d {pwm}/pwm0 ] || echo 0 > {pwm}/export || exit 1"
                   f"\necho 4000000000 > {pwm}/pwm0/period && echo {duty} > {pwm}/pwm0/duty_cycle"
                   f" && echo {period} > {pwm}/pwm0/period && echo 1 > {pwm}/pwm0/enable || exit 1")
    b.check(script)
    for channel, value in ADC_SPARE.items():
        b.set_adc(channel, value)
    return page_bytes(b)


def page_bytes(b):
    """The pages' bytes as the board holds them."""
    files = b.files(WWW)
    return {name: files[f"{WWW}/{name}"] for name in PAGES}


def restore(b):
    """The PWM chips and ADC as after boot, for whatever runs next: the
    simulated hardware's modules loaded anew."""
    b.check(RELOAD_HARDWARE)


def request(rng, pages, kind=None):
    """One request of the mix, drawn with RNG: a quarter each of pages,
    uart, adc and dutyprobe, or one of KIND."""
    kind = kind or rng.choice(("page",) + PROGRAMS)
    if kind == "page":
        name = rng.choice(PAGES)
        return Request(kind, "/" + name, pages[name])
    if kind == "uart":
        fields = (rng.randint(1, 10), rng.randint(0, 999999), rng.randint(5, 8), rng.randint(0, 2),
                  rng.randint(1, 2), rng.randint(0, 1), rng.randint(0, 1))
        q = uart_query(*fields)
        return Request(kind, "/cgi-bin/uart?" + q, head("uart", q) + uart_echo(*fields) + UART_OK,
                       uart_record(*fields), fields[0])
    if kind == "adc":
        period, duty, channel = rng.randint(0, 99999), rng.randint(0, 99999), rng.randint(0, 5)
        q = adc_query(period, duty, channel)
        return Request(kind, "/cgi-bin/adc?" + q,
                       head("adc", q) + adc_echo(period, duty, channel) + adc_result(channel_value(channel)))
    chip = rng.randint(0, 3)
    period, duty = OUTPUTS[chip]
    q = duty_query(chip, period, duty, chip)
    return Request(kind, "/cgi-bin/dutyprobe?" + q,
                   head("dutyprobe", q) + duty_echo(chip, period, duty, chip) + adc_result(channel_value(chip)))


def get(port, target, timeout, host=None):
    """The body of the board's response to GET TARGET; raises ValueError for
    a response that is not 200 OK. Without HOST, the emulated board's
    forward on 127.0.0.1:PORT, its TIMEOUT scaled."""
    if host is None:
        raw = emuboard.http_get(port, target, timeout)
    else:
        raw = agent.http_get(host, port, target, timeout)
    if not raw:
        raise ConnectionError("closed without a response")
    status, _, rest = raw.partition(b"\r\n")
    if not status.startswith(b"HTTP/1.") or status.split()[1:2] != [b"200"]:
        raise ValueError(f"status line {status[:80]!r}")
    if target.startswith("/cgi-bin/"):
        # httpd passes the program's output on unchanged after its status line.
        return rest
    return rest.partition(b"\r\n\r\n")[2]


def check_state(b, sent, outputs=True):
    """What is wrong on the board after the requests SENT all succeeded: the
    settings file holds a record some request sent, each port copy a record
    sent for its port, no other file on the flash, every output as set
    (unless not OUTPUTS)."""
    problems = []
    files = b.files(FLASH)
    records = {}
    for r in sent:
        if r.kind == "uart":
            records.setdefault(r.port, set()).add(r.record)
    expected = {SETTINGS} | {uart_copy(p) for p in records} if records else set()
    if set(files) != expected or None in files.values():
        problems.append(f"flash holds {sorted(files)}, expected {sorted(expected)}")
    if records and files.get(SETTINGS) not in set().union(*records.values()):
        problems.append(f"{SETTINGS} holds {files.get(SETTINGS)!r}, which no request sent")
    for port, recs in sorted(records.items()):
        got = files.get(uart_copy(port))
        if got not in recs:
            problems.append(f"{uart_copy(port)} holds {got!r}, which no request for port {port} sent")
    for chip, (period, duty) in OUTPUTS.items() if outputs else ():
        r = b.sh(f"cd {PWM}/pwmchip{chip}/pwm0 && cat enable period duty_cycle")
        state = tuple(int(n) for n in r.stdout.split()) if r.status == 0 else None
        if state != (1, period, duty):
            problems.append(f"pwmchip{chip} output 0 is {state}, expected {(1, period, duty)}")
    return problems
