"""Faults of the board around the CGI programs: a full flash that already
holds settings, files that are directories, a PWM chip laid read-only, a
lock held past the wait's bound, a failed read of an ADC value file, a
QUERY_STRING of 120 KB and bytes that are not UTF-8, a web server that
starts its programs with SIGCHLD ignored or SIGALRM blocked. Each run must end with
the documented reply and status, and leave every file that it had no
business changing as it was. (Read-only and missing flash, a full empty
flash and read-only value files are in test_uart.py and test_adc.py.)"""

import fcntl
import os
import re
import select
import subprocess
import sys
import time
import unittest

from harness.simboard import TIMEOUT, BoardTest
from harness.cases import (LOCK_WAIT_SECONDS, PWM, RECORD_SIZE, SETTINGS, Result, pwm_file, uart_copy, uart_query,
                           uart_record, value_file)
from harness import replies
from harness.simboard import BUILD_KIND, EMULATOR, cgi_path
from harness.replies import (ADC_OK, ADC_OPEN_FAILED, ADC_QUERY_ECHO, ADC_READ_FAILED, DUTY_LOCK_FAILED,
                             DUTY_QUERY_ECHO, LOCK_WAITED_OUT, DUTY_SET_FAILED, INVALID, UART_COPY_FAILED, UART_LOCK_FAILED, UART_OK,
                             UART_OPEN_FAILED, UART_QUERY_ECHO, UART_SETTINGS_SYNC_FAILED, UART_SYNC_FAILED, adc_result,
                             head, uart_echo, STREAM_START)

# The ordinary queries as bytes: the cases below add bytes that are not UTF-8.
UART_QUERY = replies.UART_QUERY.encode()
ADC_QUERY = replies.ADC_QUERY.encode()
DUTY_QUERY = replies.DUTY_QUERY.encode()
UART_RECORD = uart_record()
ADC_REPLY = ADC_QUERY_ECHO + adc_result(77)
DUTY_REPLY = DUTY_QUERY_ECHO + adc_result(77)
PWM0_SET = {pwm_file(0, "pwm0/enable"): b"1\n",
            pwm_file(0, "pwm0/period"): b"1000000\n", pwm_file(0, "pwm0/duty_cycle"): b"500000\n"}

# The longest tail that keeps QUERY_STRING=... within the kernel's 128 KiB
# for one environment string is a little over 120 KiB: use 120 KiB.
LONG = 120 * 1024


def read_text(path):
    with open(path) as f:
        return f.read()


def text(data):
    """DATA as a str that the environment passes on byte for byte."""
    return data.decode("utf-8", "surrogateescape")


# The library that makes a lock, a sync or a read fail; none for static programs.
FAULT_LIB = os.environ.get("CGI_FAULT_LIB", "")

# Execs its arguments with SIGALRM blocked, as a web server may start its
# programs: the mask is inherited, and the lock's wait ends by SIGALRM.
BLOCK_SIGALRM = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM}); "
                 "os.execvp(sys.argv[1], sys.argv[1:])")


def run_with(board, prog, query, bwrap=()):
    """Runs PROG on BOARD with extra bwrap options laid over the board's."""
    argv, env = board.command(prog, query)
    cut = argv.index("--")
    argv = argv[:cut] + list(bwrap) + argv[cut:]
    proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT, umask=board.umask)
    return Result(status=proc.returncode, stdout=proc.stdout, stderr=proc.stderr, files=board.files())


