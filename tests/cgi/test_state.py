"""state in the simulated board: the object's values and failures, the
settings files and the flash folder's lock, the stream and its cap.

The stream slots are abstract UNIX socket names, which every sandbox of
the machine shares: no other state stream may run beside these tests."""

import fcntl
import os
import select
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from simboard import TIMEOUT, BoardTest, write_file  # noqa: E402
from cases import FLASH, padded_record, uart_record  # noqa: E402
from replies import (JSON, STATE_REFUSED, STREAM_BUSY, STREAM_SLOTS, STREAM_START, exported,  # noqa: E402
                     head, state_json, state_object, unexported)

ADC = {n: b"%d\n" % (100 + n) for n in range(6)}
ADC_VALUES = [100 + n for n in range(6)]
RUNNING = {"period": b"1000000\n", "duty_cycle": b"500000\n", "enable": b"1\n"}
OTHER_BYTES = "not the bytes that uart stores for its seven numbers"
# What lock_within's bounded wait ends with.
LOCK_TIMED_OUT = "Resource temporarily unavailable"


def set_output(board, chip, files):
    """Output 0 of CHIP holding FILES ({name: bytes}); None: not exported."""
    pwm0 = os.path.join(board.pwm, f"pwmchip{chip}", "pwm0")
    shutil.rmtree(pwm0, ignore_errors=True)
    if files is not None:
        for name, data in files.items():
            write_file(os.path.join(pwm0, name), data)


def age(board, seconds=100):
    """Every file of the flash and the folder itself written SECONDS ago."""
    then = time.time() - seconds
    for name in os.listdir(board.flash):
        os.utime(os.path.join(board.flash, name), (then, then))
    os.utime(board.flash, (then, then))


