"""state in the simulated board: the object's values and failures, the
settings files and the flash folder's lock, and the stream (its bounds:
test_state_bounds.py).

The stream slots are files in the board's /tmp, which each simulated board
has of its own."""

import fcntl
import json
import os
import re
import select
import shutil
import subprocess
import threading
import time
import unittest

from harness.simboard import TIMEOUT, BoardTest, write_file
from harness.cases import ADC_CHANNELS, FLASH, padded_record, uart_query, uart_record
from harness.replies import (JSON, NOT_REGULAR, OTHER_SITE_REFUSED, OTHER_SITE_REQUESTS, STATE_REFUSED, STREAM_START,
                             UART_OK, exported, head, state_json, state_object, state_time, uart_echo, unexported,
                             untimed)

ADC = {n: b"%d\n" % (100 + n) for n in range(ADC_CHANNELS)}
ADC_VALUES = [100 + n for n in range(ADC_CHANNELS)]
RUNNING = {"period": b"1000000\n", "duty_cycle": b"500000\n", "enable": b"1\n"}
OTHER_BYTES = "not the bytes that uart stores for its seven numbers"
# What lock_within's bounded wait ends with.
LOCK_TIMED_OUT = "Resource temporarily unavailable"
# The stream slots' folder in the board's /tmp, for the tests' user (root).
SLOT_DIR = "state-streams.0"


def set_output(board, chip, files):
    """Output 0 of CHIP holding FILES ({name: bytes}); None: not exported."""
    pwm0 = os.path.join(board.pwm, f"pwmchip{chip}", "pwm0")
    shutil.rmtree(pwm0, ignore_errors=True)
    if files is not None:
        for name, data in files.items():
            write_file(os.path.join(pwm0, name), data)


def age(board, seconds=100):
    """Every file of the flash and the folder itself written SECONDS ago
    (in the future when SECONDS is below 0)."""
    then = time.time() - seconds
    for name in os.listdir(board.flash):
        os.utime(os.path.join(board.flash, name), (then, then))
    os.utime(board.flash, (then, then))


