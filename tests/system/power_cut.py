"""Power cuts: uart's settings file and port copies must hold a whole
record after the plug is pulled at any moment. One checker for both boards:
run() takes any board with power verbs (power_off, power_on); this script
runs it on the emulated board, test_power_cut.py on a board of one's own.

Each cycle sends a stream of uart requests through the web server (several
at a time, random ports 1 to 10, random values that fit the record), cuts
the power at a random moment of the stream, powers on, and checks every
file on the flash against what the requests sent.

    power_cut.py [--cycles N] [--seed S]

The run is seeded: the requests and the moments of the cuts follow from the
seed, which is printed with the counts, so a failing run can be replayed
(the emulator's timing still varies). Exits 1 when a file was damaged.

The settings file starts, on an erased flash, with a record and a tail
of TAIL_SIZE bytes that no request changes: other software may keep bytes
there, and a file of two flash pages lets a cut leave a copy short. Every
ERASED_EVERY-th cycle starts from an erased flash instead, with the cut
early in the stream, where the first request creates the settings file:
a cut must leave that whole or absent, never empty.
"""

import argparse
import base64
import dataclasses
import os
import random
import signal
import sys
import tempfile
import threading
import time

from harness import emuboard
from harness.cases import EMPTY_FLASH, FLASH, RECORD_SIZE, SETTINGS, uart_copy, uart_query, uart_record
from harness.replies import UART_OK, head, uart_echo

TAIL_SIZE = 6 * 1024 - RECORD_SIZE
PORTS = range(1, 11)
FIRST_RECORD = uart_record(port=1, baud=9600)

# Requests in flight at once, and the moment of the cut after the first
# request went out, in seconds.
WORKERS = 4
CUT_AFTER = (0.2, 4.0)
ERASED_EVERY = 4
ERASED_CUT_AFTER = (0.0, 0.8)

# What a cut can leave in a file, beside a good one; the damage counts.
DAMAGE = ("empty", "short", "torn", "foreign", "lost")
COUNTS = ("cuts", "erased", "in_flight", "between_write_and_copy", "temp_left", "stray") + tuple(
    f"{f}_{d}" for f in ("settings", "copy") for d in DAMAGE)


@dataclasses.dataclass(eq=False)
class Request:
    port: int
    values: tuple
    record: bytes
    query: str
    sent: float = None     # monotonic time the request went out
    replied: float = None  # monotonic time its whole reply was in
    ok: bool = False       # the reply said the settings are stored


def make_request(rng, used):
    """A request with random settings that fit the record, its record
    different from every record sent before (USED)."""
    while True:
        port = rng.choice(PORTS)
        values = (port, rng.randrange(1, 10**8), rng.randrange(5, 9), rng.randrange(0, 3),
                  rng.randrange(1, 3), rng.randrange(0, 2), rng.randrange(0, 2))
        record = uart_record(*values)
        if record not in used:
            used.add(record)
            return Request(port, values, record, uart_query(*values))


def ok_reply(req):
    return head("uart", req.query) + uart_echo(*req.values) + UART_OK


def send(board, req):
    """Sends REQ through the board's httpd; notes when its whole reply came
    and whether it said ok. A cut ends the connection at any point."""
    req.sent = time.monotonic()
    try:
        raw = board.http(f"/cgi-bin/uart?{req.query}", timeout=30)
    except ConnectionRefusedError:
        req.sent = None  # never reached the board
        return
    except OSError:
        return
    status, sep, rest = raw.partition(b"\r\n")
    if not sep or not status.startswith(b"HTTP/1."):
        return
    # Whole: the ok reply, or a failure text, which ends the reply.
    if rest == ok_reply(req) or rest.endswith(b"!!\n"):
        req.replied = time.monotonic()
        req.ok = rest == ok_reply(req)


def stream(board, requests, cut_after):
    """Sends REQUESTS, WORKERS at a time, and cuts the power CUT_AFTER
    seconds after the first went out. Returns the moment of the cut."""
    lock = threading.Lock()
    todo = list(reversed(requests))
    cut = threading.Event()

    def worker():
        while not cut.is_set():
            with lock:
                if not todo:
                    return
                req = todo.pop()
            send(board, req)

    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    start = time.monotonic()
    for t in threads:
        t.start()
    try:
        time.sleep(cut_after)
        cut.set()
        # A reply whole before this moment was sent before the power went.
        cut_at = time.monotonic()
        board.power_off()
    finally:
        cut.set()
        for t in threads:
            t.join()
    if not todo:
        raise RuntimeError(f"all {len(requests)} requests were sent within {cut_at - start:.1f} s, "
                           "before the cut: make the stream longer")
    return cut_at


