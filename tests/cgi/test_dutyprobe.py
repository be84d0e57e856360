"""dutyprobe in the simulated board: the write order chosen from the output's
current period, enable last, export only for an output not exported yet;
refused states that write nothing; failed steps named in the reply; the ADC
read-back in every case; missing chips and channel files; invalid requests;
a server that starts the program with SIGCHLD ignored; requests from
another site's page, which run and read nothing.

The simulated sysfs is plain files, which take every write: the kernel's own
refusals are tested on the emulated board (tests/system)."""

import fcntl
import os
import shutil
import threading
import time
import unittest

from harness.simboard import BoardTest
from harness.cases import PWM, duty_query, pwm_file, value_file
from harness.replies import (ADC_OPEN_FAILED, DUTY_SET_FAILED, INVALID, OTHER_SITE_REFUSED, OTHER_SITE_REQUESTS,
                             adc_result, duty_echo, head)

# The request fields that duty_query() and duty_echo() take when not given.
DEFAULTS = dict(pwm_ch=0, period=1000000, duty=500000, adc_ch=3)


def set_failed(chip, name, value):
    return DUTY_SET_FAILED % (chip, name.encode(), value)


def set_output(board, chip, enable, period, duty):
    """Gives output 0 of CHIP a state, as sysfs would show it."""
    for name, value in (("enable", enable), ("period", period), ("duty_cycle", duty)):
        with open(os.path.join(board.pwm, f"pwmchip{chip}", "pwm0", name), "wb") as f:
            f.write(b"%d\n" % value)


def output_files(chip, period, duty):
    """The control files of output 0 of CHIP, enabled at PERIOD and DUTY."""
    return {pwm_file(chip, "pwm0/enable"): b"1\n", pwm_file(chip, "pwm0/period"): b"%d\n" % period,
            pwm_file(chip, "pwm0/duty_cycle"): b"%d\n" % duty}


def writes(chip, *names):
    """The opens of echo commands writing NAMES of CHIP, in order."""
    return [(pwm_file(chip, name), "O_WRONLY|O_CREAT|O_TRUNC", True) for name in names]


def bind_read_only(board, path):
    """Lays board file PATH read-only over itself: its writes fail."""
    host = os.path.join(board.pwm, path[len(PWM) + 1:])
    args = board.sandbox_args
    board.sandbox_args = lambda: args() + ["--ro-bind", host, path]


def lock(chip, succeeded=True):
    """The open of the chip's folder that the request locks."""
    return [(f"{PWM}/pwmchip{chip}", "O_RDONLY|O_CLOEXEC|O_DIRECTORY", succeeded)]


def read_period(chip):
    return [(pwm_file(chip, "pwm0/period"), "O_RDONLY", True)]


def read_channel(channel):
    return [(value_file(channel), "O_RDWR", True)]


PERIOD_FIRST = ("pwm0/period", "pwm0/duty_cycle", "pwm0/enable")
DUTY_FIRST = ("pwm0/duty_cycle", "pwm0/period", "pwm0/enable")


