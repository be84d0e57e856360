"""A mixed load for the board: requests of every program and the pages,
each with the reply it must get whatever else runs at the same time, and a
check of the flash and the PWM outputs afterwards. Used by the burst and
state tests and by bench/board-load.

    load = prepare(b)                        # sets the outputs (and, emulated, ADC values)
    reqs = [request(rng, load) for _ in range(200)]
    got = get(b, reqs[0].target, 30)         # the body, or an exception
    reqs[0].answered(got)                    # True when GOT is its reply
    problems = check_state(b, reqs, load)    # [] when all is as sent
    restore(b, found)                        # outputs as FOUND; emulated: as after boot

On the emulated board every reply is known to the byte. On a board of
one's own, prepare(b, hardware) takes the chips and channels its board file
names, and a reading is known only within the ADC tolerance around what the
value files hold before the requests.
"""

import dataclasses
import time

from harness import emuboard
from shared import EMULATED, reading, set_outputs, values
from harness.cases import (EMPTY_FLASH, FLASH, PWM, RELOAD_HARDWARE, SETTINGS, adc_query, duty_query, output_level, uart_copy,
                           uart_query, uart_record)
from harness.replies import UART_OK, adc_echo, adc_result, duty_echo, head, uart_echo

WWW = "/usr/local/www"
PAGES = ("index.html", "uart.html", "adc.html", "dutyprobe.html")
PROGRAMS = ("uart", "adc", "dutyprobe")

# Every request for a chip asks for the state its output is set to first:
# the writes of requests running at once then repeat the same values, and
# each reply's read-back is known in advance. The chips take these in turn.
OUTPUT_STATES = ((1000000, 500000), (200000, 50000), (4000, 4000), (1000, 1))
# The emulated board's channels that no output drives read these, in turn.
SPARE_VALUES = (3000, 17)
DROP_COUNTERS = ("ListenOverflows", "ListenDrops", "TCPReqQFullDrop", "TCPReqQFullDoCookies")


@dataclasses.dataclass
class Load:
    """What the requests are drawn from and checked against."""
    pages: dict                                           # name: bytes as the board holds them
    outputs: dict = dataclasses.field(default_factory=dict)  # chip: (period, duty) its output is set to
    probes: dict = dataclasses.field(default_factory=dict)   # chip: the channel its requests read
    reads: dict = dataclasses.field(default_factory=dict)    # channel: (lowest, highest) it may read


@dataclasses.dataclass
class Request:
    kind: str           # "page", "uart", "adc" or "dutyprobe"
    target: str         # the path and query sent
    reply: bytes        # the body the response must carry, or all of it before the reading
    within: tuple = None  # adc, dutyprobe on a board of one's own: (lowest, highest) reading
    record: bytes = b""  # uart: the 30-byte record it stores
    port: int = 0        # uart: the port copy it writes

    def answered(self, got):
        """Whether GOT (a body, or an exception) is this request's reply."""
        if self.within is None:
            return got == self.reply
        value = reading(got, self.reply)
        return value is not None and self.within[0] <= value <= self.within[1]


def wrong(reqs, results):
    """A line for each of REQS whose result is not its reply."""
    return [f"{r.target}: {got!r:.200}" for r, got in zip(reqs, results) if not r.answered(got)]


def handshake_drops(b):
    """{counter: value} of the board's counters of handshakes its listen
    queues turned away (/proc/net/netstat)."""
    lines = b.check("grep '^TcpExt:' /proc/net/netstat").decode().splitlines()
    counters = dict(zip(lines[0].split()[1:], (int(v) for v in lines[1].split()[1:])))
    return {name: counters.get(name, 0) for name in DROP_COUNTERS}


