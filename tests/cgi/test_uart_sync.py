"""What uart's stores bring to the flash, and in which order, recorded with
strace as it handles a request (uart and the shell and cp it starts).

uart promises that what it stores is on the flash before the reply ends,
and that a power cut leaves each file with the old record or the new one.
The host's page cache hides a missing sync, and so does a flash that writes
at write(), so the replies and files of the other tests cannot show one:
the order of the calls can. Each chain of a case must appear in this order,
all before the reply is finished (uart's last write to standard output):

- a record written in place: its write, then the fsync of uart.ini;
- a first settings file: the write and fsync of uart.ini.tmp, its rename to
  uart.ini, then the fsync of the flash folder;
- a port copy: cp's copy into uart<N>.ini.tmp, its fsync, the rename over
  uart<N>.ini, then the fsync of the flash folder.
"""

import os
import re
import subprocess
import unittest

from harness.simboard import TIMEOUT, BoardTest
from harness.cases import FLASH, SETTINGS, uart_copy, uart_query, uart_record
from harness.replies import UART_OK

# Every way a program or cp may put data into a file, sync it, rename it or
# write the reply.
CALLS = ("write", "writev", "pwrite64", "pwritev", "copy_file_range", "sendfile", "splice",
         "fsync", "fdatasync", "rename", "renameat", "renameat2")
# The argument that names the file written to, for calls other than write's.
TARGET_ARG = {"copy_file_range": 2, "splice": 2}

CALL_LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)")
UNFINISHED = re.compile(r"^(\d+) +(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. (\w+) resumed>.*\) += (-?\d+)")
FD_PATH = re.compile(r"^\s*(\d+)<([^>]*)>")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def event(name, args):
    """A call that succeeded as ("data", path), ("sync", path),
    ("rename", from, to) or ("reply",); None for others."""
    # The file descriptors come before any data the call carries.
    parts = args.split(", ", 3)
    if name.startswith("rename"):
        paths = QUOTED.findall(args)
        return ("rename", paths[0], paths[1])
    m = FD_PATH.match(parts[TARGET_ARG.get(name, 0)])
    if not m:
        return None
    fd, path = m.groups()
    if name in ("fsync", "fdatasync"):
        return ("sync", path)
    if fd == "1" and name in ("write", "writev"):
        return ("reply",)
    return ("data", path)


def parse_calls(log):
    """The events of an strace -f -y log, in order."""
    events, pending = [], {}
    for line in log.splitlines():
        m = CALL_LINE.match(line)
        if m:
            pid, name, args, ret = m.groups()
        elif (m := UNFINISHED.match(line)):
            pending[m.group(1)] = m.group(2, 3)
            continue
        elif (m := RESUMED.match(line)) and m.group(1) in pending:
            pid, ret = m.group(1), m.group(3)
            name, args = pending.pop(pid)
        else:
            continue
        if int(ret) >= 0 and (e := event(name, args)):
            events.append(e)
    return events


def record_chain(path):
    """A record written in place at PATH, then synced."""
    return [("data", path), ("sync", path)]


def placed_chain(temp, path):
    """TEMP written and synced, renamed to PATH, the new name synced."""
    return [("data", temp), ("sync", temp), ("rename", temp, path), ("sync", FLASH)]


FIRST_FILE = placed_chain(SETTINGS + ".tmp", SETTINGS)


def copy_chain(port):
    return placed_chain(uart_copy(port) + ".tmp", uart_copy(port))


def missing_order(events, chain):
    """None when CHAIN happens in order before the reply is finished, else
    what is missing. A file's data step is its last data call: a sync must
    follow every write."""
    end = max((i for i, e in enumerate(events) if e == ("reply",)), default=len(events))
    at = -1
    for step in chain:
        if step[0] == "data":
            found = [i for i, e in enumerate(events) if e == step]
            found = found[-1:] if found and found[-1] > at else []
        else:
            found = [i for i, e in enumerate(events) if e == step and i > at][:1]
        if not found:
            return f"{step} after {chain[:chain.index(step)]}"
        at = found[0]
        if at > end:
            return f"{step} after the reply"
    return None


class Order(BoardTest):
    def run_traced(self, board, query):
        log = os.path.join(board.root, "calls.log")
        argv, env = board.command("uart", query, trace_file=log, trace_calls=CALLS)
        proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT, umask=board.umask)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.endswith(UART_OK), proc.stdout)
        with open(log) as f:
            return parse_calls(f.read()), board.files()

    def test_stored_then_synced_before_the_reply(self):
        old = b"9,9600,7,1,2,1,1".ljust(30, b"\0")
        # (name, flash before, port, chains that must each happen in order)
        cases = [
            ("existing_file_port_0", {"uart.ini": old}, 0, [record_chain(SETTINGS)]),
            ("first_file_port_0", {}, 0, [FIRST_FILE]),
            ("port_copy_replaced", {"uart.ini": old, "uart2.ini": old}, 2,
             [record_chain(SETTINGS), copy_chain(2)]),
            ("first_file_and_port_copy", {}, 10, [FIRST_FILE, copy_chain(10)]),
        ]
        for name, flash, port, chains in cases:
            with self.subTest(name):
                board = self.board(flash_files=flash)
                events, files = self.run_traced(board, uart_query(port=port))
                self.assertEqual(files[SETTINGS], uart_record(port=port))
                for chain in chains:
                    self.assertIsNone(missing_order(events, chain), events)


if __name__ == "__main__":
    unittest.main(verbosity=2)