class Order(BoardTest):
    def test_write_order_follows_the_current_period(self):
        # (name, output state before as (enable, period, duty) or None for the
        # simulated board's empty files, request fields, order of the writes)
        cases = [
            ("empty_files_read_as_period_0", None, {}, PERIOD_FIRST),
            ("period_0_and_duty_0", (0, 0, 0), dict(duty=0), PERIOD_FIRST),
            ("second_identical_request", (1, 1000000, 500000), {}, DUTY_FIRST),
            ("raise_both", (1, 100000, 75000), {}, PERIOD_FIRST),
            ("lower_both", (1, 1000000, 500000), dict(period=100000, duty=75000), DUTY_FIRST),
            ("raise_period_lower_duty", (1, 100000, 75000), dict(duty=50000), DUTY_FIRST),
            ("lower_period_raise_duty", (1, 1000000, 100000), dict(period=600000, duty=400000), DUTY_FIRST),
            ("duty_equal_to_old_period", (0, 1000, 0), dict(period=2000, duty=1000), DUTY_FIRST),
            ("duty_one_above_old_period", (0, 1000, 0), dict(period=2000, duty=1001), PERIOD_FIRST),
            ("duty_equal_to_new_period", (1, 1000, 500), dict(period=2000, duty=2000), PERIOD_FIRST),
            ("duty_0", (1, 1000, 500), dict(period=500, duty=0), DUTY_FIRST),
            ("old_period_beyond_32_bits", (1, 5000000000, 4000000000), dict(period=2147483647, duty=2147483647),
             DUTY_FIRST),
            ("chip_2", None, dict(pwm_ch=2), PERIOD_FIRST),
            ("int32_min_chip", None, dict(pwm_ch=-2147483648, period=2147483647, duty=2147483647), PERIOD_FIRST),
        ]
        for name, state, fields, order in cases:
            with self.subTest(name):
                f = {**DEFAULTS, **fields}
                chip = f["pwm_ch"]
                board = self.board(pwm_chips=(chip,), adc={3: b"77\n"})
                if state:
                    set_output(board, chip, *state)
                before = board.files()
                q = duty_query(**fields)
                r = self.run_on(board, "dutyprobe", q, trace=True)
                self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo(**fields) + adc_result(77))
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                # The export file is left alone: output 0 is there already.
                self.assertEqual(r.files, {**before, **output_files(chip, f["period"], f["duty"])})
                self.assertEqual(r.opens, lock(chip) + read_period(chip) + writes(chip, *order) + read_channel(3))

    def test_channels_formatted_as_they_come(self):
        for channel in (12, -1):
            with self.subTest(channel=channel):
                board = self.board(pwm_chips=(0,), adc={channel: b"77\n"})
                q = duty_query(adc_ch=channel)
                r = self.run_on(board, "dutyprobe", q, trace=True)
                self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo(adc_ch=channel) + adc_result(77))
                self.assertEqual(r.status, 0)
                self.assertEqual(r.opens, lock(0) + read_period(0) + writes(0, *PERIOD_FIRST) + read_channel(channel))

    def test_started_with_sigchld_ignored(self):
        # system() cannot collect the shell's status then, unless the program
        # gives SIGCHLD its default back: every step would read as failed.
        board = self.board(pwm_chips=(0,), adc={3: b"77\n"})
        before = board.files()
        q = duty_query()
        r = self.run_on(board, "dutyprobe", q, sigchld_ignored=True)
        self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo() + adc_result(77))
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {**before, **output_files(0, 1000000, 500000)})


class Refused(BoardTest):
    def test_refused_state_writes_nothing(self):
        # (request fields, file and value the reply names)
        cases = [
            (dict(period=0, duty=0), "pwm0/period", 0),
            (dict(period=-5, duty=0), "pwm0/period", -5),
            (dict(period=-2147483648, duty=-1), "pwm0/period", -2147483648),
            (dict(duty=-1), "pwm0/duty_cycle", -1),
            (dict(duty=-2147483648), "pwm0/duty_cycle", -2147483648),
            (dict(period=1000, duty=2000), "pwm0/duty_cycle", 2000),
            (dict(period=1000000, duty=1000001), "pwm0/duty_cycle", 1000001),
            (dict(pwm_ch=4, period=0), "pwm0/period", 0),  # no such chip either
        ]
        for fields, name, value in cases:
            q = duty_query(**fields)
            with self.subTest(q):
                chip = fields.get("pwm_ch", 0)
                board = self.board(pwm_chips=(0,), adc={3: b"77\n"})
                set_output(board, 0, 1, 100000, 75000)
                before = board.files()
                r = self.run_on(board, "dutyprobe", q, trace=True)
                self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo(**fields) + set_failed(chip, name, value)
                                 + adc_result(77))
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, before)
                self.assertEqual(r.opens, read_channel(3))