class Flash(BoardTest):
    def test_full_flash_keeps_settings_in_place(self):
        # A full flash that already holds the settings file: the record is
        # written over its first 30 bytes, which needs no new room.
        old = b"9,9600,7,1,2,1,1".ljust(64, b"\xaa")
        board = self.board(flash="full", flash_files={"uart.ini": old})
        q = uart_query(port=0).encode()
        r = self.run_on(board, "uart", text(q))
        self.assertEqual(r.stdout, head("uart", q) + uart_echo(port=0) + UART_OK)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {SETTINGS: uart_record(port=0) + old[RECORD_SIZE:]})

    def test_full_flash_without_room_for_the_copy(self):
        # The record fits in place, but there is no room for the new port
        # copy: cp says why on standard error, the reply and the status say
        # the copy failed, and the old port copy, if any, stays whole.
        old = b"9,9600,7,1,2,1,1".ljust(30, b"\0")
        cases = [
            ("no_port_copy", {}),
            ("old_port_copy", {"uart2.ini": old}),
        ]
        for name, copies in cases:
            with self.subTest(name):
                board = self.board(flash="full", flash_files={"uart.ini": old, **copies})
                r = self.run_on(board, "uart", text(UART_QUERY))
                self.assertEqual(r.stdout,
                                 head("uart", UART_QUERY) + UART_QUERY_ECHO + UART_OK + UART_COPY_FAILED % 2)
                self.assertIn(b"No space left on device", r.stderr)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, {SETTINGS: UART_RECORD, **{uart_copy(2): d for d in copies.values()}})

    def test_settings_file_that_is_a_directory(self):
        board = self.board(flash_files={"uart.ini/keep": b"x", "uart2.ini": b"old copy"})
        before = board.files()
        r = self.run_on(board, "uart", text(UART_QUERY))
        self.assertEqual(r.stdout, head("uart", UART_QUERY) + UART_QUERY_ECHO + UART_OPEN_FAILED)
        self.assertEqual(r.stderr, b"SPI: Is a directory\n")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.files, before)

    def test_port_copy_that_is_a_directory(self):
        # cp would put the file inside the directory and succeed: the copy
        # is reported failed instead, and nothing is left behind. The same
        # holds for the temporary file that cp writes first.
        cases = [
            ("empty", "uart2.ini", {}),
            ("holding_a_file", "uart2.ini", {"uart2.ini/keep": b"x"}),
            ("temporary_copy", "uart2.ini.tmp", {"uart2.ini": b"old copy"}),
        ]
        for name, directory, files in cases:
            with self.subTest(name):
                board = self.board(flash_files=files)
                os.makedirs(os.path.join(board.flash, directory), exist_ok=True)
                before = board.files()
                r = self.run_on(board, "uart", text(UART_QUERY))
                self.assertEqual(r.stdout, head("uart", UART_QUERY) + UART_QUERY_ECHO + UART_OK + UART_COPY_FAILED % 2)
                self.assertEqual(r.stderr, b"SPI: Is a directory\n")
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, {**before, SETTINGS: UART_RECORD})
                self.assertEqual(sorted(os.listdir(os.path.join(board.flash, directory))),
                                 sorted(os.path.basename(f) for f in files if f.startswith(directory + "/")))

    def test_temporary_copy_left_by_a_power_cut(self):
        # A cut between cp and the rename leaves the temporary copy; the
        # next copy of that port replaces it and leaves none.
        board = self.board(flash_files={"uart2.ini.tmp": b"2,9600,8", "uart2.ini": b"old copy"})
        r = self.run_on(board, "uart", text(UART_QUERY))
        self.assertEqual(r.stdout, head("uart", UART_QUERY) + UART_QUERY_ECHO + UART_OK)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {SETTINGS: UART_RECORD, uart_copy(2): UART_RECORD})

    def test_settings_file_left_by_a_power_cut(self):
        # A first settings file is written under a temporary name: a cut
        # before its rename leaves that, and no settings file. The next
        # request replaces it.
        board = self.board(flash_files={"uart.ini.tmp": b"2,9600,8"})
        r = self.run_on(board, "uart", text(UART_QUERY))
        self.assertEqual(r.stdout, head("uart", UART_QUERY) + UART_QUERY_ECHO + UART_OK)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {SETTINGS: UART_RECORD, uart_copy(2): UART_RECORD})