def flash_files(board):
    """{board path: bytes} of everything on the flash, None for what is
    not a regular file."""
    if board.sh(f"grep -q ' {FLASH} ' /proc/mounts").status != 0:
        console = board.console()[-3000:] if hasattr(board, "console") else ""
        raise RuntimeError(f"the flash did not mount after the cut:\n{console}")
    # A cut in a rename can leave both names on one file: a link, listed
    # under both.
    return board.files(FLASH)


def classify(content, allowed, others, tail):
    """What a cut left in one file: None for a good one, else its damage.
    ALLOWED: the records this file may hold; OTHERS: records sent for
    other files; TAIL: the bytes from 30 on."""
    whole = RECORD_SIZE + len(tail)
    if len(content) == 0:
        return "empty"
    if len(content) < whole:
        return "short"
    record = content[:RECORD_SIZE]
    if len(content) != whole or content[RECORD_SIZE:] != tail:
        return "torn"
    if record in allowed:
        return None
    return "foreign" if record in others else "torn"


def acked_lost(record, owners, cycle):
    """Whether RECORD (None: no file) drops a setting that a reply of this
    cycle said was stored. OWNERS: this file's requests of the cycle."""
    acked = [r.sent for r in cycle if r in owners and r.ok]
    if not acked:
        return False
    latest = max(acked)
    # The file must hold a record no older than the last one acknowledged:
    # one whose request had not finished when that one went out.
    holder = next((r for r in cycle if r.record == record), None)
    return holder is None or holder not in owners or (
        holder.replied is not None and holder.replied < latest)


def check(files, tail, sent, cycle, counts, say, erased=False):
    """Counts what the last cut, in the stream of requests CYCLE, left on
    the flash. A file that no request of the cycle wrote is left out of
    the counts: what it holds was counted after an earlier cut. ERASED:
    the cycle started from an erased flash, so no settings file is good
    unless a reply said one was stored."""
    cycle = [r for r in cycle if r.sent is not None]
    ports = {r.port for r in cycle}
    bad = []
    known = {SETTINGS} | {uart_copy(p) for p in PORTS}
    temps = {uart_copy(p) + ".tmp": p for p in PORTS}
    for name, content in files.items():
        if content is None:
            bad.append(f"{name}: not a regular file")
            counts["stray"] += 1
        elif name in temps:
            counts["temp_left"] += temps[name] in ports
        elif name == SETTINGS + ".tmp":
            counts["temp_left"] += 1
        elif name not in known:
            bad.append(f"{name}: a file nobody writes")
            counts["stray"] += 1

    every = {r.record for r in sent} | {FIRST_RECORD}
    settings = files.get(SETTINGS)
    if cycle:
        if settings is None:
            damage = "lost" if acked_lost(None, set(cycle), cycle) else (None if erased else "empty")
        else:
            damage = classify(settings, every, set(), tail)
            if damage is None and acked_lost(settings[:RECORD_SIZE], set(cycle), cycle):
                damage = "lost"
        if damage:
            counts[f"settings_{damage}"] += 1
            bad.append(f"{SETTINGS}: {damage}: {settings[:40]!r}")

    for port in ports:
        name = uart_copy(port)
        content = files.get(name)
        mine = {r.record for r in sent if r.port == port}
        owners = {r for r in cycle if r.port == port}
        if content is None:
            damage = "lost" if acked_lost(None, owners, cycle) else None
        else:
            damage = classify(content, mine, every - mine, tail)
            if damage is None and acked_lost(content[:RECORD_SIZE], owners, cycle):
                damage = "lost"
        if damage:
            counts[f"copy_{damage}"] += 1
            bad.append(f"{name}: {damage}: {len(content or b'')} bytes, {(content or b'')[:40]!r}")

    # A request cut between its record write and its port copy: its record
    # is in the settings file, its port copy does not hold it.
    if settings is not None:
        writer = next((r for r in cycle if r.record == settings[:RECORD_SIZE] and r.replied is None), None)
        if writer and (files.get(uart_copy(writer.port)) or b"")[:RECORD_SIZE] != writer.record:
            counts["between_write_and_copy"] += 1
    for line in bad:
        say(f"  damaged: {line}")
    return not bad