class Failed(BoardTest):
    def test_missing_chip(self):
        # Output 0 is not there, so the export is written; for a chip that
        # does not exist that fails, and nothing else is tried but the read.
        board = self.board(pwm_chips=(0,), adc={3: b"7\n"})
        before = board.files()
        q = duty_query(pwm_ch=4)
        r = self.run_on(board, "dutyprobe", q, trace=True)
        self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo(pwm_ch=4) + set_failed(4, "export", 0) + adc_result(7))
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)  # the shell's complaint
        self.assertIn(b"/sys/class/pwm/pwmchip4/export", r.stderr)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.opens, lock(4, False) + [(pwm_file(4, "export"), "O_WRONLY|O_CREAT|O_TRUNC", False)]
                         + read_channel(3))
        self.assertEqual(r.files, before)

    def test_export_that_does_not_bring_output_0(self):
        # Here the export file takes the write but no pwm0 appears, as on a
        # chip whose driver refuses output 0: the reply says the export failed.
        board = self.board(pwm_chips=(1,), adc={3: b"7\n"})
        shutil.rmtree(os.path.join(board.pwm, "pwmchip1", "pwm0"))
        q = duty_query(pwm_ch=1)
        r = self.run_on(board, "dutyprobe", q, trace=True)
        self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo(pwm_ch=1) + set_failed(1, "export", 0) + adc_result(7))
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.opens, lock(1) + writes(1, "export") + read_channel(3))
        self.assertEqual(r.files, {pwm_file(1, "export"): b"0\n", value_file(3): b"7\n"})

    def test_failed_write_stops_the_later_writes(self):
        # A control file that takes no write (bound read-only here): the
        # reply names it, the writes after it are not tried (they would apply
        # half a setting or switch on one nobody asked for), the read runs.
        # (name, state before, request fields, file that fails, writes tried)
        cases = [
            ("period_first_fails", None, {}, "pwm0/period", PERIOD_FIRST[:1]),
            ("duty_second_fails", None, {}, "pwm0/duty_cycle", PERIOD_FIRST[:2]),
            ("duty_first_fails", (1, 1000000, 500000), dict(duty=250000), "pwm0/duty_cycle", DUTY_FIRST[:1]),
            ("period_second_fails", (0, 1000000, 500000), dict(period=2000000), "pwm0/period", DUTY_FIRST[:2]),
            ("enable_fails", None, {}, "pwm0/enable", PERIOD_FIRST),
        ]
        for name, state, fields, broken, tried in cases:
            with self.subTest(name):
                f = {**DEFAULTS, **fields}
                board = self.board(pwm_chips=(0,), adc={3: b"7\n"})
                if state:
                    set_output(board, 0, *state)
                bind_read_only(board, pwm_file(0, broken))
                before = board.files()
                q = duty_query(**fields)
                r = self.run_on(board, "dutyprobe", q, trace=True)
                value = {"pwm0/period": f["period"], "pwm0/duty_cycle": f["duty"], "pwm0/enable": 1}[broken]
                self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo(**fields) + set_failed(0, broken, value)
                                 + adc_result(7))
                self.assertIn(b"Read-only file system", r.stderr)
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                self.assertEqual(r.status, 1)
                opens = writes(0, *tried)
                opens[-1] = (opens[-1][0], opens[-1][1], False)
                self.assertEqual(r.opens, lock(0) + read_period(0) + opens + read_channel(3))
                written = {pwm_file(0, n): b"%d\n" % f[k]
                           for n, k in (("pwm0/period", "period"), ("pwm0/duty_cycle", "duty"))
                           if n in tried[:-1]}
                self.assertEqual(r.files, {**before, **written})

    def test_failed_step_and_missing_channel_file(self):
        board = self.board(pwm_chips=(0,), adc={3: b"7\n"})
        before = board.files()
        q = duty_query(period=-1, adc_ch=12)
        r = self.run_on(board, "dutyprobe", q)
        self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo(period=-1, adc_ch=12)
                         + set_failed(0, "pwm0/period", -1) + ADC_OPEN_FAILED)
        self.assertEqual(r.stderr, b"ADC: No such file or directory\n")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.files, before)

    def test_missing_channel_file_keeps_pwm_settings(self):
        for channel in (12, -1):
            with self.subTest(channel=channel):
                board = self.board(pwm_chips=(0,), adc={3: b"7\n"})
                before = board.files()
                q = duty_query(adc_ch=channel)
                r = self.run_on(board, "dutyprobe", q)
                self.assertEqual(r.stdout, head("dutyprobe", q) + duty_echo(adc_ch=channel) + ADC_OPEN_FAILED)
                self.assertEqual(r.stderr, b"ADC: No such file or directory\n")
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, {**before, **output_files(0, 1000000, 500000)})