def run_faulted(board, prog, query, fault):
    """Runs PROG on BOARD with the fault library making FAULT happen."""
    argv, env = board.command(prog, query)
    env["CGI_FAULT"] = fault
    if EMULATOR:
        # Into the guest only: qemu itself must not load a board library.
        at = argv.index(EMULATOR[0]) + 1
        argv = argv[:at] + ["-E", "LD_PRELOAD=" + FAULT_LIB] + argv[at:]
    else:
        # Set inside the sandbox: bwrap would load the library itself.
        preload = FAULT_LIB
        if BUILD_KIND == "sanitize":
            ldd = subprocess.run(["ldd", cgi_path(prog)], capture_output=True, text=True).stdout
            preload = re.search(r"libasan\.so\S* => (\S+)", ldd).group(1) + ":" + FAULT_LIB
        cut = argv.index("--")
        argv = argv[:cut] + ["--setenv", "LD_PRELOAD", preload] + argv[cut:]
    proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT, umask=0o022)
    return Result(status=proc.returncode, stdout=proc.stdout, stderr=proc.stderr, files=board.files(), opens=[])


def assert_lock_refused(test, r, prog, q, rest, stderr, before):
    """R, PROG's run for Q, refused without its lock: REST after the echo
    line, STDERR, status 1, and the files as BEFORE."""
    test.assert_no_sanitizer_report(r)
    echo = UART_QUERY_ECHO if prog == "uart" else DUTY_QUERY_ECHO
    test.assertEqual(r.stdout, head(prog, q) + echo + rest)
    test.assertEqual(r.stderr, stderr)
    test.assertEqual(r.status, 1)
    test.assertEqual(r.files, before)


@unittest.skipUnless(FAULT_LIB, "a static program loads no fault library")
class Injected(BoardTest):
    def test_lock_that_cannot_be_taken(self):
        # Without its lock a request would write beside another one: it
        # refuses and writes nothing. dutyprobe still reads the channel.
        old = b"9,9600,7,1,2,1,1".ljust(30, b"\0")
        # (name, program, query, board, reply after the echo line, stderr)
        cases = [
            ("uart", "uart", UART_QUERY, dict(flash_files={"uart.ini": old, "uart2.ini": old}),
             UART_LOCK_FAILED, b"SPI: No locks available\n"),
            ("uart_erased_flash", "uart", UART_QUERY, {}, UART_LOCK_FAILED, b"SPI: No locks available\n"),
            ("dutyprobe", "dutyprobe", DUTY_QUERY, dict(pwm_chips=(0,), adc={3: b"77\n"}),
             DUTY_LOCK_FAILED % 0 + adc_result(77), b"PWM: No locks available\n"),
        ]
        for name, prog, q, kwargs, rest, stderr in cases:
            with self.subTest(name):
                board = self.board(**kwargs)
                before = board.files()
                r = run_faulted(board, prog, text(q), "flock")
                assert_lock_refused(self, r, prog, q, rest, stderr, before)

    def test_sync_that_fails_after_the_rename(self):
        # The renamed file holds the new record already: the reply says
        # that it was not synced, not that the copy (or write) failed.
        old = b"9,9600,7,1,2,1,1".ljust(30, b"\0")
        # (name, flash before, reply after the ok line, files after)
        cases = [
            ("port_copy", {"uart.ini": old, "uart2.ini": old}, UART_SYNC_FAILED % 2,
             {SETTINGS: UART_RECORD, uart_copy(2): UART_RECORD}),
            ("first_settings_file", {}, UART_SETTINGS_SYNC_FAILED, {SETTINGS: UART_RECORD}),
        ]
        for name, flash, rest, files in cases:
            with self.subTest(name):
                board = self.board(flash_files=flash)
                r = run_faulted(board, "uart", text(UART_QUERY), "sync_renamed")
                self.assert_no_sanitizer_report(r)
                self.assertEqual(r.stdout, head("uart", UART_QUERY) + UART_QUERY_ECHO + UART_OK + rest)
                self.assertEqual(r.stderr, b"SPI: Input/output error\n")
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, files)


    def test_read_that_fails(self):
        # The driver cannot sample now: no reading, least of all a 0. The
        # output is still set as asked.
        # (program, query, echo line, files changed)
        cases = [
            ("adc", ADC_QUERY, ADC_QUERY_ECHO, {}),
            ("dutyprobe", DUTY_QUERY, DUTY_QUERY_ECHO, PWM0_SET),
        ]
        for prog, q, echo, changed in cases:
            with self.subTest(prog):
                board = self.board(adc={3: b"77\n"}, pwm_chips=(0,))
                expected = {**board.files(), **changed}
                r = run_faulted(board, prog, text(q), "read_value")
                self.assert_no_sanitizer_report(r)
                self.assertEqual(r.stdout, head(prog, q) + echo + ADC_OK + ADC_READ_FAILED)
                self.assertEqual(r.stderr, b"ADC: Device or resource busy\n")
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, expected)