class Stream:
    """A state stream running on a board: its events as they arrive."""

    def __init__(self, test, board, trace_file=None, trace_calls=("open", "openat"), argv=None):
        """ARGV: (argv, environment) of board.command() to run instead."""
        if argv:
            self.proc = subprocess.Popen(argv[0], env=argv[1], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
        else:
            self.proc = board.start("state", "stream=1", trace_file, trace_calls=trace_calls)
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

    def timed_event(self):
        """The next event's data line, without "data: "."""
        event = self.read_until(b"\n\n")
        assert event.startswith(b"data: ") and event.count(b"\n") == 2, event
        return event[len(b"data: "):-2]

    def event(self):
        """The next event's data line without "data: " and without the
        object's time, for the tables; the time must be there."""
        data = self.timed_event()
        assert state_time(data) and data.startswith(b'{"t":'), data
        return untimed(data)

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
        # The board's channels beyond these have no file here.
        adc += ["No such file or directory"] * (ADC_CHANNELS - len(adc))
        self.assertEqual(untimed(r.stdout), JSON + state_json(state_object(adc, uart=[])) + b"\n")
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
        # No chip of the kernel's is named so: not chip 7.
        set_output(board, "007", RUNNING)
        r = self.run_on(board, "state")
        pwm = [exported(0, 1000000, 500000, 1), unexported(1), exported(3, error="period: Is a directory"),
               exported(10, error="duty_cycle: not a number"), exported(11, 18446744073709551615, 0, 0),
               exported(12, error="period: not a number")]
        self.assertEqual(untimed(r.stdout), JSON + state_json(state_object(ADC_VALUES, pwm, uart=[])) + b"\n")
        self.assertEqual((r.stderr, r.status), (b"", 0))

    def test_no_pwm_chips(self):
        board = self.board(adc=ADC)
        r = self.run_on(board, "state")
        self.assertEqual(untimed(r.stdout), JSON + state_json(state_object(ADC_VALUES, [], uart=[])) + b"\n")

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
        self.assertEqual(untimed(r.stdout), JSON + state_json(state_object(ADC_VALUES, uart=uart)) + b"\n")
        self.assertEqual((r.stderr, r.status), (b"", 0))
        self.assertEqual(r.files, before)
        self.assertEqual([flags for path, flags, ok in r.opens if "O_RDONLY" not in flags], [])

    def test_settings_files_that_are_not_regular(self):
        # Read under the flash folder's lock, a FIFO would hold state in its
        # open (and every uart request behind it), and a device node may act
        # on being opened: neither is opened. A symlink counts as what it
        # names; one that names nothing is there, and unreadable.
        board = self.board(adc=ADC, flash_files={"uart.ini": uart_record(2)})
        os.mkfifo(os.path.join(board.flash, "uart1.ini"))
        os.symlink("/dev/zero", os.path.join(board.flash, "uart2.ini"))
        os.mkfifo(os.path.join(board.flash, "fifo"))
        os.symlink("fifo", os.path.join(board.flash, "uart3.ini"))
        os.symlink("uart.ini", os.path.join(board.flash, "uart4.ini"))
        os.symlink("missing", os.path.join(board.flash, "uart7.ini"))
        r = self.run_on(board, "state", trace=True)
        uart = [
            ("uart.ini", (2, 115200, 8, 0, 1, 0, 0)),
            ("uart1.ini", "unreadable", NOT_REGULAR),
            ("uart2.ini", "unreadable", NOT_REGULAR),
            ("uart3.ini", "unreadable", NOT_REGULAR),
            ("uart4.ini", (2, 115200, 8, 0, 1, 0, 0)),
            ("uart7.ini", "unreadable", "No such file or directory"),
        ]
        self.assertEqual(untimed(r.stdout), JSON + state_json(state_object(ADC_VALUES, uart=uart)) + b"\n")
        self.assertEqual((r.stderr, r.status), (b"", 0))
        opened = {os.path.basename(path) for path, flags, ok in r.opens if path.startswith(FLASH + "/")}
        self.assertEqual(opened, {"uart.ini", "uart4.ini"})

    def test_client_gone(self):
        # A client that went before the reply: the program ends as after
        # the reply, with status 0 (not by SIGPIPE).
        board = self.board(adc=ADC, flash_files={"uart.ini": uart_record(2)})
        for query in (None, "stream=1"):
            with self.subTest(query=query):
                argv, env = board.command("state", query)
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                          stderr=subprocess.PIPE, timeout=TIMEOUT)
                finally:
                    os.close(write_end)
                self.assertEqual((proc.stderr, proc.returncode), (b"", 0))

    def test_flash_missing_or_erased(self):
        for name, flash, expected in (("erased", "rw", {"uart": []}),
                                      ("missing", "missing", {"uart_error": "No such file or directory"})):
            with self.subTest(name):
                r = self.run_on(self.board(adc=ADC, flash=flash), "state")
                self.assertEqual(untimed(r.stdout), JSON + state_json(state_object(ADC_VALUES, **expected)) + b"\n")
                self.assertEqual((r.stderr, r.status), (b"", 0))

    def test_lock_wait(self):
        # While a uart request holds the flash folder, the settings wait for
        # it a bounded time; the rest of the object is there either way. Its
        # time is when the channels were read, after the wait: within half a
        # second of the run's end, less the little it takes to write.
        settings = {"uart": [("uart.ini", (2, 115200, 8, 0, 1, 0, 0))]}
        for name, held, expected in (("released_during_the_wait", 1, settings),
                                     ("released_after_3_seconds", 3, settings),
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
                after = time.clock_gettime(time.CLOCK_MONOTONIC)
                if release:
                    release.join()
                fcntl.flock(folder, fcntl.LOCK_UN)
                self.assertEqual(untimed(r.stdout), JSON + state_json(state_object(ADC_VALUES, **expected)) + b"\n")
                self.assertEqual((r.stderr, r.status), (b"", 0))
                self.assertLess(after - state_time(r.stdout)[1], 0.5, after)

    def test_the_boards_time(self):
        # The sandbox shares the test's CLOCK_MONOTONIC (no time namespace;
        # qemu-arm passes the call through), so the object's time lies
        # between the clock read just before and just after the run, cut
        # to milliseconds.
        board = self.board(adc=ADC)
        before = time.clock_gettime(time.CLOCK_MONOTONIC)
        r = self.run_on(board, "state")
        after = time.clock_gettime(time.CLOCK_MONOTONIC)
        self.assertTrue(r.stdout.startswith(JSON + b'{"t":'), r.stdout)
        text, t = state_time(r.stdout)
        self.assertRegex(text, rb"^[1-9][0-9]*\.[0-9]{3}$|^0\.[0-9]{3}$")
        self.assertLessEqual(int(before * 1000) / 1000, t)
        self.assertLessEqual(t, after)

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

    def test_event_times_a_second_apart(self):
        # Each event carries the time its values were read: increasing, a
        # second apart (loosely: a busy machine delays a wake-up, never
        # brings one forward by half a second), the first one within the
        # stream's start and its arrival.
        board = self.board(adc=ADC)
        before = time.clock_gettime(time.CLOCK_MONOTONIC)
        stream = Stream(self, board)
        stream.read_until(STREAM_START)
        times = [state_time(stream.timed_event())[1]]
        self.assertLessEqual(int(before * 1000) / 1000, times[0])
        self.assertLessEqual(times[0], time.clock_gettime(time.CLOCK_MONOTONIC))
        times += [state_time(stream.timed_event())[1] for _ in range(3)]
        steps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(step > 0.5 for step in steps), times)
        self.assertEqual(stream.close(), 0)

    def test_adc_files_that_went(self):
        def reload_driver(board):
            # A driver reloaded: the ADC device's folder is a new one, which
            # a stream's folder handle from before no longer reaches. An
            # event may come while it is gone.
            def change():
                shutil.rmtree(board.iio)
                for n in range(ADC_CHANNELS):
                    write_file(os.path.join(board.iio, f"in_voltage{n}_raw"), b"%d\n" % (200 + n))
            return ADC_VALUES, change, [200 + n for n in range(ADC_CHANNELS)], False

        def value_file_replaced(board):
            # One value file replaced, in a device folder that looks as it
            # did, its old file failing every read from then on, as a gone
            # device's file does: every event shows the old value or the
            # new one, never the old file's failure. Channel 0 is a link,
            # through a folder of its own, to a process's oom_score_adj,
            # which reads 500 while the process runs and fails (ESRCH) once
            # it has gone; the link is then made a file holding 321.
            holder = subprocess.Popen(["sleep", "600"])
            self.addCleanup(lambda: holder.poll() is None and (holder.kill(), holder.wait()))
            with open(f"/proc/{holder.pid}/oom_score_adj", "w") as f:
                f.write("500")
            values = os.path.join(board.root, "values")
            os.makedirs(values)
            os.symlink(f"/proc/{holder.pid}/oom_score_adj", os.path.join(values, "in_voltage0_raw"))
            channel0 = os.path.join(board.iio, "in_voltage0_raw")
            os.unlink(channel0)
            os.symlink(os.path.join(values, "in_voltage0_raw"), channel0)
            def change():
                write_file(os.path.join(values, "new"), b"321\n")
                os.rename(os.path.join(values, "new"), os.path.join(values, "in_voltage0_raw"))
                holder.kill()
                holder.wait()
            return [500] + ADC_VALUES[1:], change, [321] + ADC_VALUES[1:], True

        for lay in (reload_driver, value_file_replaced):
            with self.subTest(lay.__name__):
                board = self.board(adc=ADC)
                first, change, then, only_these = lay(board)
                stream = Stream(self, board)
                stream.read_until(STREAM_START)
                before = state_json(state_object(first, uart=[]))
                self.assertEqual(stream.event(), before)
                change()
                later = state_json(state_object(then, uart=[]))
                events = []
                while len(events) < 3 and later not in events:
                    events.append(stream.event())
                self.assertIn(later, events)
                if only_these:
                    self.assertEqual(set(events) - {before, later}, set())
                self.assertEqual(stream.close(), 0)

    def test_output_unexported_and_exported_again(self):
        # An unexport takes output 0's folder away and an export makes a
        # new one, with files of its own: the stream shows the output gone,
        # then the new folder's values, never the files read before.
        board = self.board(adc=ADC, pwm_chips=(0, 1))
        set_output(board, 0, RUNNING)
        set_output(board, 1, RUNNING)
        stream = Stream(self, board)
        stream.read_until(STREAM_START)
        running = exported(1, 1000000, 500000, 1)
        self.assertEqual(stream.event(), state_json(state_object(ADC_VALUES, [exported(0, 1000000, 500000, 1),
                                                                              running], uart=[])))
        set_output(board, 0, None)
        gone = state_json(state_object(ADC_VALUES, [unexported(0), running], uart=[]))
        self.assertIn(gone, [stream.event() for _ in range(2)])
        set_output(board, 0, {"period": b"2000000\n", "duty_cycle": b"0\n", "enable": b"0\n"})
        again = state_json(state_object(ADC_VALUES, [exported(0, 2000000, 0, 0), running], uart=[]))
        events = [stream.event() for _ in range(2)]
        self.assertIn(again, events)
        self.assertEqual(stream.event(), again, events)
        # Unexported and exported again between two events: the stream
        # never sees it gone (and a file system may give the new folder
        # the number of the one just removed).
        set_output(board, 0, RUNNING)
        self.assertIn(state_json(state_object(ADC_VALUES, [exported(0, 1000000, 500000, 1), running], uart=[])),
                      [stream.event() for _ in range(2)])
        self.assertEqual(stream.close(), 0)

    def test_settings_read_again_only_when_changed(self):
        # Also where the files' times are ahead of the clock, as on a board
        # without a real-time clock that boots behind the flash's times:
        # no lock taken, no file opened, for a second that changed nothing.
        # And where uart.ini is a symlink to a file on another partition,
        # which a save writes through the link: the change is the file's.
        for name, seconds_ago, linked in (("past", 100, False), ("future", -86400, False),
                                          ("symlink_to_another_folder", 100, True)):
            with self.subTest(name):
                board = self.board(adc=ADC, flash_files={} if linked else {"uart.ini": uart_record(2)})
                if linked:
                    elsewhere = os.path.join(board.root, "elsewhere", "uart.ini")
                    write_file(elsewhere, uart_record(2))
                    os.symlink(elsewhere, os.path.join(board.flash, "uart.ini"))
                    then = time.time() - seconds_ago
                    os.utime(os.path.join(board.flash, "uart.ini"), (then, then), follow_symlinks=False)
                age(board, seconds_ago)
                trace = os.path.join(board.root, "strace.log")
                stream = Stream(self, board, trace, ("open", "openat", "flock", "pread64"))
                stream.read_until(STREAM_START)
                for _ in range(5):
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
                # Each event reads the settings, then the channels up to 5,
                # each channel from its file kept open: per event, the
                # shared locks taken and the opens of the settings file.
                events = re.split(r"pread64\(\d+<[^>]*/in_voltage5_raw>", log)[:-1]
                locks = [chunk.count("LOCK_SH") for chunk in events]
                opens = [chunk.count(f'"{FLASH}/uart.ini"') for chunk in events]
                self.assertEqual((locks[:5], opens[:5]), ([1, 0, 0, 0, 0], [1, 0, 0, 0, 0]), (locks, opens))
                self.assertIn(1, opens[5:], opens)

    def test_events_while_a_writer_holds_the_lock(self):
        # A stream never waits for the lock that uart holds or waits for:
        # an event comes each second with the channels and the outputs, and
        # the settings read a second before, or, with none read yet, why
        # they are missing. The new settings come once the lock is free.
        # No two events are closer than half a second, however late one
        # was; the bound on the other side is loose for a busy machine.
        old = {"uart": [("uart.ini", (2, 115200, 8, 0, 1, 0, 0))]}
        for name, locked_first, expected in (("settings_read_before", False, old),
                                             ("no_settings_read_yet", True, {"uart_error": LOCK_TIMED_OUT})):
            with self.subTest(name):
                board = self.board(adc=ADC, pwm_chips=(0,), flash_files={"uart.ini": uart_record(2)})
                set_output(board, 0, RUNNING)
                age(board)
                folder = os.open(board.flash, os.O_RDONLY | os.O_DIRECTORY)
                self.addCleanup(os.close, folder)
                if locked_first:
                    fcntl.flock(folder, fcntl.LOCK_EX)
                stream = Stream(self, board)
                stream.read_until(STREAM_START)
                pwm = [exported(0, 1000000, 500000, 1)]
                self.assertEqual(stream.event(), state_json(state_object(ADC_VALUES, pwm, **expected)))
                fcntl.flock(folder, fcntl.LOCK_EX)
                write_file(os.path.join(board.flash, "uart.ini"), uart_record(5))
                # Longer than the wait of a snapshot, twice over.
                held_until = time.monotonic() + 12
                events = []
                while time.monotonic() < held_until:
                    events.append(stream.timed_event())
                fcntl.flock(folder, fcntl.LOCK_UN)
                self.assertEqual({untimed(e) for e in events}, {state_json(state_object(ADC_VALUES, pwm, **expected))})
                new = state_json(state_object(ADC_VALUES, pwm, uart=[("uart.ini", (5, 115200, 8, 0, 1, 0, 0))]))
                for _ in range(3):
                    events.append(stream.timed_event())
                    if untimed(events[-1]) == new:
                        break
                else:
                    self.fail("the new settings never came")
                times = [state_time(e)[1] for e in events]
                steps = [round(b - a, 3) for a, b in zip(times, times[1:])]
                self.assertTrue(all(0.5 <= step < 2.5 for step in steps), steps)
                self.assertEqual(stream.close(), 0)

    def test_readers_do_not_keep_a_save_out(self):
        # flock grants a shared lock beside other shared holders however
        # long an exclusive request has waited: readers that overlap, each
        # holding the lock a second (strace holds each one's flock there),
        # would keep a uart save out past its wait. The save goes first.
        # Four at a time hold it, one starting each quarter second, from
        # before the save until after its wait would have ended.
        board = self.board(adc=ADC, flash_files={"uart.ini": uart_record(2)})
        readers = []
        save = None
        for i in range(24):
            argv, env = board.command("state", trace_file="/dev/null", trace_calls=("flock",))
            argv = argv[:1] + ["-e", "inject=flock:delay_exit=1000000"] + argv[1:]
            readers.append(subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE))
            if i == 4:
                save = board.start("uart", uart_query(port=3))
            time.sleep(0.25)
        r = board.collect(save)
        self.assertEqual((r.stdout, r.stderr, r.status),
                         (head("uart", uart_query(port=3)) + uart_echo(port=3) + UART_OK, b"", 0))
        for reader in readers:
            out, err = reader.communicate(timeout=TIMEOUT)
            self.assertEqual((err, reader.returncode), (b"", 0))
            self.assertTrue(out.startswith(JSON), out)
            self.assertIn("uart", json.loads(out[len(JSON):]), out)


class OtherSite(BoardTest):
    def test_streams_only_for_the_boards_own_pages_and_non_browsers(self):
        # Another site's page cannot read a snapshot, so it is served to
        # every request; a stream would hold a slot for that page.
        for name, request, refused in OTHER_SITE_REQUESTS:
            with self.subTest(name):
                board = self.board(adc=ADC)
                if refused:
                    r = self.run_on(board, "state", "stream=1", trace=True, request_env=request)
                    self.assertEqual((r.stdout, r.stderr, r.status), (OTHER_SITE_REFUSED, b"", 1))
                    self.assertEqual(r.opens, [])
                    self.assertFalse(os.path.lexists(os.path.join(board.tmp, SLOT_DIR)), "a refused stream took a slot")
                else:
                    proc = board.start("state", "stream=1", request_env=request)
                    try:
                        self.assertEqual(proc.stdout.read(len(STREAM_START)), STREAM_START)
                    finally:
                        proc.stdout.close()
                        self.assertEqual(proc.wait(TIMEOUT), 0)
                        proc.stderr.close()
                r = self.run_on(board, "state", request_env=request)
                self.assertEqual(r.status, 0)
                self.assertTrue(r.stdout.startswith(JSON + b'{"t":'), r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