class Concurrent(BoardTest):
    def test_one_request_per_chip_at_a_time(self):
        # The lock is the chip's own folder: while something holds it, a
        # request for that chip waits before it reads or writes anything,
        # and a request for another chip goes on.
        board = self.board(pwm_chips=(0, 1), adc={3: b"77\n"})
        before = board.files()
        held = os.open(os.path.join(board.pwm, "pwmchip0"), os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        other = board.collect(board.start("dutyprobe", duty_query(pwm_ch=1)))
        self.assert_no_sanitizer_report(other)
        self.assertEqual((other.stdout, other.stderr, other.status),
                         (head("dutyprobe", duty_query(pwm_ch=1)) + duty_echo(pwm_ch=1) + adc_result(77), b"", 0))
        # Started once the other chip's request is done: it waits well
        # within the lock's bound, however slow that one was.
        waiting = board.start("dutyprobe", duty_query(pwm_ch=0))
        time.sleep(0.5)
        self.assertIsNone(waiting.poll())
        self.assertEqual({k: v for k, v in board.files().items() if "pwmchip0" in k},
                         {k: v for k, v in before.items() if "pwmchip0" in k})
        fcntl.flock(held, fcntl.LOCK_UN)
        r = board.collect(waiting)
        self.assert_no_sanitizer_report(r)
        self.assertEqual((r.stdout, r.stderr, r.status), (head("dutyprobe", duty_query()) + duty_echo() + adc_result(77), b"", 0))
        self.assertEqual(r.files, {**before, **output_files(0, 1000000, 500000), **output_files(1, 1000000, 500000)})

    def test_export_in_flight(self):
        # Another program's export has made the output busy but pwm0 is not
        # there yet: the request waits for it instead of failing.
        board = self.board(pwm_chips=(1,), adc={3: b"7\n"})
        pwm0 = os.path.join(board.pwm, "pwmchip1", "pwm0")
        shutil.rmtree(pwm0)
        staging = os.path.join(board.pwm, "pwm0-staging")
        os.makedirs(staging)
        for name in ("enable", "period", "duty_cycle"):
            open(os.path.join(staging, name), "wb").close()
        export = os.path.join(board.pwm, "pwmchip1", "export")

        def export_later():
            # pwm0 comes a moment after the export was written.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and os.path.getsize(export) == 0:
                time.sleep(0.01)
            time.sleep(0.2)
            os.rename(staging, pwm0)
        appear = threading.Thread(target=export_later)
        proc = board.start("dutyprobe", duty_query(pwm_ch=1))
        appear.start()
        r = board.collect(proc)
        appear.join()
        self.assert_no_sanitizer_report(r)
        self.assertEqual(r.stdout, head("dutyprobe", duty_query(pwm_ch=1)) + duty_echo(pwm_ch=1) + adc_result(7))
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {pwm_file(1, "export"): b"0\n", value_file(3): b"7\n",
                                   **output_files(1, 1000000, 500000)})


class Invalid(BoardTest):
    def test_invalid_requests_change_nothing(self):
        cases = [
            ("three_fields", "pwm_ch=0&period=1000000&duty=500000"),
            ("letters_in_first_field", duty_query(pwm_ch="3x")),
            ("out_of_range_period", duty_query(period=2147483648)),
            ("wrong_order", "period=1&pwm_ch=0&duty=500000&adc_ch=3"),
        ]
        for name, q in cases:
            with self.subTest(name):
                board = self.board(pwm_chips=(0, 3), adc={3: b"7\n"})
                before = board.files()
                r = self.run_on(board, "dutyprobe", q, trace=True)
                self.assertEqual(r.stdout, head("dutyprobe", q) + INVALID)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                self.assertEqual(r.opens, [])
                self.assertEqual(r.files, before)


class OtherSite(BoardTest):
    def test_only_the_boards_own_pages_and_non_browsers_set_the_output(self):
        for name, request, refused in OTHER_SITE_REQUESTS:
            with self.subTest(name):
                board = self.board(pwm_chips=(0,), adc={3: b"77\n"})
                set_output(board, 0, 1, 100000, 75000)
                before = board.files()
                r = self.run_on(board, "dutyprobe", duty_query(), trace=True, request_env=request)
                if refused:
                    self.assertEqual((r.stdout, r.stderr, r.status), (OTHER_SITE_REFUSED, b"", 1))
                    self.assertEqual(r.opens, [])
                    self.assertEqual(r.files, before)
                else:
                    reply = head("dutyprobe", duty_query()) + duty_echo() + adc_result(77)
                    self.assertEqual((r.stdout, r.stderr, r.status), (reply, b"", 0))
                    self.assertEqual(r.files, {**before, **output_files(0, 1000000, 500000)})


if __name__ == "__main__":
    unittest.main(verbosity=2)