class Locks(BoardTest):
    def test_lock_held_past_the_bound(self):
        # Something holds the lock and does not let go: each request gives
        # up after the bound, says so, and writes nothing, instead of
        # holding a web server slot and applying after the page gave up.
        # dutyprobe still reads the channel.
        old = b"9,9600,7,1,2,1,1".ljust(30, b"\0")
        # (name, program, query, board, folder to hold, reply after the echo
        # line, stderr, start with SIGALRM blocked)
        cases = [
            ("uart", "uart", UART_QUERY, dict(flash_files={"uart.ini": old, "uart2.ini": old}), "flash",
             UART_LOCK_FAILED, LOCK_WAITED_OUT % b"SPI", False),
            ("dutyprobe", "dutyprobe", DUTY_QUERY, dict(pwm_chips=(0,), adc={3: b"77\n"}), "pwm/pwmchip0",
             DUTY_LOCK_FAILED % 0 + adc_result(77), LOCK_WAITED_OUT % b"PWM", False),
            ("uart_sigalrm_blocked", "uart", UART_QUERY, {}, "flash",
             UART_LOCK_FAILED, LOCK_WAITED_OUT % b"SPI", True),
        ]
        # All at once: each waits out the bound.
        runs = []
        for name, prog, q, kwargs, folder, rest, stderr, blocked in cases:
            board = self.board(**kwargs)
            held = os.open(os.path.join(board.root, folder), os.O_RDONLY | os.O_DIRECTORY)
            self.addCleanup(os.close, held)
            fcntl.flock(held, fcntl.LOCK_EX)
            argv, env = board.command(prog, text(q))
            if blocked:
                cut = argv.index("--") + 1
                argv = argv[:cut] + [sys.executable, "-c", BLOCK_SIGALRM] + argv[cut:]
            before = board.files()
            started = time.monotonic()
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, umask=board.umask)
            runs.append((name, prog, q, rest, stderr, board, before, started, proc))
        for name, prog, q, rest, stderr, board, before, started, proc in runs:
            with self.subTest(name):
                r = board.collect(proc)
                waited = time.monotonic() - started
                assert_lock_refused(self, r, prog, q, rest, stderr, before)
                self.assertGreaterEqual(waited, LOCK_WAIT_SECONDS)

    def test_lock_had_late_in_the_wait(self):
        # The lock is let go near the end of the wait: the request then
        # runs whole, past the moment the wait would have ended. Its alarm
        # must be gone once the lock is had, or it ends the process
        # half-way: dutyprobe's channel is read here only once the test
        # writes its value, after the bound; a stream (whose events never
        # wait the whole bound) runs on for seconds, and its settings come.
        for name, run in (("dutyprobe", self.dutyprobe_late), ("state_stream", self.stream_late)):
            with self.subTest(name):
                run()

    def hold(self, board, folder):
        """Takes FOLDER of BOARD exclusively; the function that lets it go."""
        held = os.open(os.path.join(board.root, folder), os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        return lambda: fcntl.flock(held, fcntl.LOCK_UN)

    def dutyprobe_late(self):
        board = self.board(pwm_chips=(0,))
        channel = os.path.join(board.iio, "in_voltage3_raw")
        os.mkfifo(channel)
        release = self.hold(board, "pwm/pwmchip0")
        expected = {**board.files(), **PWM0_SET}
        proc = board.start("dutyprobe", text(DUTY_QUERY))
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        # From the moment the kernel lists the request waiting for the chip.
        inode = os.stat(os.path.join(board.pwm, "pwmchip0")).st_ino
        deadline = time.monotonic() + TIMEOUT
        while not re.search(rf"-> FLOCK .*:{inode} ", read_text("/proc/locks")):
            self.assertLess(time.monotonic(), deadline, "dutyprobe never waited for the chip")
            time.sleep(0.01)
        waiting = time.monotonic()
        time.sleep(LOCK_WAIT_SECONDS - 2)
        release()
        time.sleep(waiting + LOCK_WAIT_SECONDS + 1.5 - time.monotonic())
        try:
            value = os.open(channel, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            value = None  # no reader: the request has ended
        if value is not None:
            os.write(value, b"77\n")
            os.close(value)
        r = board.collect(proc)
        self.assert_no_sanitizer_report(r)
        self.assertEqual((r.stdout, r.stderr, r.status), (head("dutyprobe", DUTY_QUERY) + DUTY_REPLY, b"", 0))
        self.assertEqual(r.files, expected)

    def stream_late(self):
        board = self.board(adc={3: b"77\n"}, flash_files={"uart.ini": UART_RECORD})
        release = self.hold(board, "flash")
        proc = board.start("state", "stream=1")
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        received = b""
        def read_until(count, what):
            nonlocal received
            deadline = time.monotonic() + TIMEOUT
            while received.count(what) < count:
                ready, _, _ = select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))
                data = os.read(proc.stdout.fileno(), 65536) if ready else b""
                self.assertTrue(data, f"the stream ended or stalled after {received[-200:]!r}")
                received += data
        read_until(1, STREAM_START)
        waiting = time.monotonic()
        time.sleep(LOCK_WAIT_SECONDS - 1.5)
        release()
        read_until(1, b"\n\n" + b"data: ")
        # Events for seconds beyond the end of the wait, each whole.
        while time.monotonic() < waiting + LOCK_WAIT_SECONDS + 3:
            read_until(received.count(b"data: ") + 1, b"data: ")
        read_until(received.count(b"data: "), b"\n\n")
        events = received[len(STREAM_START):].split(b"\n\n")[:received.count(b"data: ")]
        self.assertIn(b'"uart":[{"file":"uart.ini","settings":[2,115200,8,0,1,0,0]}]', events[-1])
        proc.stdout.close()
        self.assertEqual(proc.wait(TIMEOUT), 0)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()

    def test_chip_folder_that_cannot_be_opened(self):
        # Only a missing chip goes on unlocked (its export then fails). A
        # folder that cannot be opened for any other reason (EMFILE or
        # ENOMEM on a board; here a file in its place) cannot be locked:
        # the request refuses and writes nothing, and reads the channel.
        board = self.board(adc={3: b"77\n"})
        with open(os.path.join(board.pwm, "pwmchip0"), "wb"):
            pass
        before = board.files()
        r = self.run_on(board, "dutyprobe", text(DUTY_QUERY))
        assert_lock_refused(self, r, "dutyprobe", DUTY_QUERY, DUTY_LOCK_FAILED % 0 + adc_result(77),
                            b"PWM: Not a directory\n", before)