class Stream:
    """A state stream running on a board: its events as they arrive."""

    def __init__(self, test, board, trace_file=None):
        self.proc = board.start("state", "stream=1", trace_file)
        self.board = board
        self.buffer = b""
        test.addCleanup(self.close)

    def read_until(self, end):
        """Bytes up to and including END, waiting for them."""
        deadline = time.monotonic() + TIMEOUT
        while end not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            data = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not data:
                raise AssertionError(f"the stream ended or stalled after {self.buffer[-300:]!r}")
            self.buffer += data
        head, _, self.buffer = self.buffer.partition(end)
        return head + end

    def event(self):
        """The next event's data line, without "data: "."""
        event = self.read_until(b"\n\n")
        assert event.startswith(b"data: ") and event.count(b"\n") == 2, event
        return event[len(b"data: "):-2]

    def close(self):
        """Closes the client's end; the status the program ended with."""
        if self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()
        try:
            self.proc.wait(TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stderr.close()
        return self.proc.returncode


class Snapshot(BoardTest):
    def test_adc_values_and_failures(self):
        board = self.board(adc={0: b"4095\n", 1: b"12345\n", 2: b"", 5: b"7\n"}, adc_readonly=(5,))
        os.makedirs(os.path.join(board.iio, "in_voltage4_raw"))
        r = self.run_on(board, "state", trace=True)
        # Channel 1: four bytes are read, as adc reads them; 2: an empty
        # read is 0; 3: missing; 4: the read fails; 5: only read, never
        # written, so a file the server may not write still gives its value.
        adc = [4095, 1234, 0, "No such file or directory", "Is a directory", 7]
        self.assertEqual(r.stdout, JSON + state_json(state_object(adc, uart=[])) + b"\n")
        self.assertEqual((r.stderr, r.status), (b"", 0))
        self.assertEqual([flags for path, flags, ok in r.opens if "O_RDONLY" not in flags], [])

    def test_pwm_chips(self):
        board = self.board(adc=ADC, pwm_chips=(0, 1, 3, 10, 11, 12))
        set_output(board, 0, RUNNING)
        set_output(board, 1, None)
        set_output(board, 3, {name: data for name, data in RUNNING.items() if name != "period"})
        os.makedirs(os.path.join(board.pwm, "pwmchip3", "pwm0", "period"))
        set_output(board, 10, {**RUNNING, "duty_cycle": b"50x\n"})
        set_output(board, 11, {"period": b"18446744073709551615\n", "duty_cycle": b"0\n", "enable": b"0\n"})
        set_output(board, 12, {**RUNNING, "period": b"18446744073709551616\n"})
        os.makedirs(os.path.join(board.pwm, "pwmchipx"))
        os.makedirs(os.path.join(board.pwm, "pwm0"))
        r = self.run_on(board, "state")
        pwm = [exported(0, 1000000, 500000, 1), unexported(1), exported(3, error="period: Is a directory"),
               exported(10, error="duty_cycle: not a number"), exported(11, 18446744073709551615, 0, 0),
               exported(12, error="period: not a number")]
        self.assertEqual(r.stdout, JSON + state_json(state_object(ADC_VALUES, pwm, uart=[])) + b"\n")
        self.assertEqual((r.stderr, r.status), (b"", 0))

    def test_no_pwm_chips(self):
        board = self.board(adc=ADC)
        r = self.run_on(board, "state")
        self.assertEqual(r.stdout, JSON + state_json(state_object(ADC_VALUES, [], uart=[])) + b"\n")

    def test_settings_files(self):
        files = {
            "uart.ini": uart_record(2) + b"older bytes beyond the record stay",
            "uart1.ini": uart_record(1, -2147483648, 8, 0, 1, 0, -1),
            "uart2.ini": b"2,9600,8,0,1,0,0",
            "uart3.ini": padded_record("3,9600,8,0,1,0"),
            "uart4.ini": padded_record("4,9600,8,0,1,0,0\n"),
            "uart5.ini": b"5555,2222,3333,4444,5555,6,777",
            "uart7.ini": padded_record("7,9600,8,0,1,0,2147483648"),
            "uart9.ini": padded_record("+9, 9600,8,0,1,0,0"),
            "uart10.ini": uart_record(10, 9600, 7, 2, 2, 1, 1),
            # Neither a settings file nor a port copy.
            "uart11.ini": uart_record(11), "uart.ini.tmp": b"",
        }
        board = self.board(adc=ADC, flash_files=files)
        os.makedirs(os.path.join(board.flash, "uart6.ini"))
        before = board.files()
        r = self.run_on(board, "state", trace=True)
        uart = [
            ("uart.ini", (2, 115200, 8, 0, 1, 0, 0)),
            ("uart1.ini", (1, -2147483648, 8, 0, 1, 0, -1)),
            ("uart2.ini", "damaged", "shorter than the 30-byte record"),
            ("uart3.ini", "damaged", "not seven numbers separated by commas"),
            ("uart4.ini", "damaged", OTHER_BYTES),
            ("uart5.ini", "damaged", OTHER_BYTES),
            ("uart6.ini", "unreadable", "Is a directory"),
            ("uart7.ini", "damaged", "not seven numbers separated by commas"),
            ("uart9.ini", "damaged", OTHER_BYTES),
            ("uart10.ini", (10, 9600, 7, 2, 2, 1, 1)),
        ]
        self.assertEqual(r.stdout, JSON + state_json(state_object(ADC_VALUES, uart=uart)) + b"\n")
        self.assertEqual((r.stderr, r.status), (b"", 0))
        self.assertEqual(r.files, before)
        self.assertEqual([flags for path, flags, ok in r.opens if "O_RDONLY" not in flags], [])

    def test_flash_missing_or_erased(self):
        for name, flash, expected in (("erased", "rw", {"uart": []}),
                                      ("missing", "missing", {"uart_error": "No such file or directory"})):
            with self.subTest(name):
                r = self.run_on(self.board(adc=ADC, flash=flash), "state")
                self.assertEqual(r.stdout, JSON + state_json(state_object(ADC_VALUES, **expected)) + b"\n")
                self.assertEqual((r.stderr, r.status), (b"", 0))

    def test_lock_wait(self):
        # While a uart request holds the flash folder, the settings wait for
        # it a bounded time; the rest of the object is there either way.
        for name, held, expected in (("released_during_the_wait", 1, {"uart": [("uart.ini", (2, 115200, 8, 0, 1, 0, 0))]}),
                                     ("held_past_the_wait", None, {"uart_error": LOCK_TIMED_OUT})):
            with self.subTest(name):
                board = self.board(adc=ADC, flash_files={"uart.ini": uart_record(2)})
                folder = os.open(board.flash, os.O_RDONLY | os.O_DIRECTORY)
                self.addCleanup(os.close, folder)
                fcntl.flock(folder, fcntl.LOCK_EX)
                release = threading.Timer(held, fcntl.flock, (folder, fcntl.LOCK_UN)) if held else None
                if release:
                    release.start()
                r = self.run_on(board, "state")
                if release:
                    release.join()
                fcntl.flock(folder, fcntl.LOCK_UN)
                self.assertEqual(r.stdout, JSON + state_json(state_object(ADC_VALUES, **expected)) + b"\n")
                self.assertEqual((r.stderr, r.status), (b"", 0))

    def test_other_queries_refused(self):
        board = self.board(adc=ADC, flash_files={"uart.ini": uart_record(2)})
        for query in ("stream=0", "stream=1&x=1", "x", "stream=1 "):
            with self.subTest(query):
                r = self.run_on(board, "state", query, trace=True)
                self.assertEqual((r.stdout, r.stderr, r.status), (head("state", query) + STATE_REFUSED, b"", 0))
                self.assertEqual(r.opens, [])


class Streaming(BoardTest):
    def test_events_follow_the_board(self):
        board = self.board(adc=ADC, pwm_chips=(0,), flash_files={"uart.ini": uart_record(2)})
        set_output(board, 0, None)
        age(board)
        stream = Stream(self, board)
        self.assertEqual(stream.read_until(b"retry: 1000\n\n"), STREAM_START)
        first = state_object(ADC_VALUES, [unexported(0)], [("uart.ini", (2, 115200, 8, 0, 1, 0, 0))])
        self.assertEqual(stream.event(), state_json(first))
        # A uart request (in place, the same size: on a flash that counts
        # whole seconds it may look unchanged) and a dutyprobe request.
        write_file(os.path.join(board.flash, "uart.ini"), uart_record(3, 9600))
        write_file(os.path.join(board.flash, "uart3.ini"), uart_record(3, 9600))
        set_output(board, 0, RUNNING)
        write_file(os.path.join(board.iio, "in_voltage0_raw"), b"2047\n")
        later = state_object([2047] + ADC_VALUES[1:], [exported(0, 1000000, 500000, 1)],
                             [("uart.ini", (3, 9600, 8, 0, 1, 0, 0)), ("uart3.ini", (3, 9600, 8, 0, 1, 0, 0))])
        events = [stream.event() for _ in range(3)]
        self.assertEqual(events[-1], state_json(later), events)
        self.assertEqual(stream.close(), 0, "a client that went is the stream's end")

    def test_settings_read_again_only_when_changed(self):
        board = self.board(adc=ADC, flash_files={"uart.ini": uart_record(2)})
        age(board)
        trace = os.path.join(board.root, "strace.log")
        stream = Stream(self, board, trace)
        stream.read_until(STREAM_START)
        for _ in range(4):
            stream.event()
        write_file(os.path.join(board.flash, "uart.ini"), uart_record(4))
        changed = state_json(state_object(ADC_VALUES, uart=[("uart.ini", (4, 115200, 8, 0, 1, 0, 0))]))
        for _ in range(3):
            if stream.event() == changed:
                break
        else:
            self.fail("the changed settings never came")
        stream.close()
        with open(trace) as f:
            log = f.read()
        # Each event reads the settings, then the channels up to 5: the
        # opens of the settings file per event.
        per_event = [chunk.count(f'"{FLASH}/uart.ini"') for chunk in log.split("in_voltage5_raw")[:-1]]
        self.assertEqual(per_event[:4], [1, 0, 0, 0], per_event)
        self.assertIn(1, per_event[4:], per_event)

    def test_stream_cap(self):
        board = self.board(adc=ADC)
        streams = []
        for _ in range(STREAM_SLOTS):
            s = Stream(self, board)
            streams.append(s)
        for s in streams:
            s.read_until(STREAM_START)
        r = self.run_on(board, "state", "stream=1")
        self.assertEqual((r.stdout, r.stderr, r.status), (STREAM_BUSY, b"", 1))
        # A slot is free again as soon as its stream has ended.
        self.assertEqual(streams.pop().close(), 0)
        again = Stream(self, board)
        self.assertEqual(again.read_until(STREAM_START), STREAM_START)
        again.event()


if __name__ == "__main__":
    unittest.main(verbosity=2)