def erase(board):
    board.check(f"{EMPTY_FLASH} && sync")


def first_settings(board, tail):
    """Lays the first settings file, record and tail, on the erased flash."""
    erase(board)
    data = base64.b64encode(FIRST_RECORD + tail).decode()
    board.check(f"echo {data} | base64 -d > {SETTINGS} && sync")


def run(board, cycles, seed, say=print, requests_per_cycle=2000):
    """CYCLES cuts of BOARD's power from the seed SEED; the counts. The
    flash folder is erased first and left as the last cut left it."""
    rng = random.Random(seed)
    tail = bytes(rng.randrange(256) for _ in range(TAIL_SIZE))
    counts = dict.fromkeys(COUNTS, 0)
    used = {FIRST_RECORD}
    sent = []
    first_settings(board, tail)
    for n in range(cycles):
        erased = n % ERASED_EVERY == ERASED_EVERY - 1
        if erased:
            erase(board)
            counts["erased"] += 1
        cycle = [make_request(rng, used) for _ in range(requests_per_cycle)]
        cut_after = rng.uniform(*(ERASED_CUT_AFTER if erased else CUT_AFTER))
        cut_at = stream(board, cycle, cut_after)
        started = [r for r in cycle if r.sent is not None]
        sent += started
        in_flight = sum(1 for r in started if r.replied is None or r.replied > cut_at)
        counts["cuts"] += 1
        counts["in_flight"] += in_flight > 0
        for r in cycle:
            if r.replied is not None and r.replied > cut_at:
                r.replied, r.ok = None, False
        t0 = time.monotonic()
        board.power_on()
        booted = time.monotonic() - t0
        good = check(flash_files(board), b"" if erased else tail, sent, cycle, counts, say, erased)
        say(f"cycle {n + 1}: {'erased flash, ' if erased else ''}cut {cut_after:.2f} s into the stream, "
            f"{len(started)} requests sent, {in_flight} in flight; boot {booted:.1f} s; "
            f"{'ok' if good else 'DAMAGED'}")
        if erased:
            # Port copies without the tail would read as cut ones.
            first_settings(board, tail)
    return counts


def run_emulated(cycles, seed, say=print):
    """run() on the emulated board, on a flash image of its own."""
    with tempfile.TemporaryDirectory(prefix="power-cut-") as tmp:
        board = emuboard.Board(flash=os.path.join(tmp, "flash.img"))
        try:
            return run(board, cycles, seed, say)
        except BaseException:
            # Stopped or failed: the board is cut, not synced first.
            board.power_off()
            raise
        finally:
            board.stop()


def damaged(counts):
    return sum(counts[f"{f}_{d}"] for f in ("settings", "copy") for d in DAMAGE) + counts["stray"]


def summary(seed, counts):
    """The counts on a few lines."""
    settings = ", ".join(f"{d} {counts['settings_' + d]}" for d in DAMAGE)
    copies = ", ".join(f"{d} {counts['copy_' + d]}" for d in DAMAGE)
    return (f"seed {seed}: {counts['cuts']} cuts ({counts['erased']} from an erased flash), "
            f"{counts['in_flight']} with requests in flight, "
            f"{counts['between_write_and_copy']} between a record's write and its port copy\n"
            f"settings file damaged: {settings}\n"
            f"port copies damaged: {copies}\n"
            f"other files: {counts['stray']} stray, {counts['temp_left']} temporary copies left by a cut\n"
            f"damaged files: {damaged(counts)}")


def main(argv=None):
    # Stopped from outside, the board in hand is still cut.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    # 16: with cp straight to the port copy, about a third of the cuts
    # damaged a copy (bench/README.md), so 16 miss that fault once in a
    # thousand runs; about two minutes.
    p.add_argument("--cycles", type=int, default=16, help="cuts to make (default 16)")
    p.add_argument("--seed", type=int, default=None, help="seed (default: from the clock, printed)")
    args = p.parse_args(argv)
    seed = args.seed if args.seed is not None else int(time.time())
    print(f"power cut: seed {seed}, {args.cycles} cycles", flush=True)
    counts = run_emulated(args.cycles, seed, say=lambda s: print(s, flush=True))
    print(summary(seed, counts))
    return 1 if damaged(counts) else 0


if __name__ == "__main__":
    sys.exit(main())