class Server(BoardTest):
    def test_started_with_sigchld_ignored(self):
        # system() cannot collect the shell's status then, unless the
        # program gives SIGCHLD its default back: a good copy must not be
        # reported failed.
        board = self.board()
        q = uart_query(port=4).encode()
        r = self.run_on(board, "uart", text(q), sigchld_ignored=True)
        record = uart_record(port=4)
        self.assertEqual(r.stdout, head("uart", q) + uart_echo(port=4) + UART_OK)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {SETTINGS: record, uart_copy(4): record})


class Sysfs(BoardTest):
    def test_value_file_that_is_a_directory(self):
        # (program, query, reply after the query line up to the failure)
        cases = [
            ("adc", ADC_QUERY, ADC_QUERY_ECHO),
            ("dutyprobe", DUTY_QUERY, DUTY_QUERY_ECHO),
        ]
        for prog, q, echo in cases:
            with self.subTest(prog):
                board = self.board(adc={4: b"77\n"}, pwm_chips=(0,))
                os.makedirs(os.path.join(board.iio, "in_voltage3_raw"))
                r = self.run_on(board, prog, text(q))
                self.assertEqual(r.stdout, head(prog, q) + echo + ADC_OPEN_FAILED)
                self.assertEqual(r.stderr, b"ADC: Is a directory\n")
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files[value_file(4)], b"77\n")

    def test_read_only_pwm_chip(self):
        # The first write fails and the shell says so; the reply names it,
        # nothing more is written, and the channel is still read.
        board = self.board(adc={3: b"77\n"}, pwm_chips=(0,))
        before = board.files()
        chip = os.path.join(board.pwm, "pwmchip0")
        r = run_with(board, "dutyprobe", text(DUTY_QUERY), ["--ro-bind", chip, f"{PWM}/pwmchip0"])
        self.assert_no_sanitizer_report(r)
        self.assertEqual(r.stdout, head("dutyprobe", DUTY_QUERY) + DUTY_QUERY_ECHO
                         + DUTY_SET_FAILED % (0, b"pwm0/period", 1000000) + adc_result(77))
        self.assertEqual(r.stderr.count(b"Read-only file system"), 1, r.stderr)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.files, before)