def prepare(b, hardware=EMULATED):
    """Clears the flash and sets the output of each chip of HARDWARE ((chips,
    channels, tolerance, {chip: wired channel}), as shared.hardware() gives
    it); on the emulated board also the channels no output drives. Returns
    the Load to draw requests from."""
    chips, channels, tolerance, wiring = hardware
    outputs = {chip: OUTPUT_STATES[i % len(OUTPUT_STATES)] for i, chip in enumerate(chips)}
    b.check(f"{EMPTY_FLASH} && sync")
    set_outputs(b, {chip: (1, period, duty) for chip, (period, duty) in outputs.items()})
    probes = {chip: wiring.get(chip, channels[0]) for chip in chips}
    if isinstance(b, emuboard.Board):
        driven = {wiring[chip]: output_level(*outputs[chip]) for chip in chips if chip in wiring}
        spare = [c for c in channels if c not in driven]
        spare = {c: SPARE_VALUES[i % len(SPARE_VALUES)] for i, c in enumerate(spare)}
        for channel, value in spare.items():
            b.set_adc(channel, value)
        reads = {c: (driven[c],) * 2 if c in driven else (spare[c],) * 2 for c in channels}
    else:
        # What the value files hold now and a moment later, as the outputs
        # settle; a reading may stray by the tolerance around it.
        first = values(b, channels)
        time.sleep(1)
        last = values(b, channels)
        reads = {c: (min(first[c], last[c]) - tolerance, max(first[c], last[c]) + tolerance) for c in channels}
    return Load(page_bytes(b), outputs, probes, reads)


def page_bytes(b):
    """The pages' bytes as the board holds them."""
    files = b.files(WWW)
    return {name: files[f"{WWW}/{name}"] for name in PAGES}


def restore(b, found=None):
    """The PWM outputs as FOUND (shared.outputs()) had them; on the emulated
    board the chips and ADC as after boot, its modules loaded anew."""
    if isinstance(b, emuboard.Board):
        b.check(RELOAD_HARDWARE)
        return
    set_outputs(b, found)


def request(rng, load, kind=None):
    """One request drawn with RNG from LOAD: a quarter each of pages,
    uart, adc and dutyprobe, or one of KIND."""
    kind = kind or rng.choice(("page",) + PROGRAMS)
    if kind == "page":
        name = rng.choice(PAGES)
        return Request(kind, "/" + name, load.pages[name])
    if kind == "uart":
        fields = (rng.randint(1, 10), rng.randint(0, 999999), rng.randint(5, 8), rng.randint(0, 2),
                  rng.randint(1, 2), rng.randint(0, 1), rng.randint(0, 1))
        q = uart_query(*fields)
        return Request(kind, "/cgi-bin/uart?" + q, head("uart", q) + uart_echo(*fields) + UART_OK,
                       record=uart_record(*fields), port=fields[0])
    if kind == "adc":
        period, duty, channel = rng.randint(0, 99999), rng.randint(0, 99999), rng.choice(sorted(load.reads))
        q = adc_query(period, duty, channel)
        return _reading(kind, "/cgi-bin/adc?" + q, head("adc", q) + adc_echo(period, duty, channel),
                        load.reads[channel])
    chip = rng.choice(sorted(load.outputs))
    period, duty = load.outputs[chip]
    channel = load.probes[chip]
    q = duty_query(chip, period, duty, channel)
    return _reading(kind, "/cgi-bin/dutyprobe?" + q, head("dutyprobe", q) + duty_echo(chip, period, duty, channel),
                    load.reads[channel])


def _reading(kind, target, before, within):
    """A request whose reply ends in a reading WITHIN (lowest, highest):
    known to the byte where the two are one."""
    if within[0] == within[1]:
        return Request(kind, target, before + adc_result(within[0]))
    return Request(kind, target, before, within)


def get(b, target, timeout):
    """The body of board B's response to GET TARGET; raises ValueError for
    a response that is not 200 OK."""
    raw = b.http(target, timeout)
    if not raw:
        raise ConnectionError("closed without a response")
    status, _, rest = raw.partition(b"\r\n")
    if not status.startswith(b"HTTP/1.") or status.split()[1:2] != [b"200"]:
        raise ValueError(f"status line {status[:80]!r}")
    if target.startswith("/cgi-bin/"):
        # httpd passes the program's output on unchanged after its status line.
        return rest
    return rest.partition(b"\r\n\r\n")[2]


def check_state(b, sent, load):
    """What is wrong on the board after the requests SENT all succeeded: the
    settings file holds a record some request sent, each port copy a record
    sent for its port, no other file on the flash, every output as LOAD set
    it."""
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
    for chip, (period, duty) in load.outputs.items():
        r = b.sh(f"cd {PWM}/pwmchip{chip}/pwm0 && cat enable period duty_cycle")
        state = tuple(int(n) for n in r.stdout.split()) if r.status == 0 else None
        if state != (1, period, duty):
            problems.append(f"pwmchip{chip} output 0 is {state}, expected {(1, period, duty)}")
    return problems