class Query(BoardTest):
    def test_valid_query_of_120_kib(self):
        # A valid request with 120 KiB after its last number, and one with
        # 120 KiB of white space before a number, which %ld skips.
        tail = b"&x=" + b"%s%n<b>\xff" * ((LONG - 3) // 8)
        blanks = b" " * LONG
        cases = [
            ("uart", UART_QUERY + tail, head("uart", UART_QUERY + tail) + UART_QUERY_ECHO + UART_OK,
             {SETTINGS: UART_RECORD, uart_copy(2): UART_RECORD}),
            ("adc", ADC_QUERY + tail,
             head("adc", ADC_QUERY + tail.replace(b"<", b"&lt;").replace(b">", b"&gt;")) + ADC_REPLY, {}),
            ("adc", b"period=" + blanks + b"100&duty=50&channel=3",
             head("adc", b"period=" + blanks + b"100&duty=50&channel=3") + ADC_REPLY, {}),
            ("dutyprobe", DUTY_QUERY + tail, head("dutyprobe", DUTY_QUERY + tail) + DUTY_REPLY, PWM0_SET),
        ]
        for prog, q, reply, changed in cases:
            with self.subTest(prog=prog, query=q[:20]):
                self.assertGreaterEqual(len(q), LONG)
                board = self.board(adc={3: b"77\n"}, pwm_chips=(0,))
                expected = {**board.files(), **changed}
                r = self.run_on(board, prog, text(q))
                self.assertEqual(r.stdout, reply)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                self.assertEqual(r.files, expected)

    def test_bytes_that_are_not_utf8(self):
        # Shown as they came (adc escapes only "<" and ">"); after the last
        # number they change nothing, in a field they make it invalid.
        junk = b"\xff\xfe\x80\xc3(\xed\xa0\x80"
        cases = [
            ("uart", UART_QUERY + b"&n=" + junk, UART_QUERY_ECHO + UART_OK,
             {SETTINGS: UART_RECORD, uart_copy(2): UART_RECORD}),
            ("uart", UART_QUERY.replace(b"ur_baud=", b"ur_baud=" + junk), INVALID, {}),
            ("adc", ADC_QUERY + junk, ADC_REPLY, {}),
            ("adc", junk + ADC_QUERY, INVALID, {}),
            ("dutyprobe", DUTY_QUERY + junk, DUTY_REPLY, PWM0_SET),
            ("dutyprobe", DUTY_QUERY.replace(b"period=", b"period=" + junk), INVALID, {}),
        ]
        for prog, q, rest, changed in cases:
            with self.subTest(prog=prog, query=q):
                board = self.board(adc={3: b"77\n"}, pwm_chips=(0,), flash_files={"uart2.ini": b"old"})
                expected = {**board.files(), **changed}
                r = self.run_on(board, prog, text(q))
                self.assertEqual(r.stdout, head(prog, q) + rest)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                self.assertEqual(r.files, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
