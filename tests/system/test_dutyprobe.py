"""dutyprobe on the board, whose PWM chips are the kernel's own PWM sysfs: a
period of 0 and a duty cycle above the period are refused, a freshly
exported output has period 0, exporting it again fails with EBUSY. Each
case starts from an output never exported (on the emulated board, its
simulated hardware's modules loaded anew) or from a known state set through
sysfs, sends its requests, and checks the reply, the status, the output's
enable, period and duty_cycle files, and the ADC channel wired to the
output, which reads duty_cycle * full scale / period (rounded down) while
it runs: on the emulated board exactly, on a board of one's own within its
tolerance."""

import concurrent.futures
import unittest

from shared import REMOTE, OnTheBoard, board, emulator_only, output, outputs, set_outputs, values
from harness.cases import ADC_AT_BOOT, PWM, RELOAD_HARDWARE, adc_query, duty_query, output_level
from harness.replies import DUTY_SET_FAILED, adc_echo, adc_result, duty_echo, head


def query(chip, period, duty, channel=None):
    """A request to CHIP, read back on the channel wired to it unless CHANNEL."""
    return duty_query(chip, period, duty, chip if channel is None else channel)


def reset(b, chip=None):
    """Output 0 of CHIP as never exported, period and duty cycle 0: on the
    emulated board every chip and channel as after boot, the simulated PWM
    and ADC drivers loaded anew; on a board of one's own, CHIP's output
    unexported."""
    if not REMOTE:
        b.check(RELOAD_HARDWARE)
    elif chip is not None:
        set_outputs(b, {chip: None})


BASE = (1, 100000, 50000)


@emulator_only("loads the PWM and ADC drivers anew and expects the emulated board's boot values")
class Boot(unittest.TestCase):
    def test_channels_read_their_boot_values(self):
        # The converter's values at boot are board.json's, as the sandbox's
        # tests and scripts/board-sim take them.
        b = board()
        reset(b)
        for channel, value in enumerate(ADC_AT_BOOT):
            with self.subTest(channel=channel):
                q = adc_query(channel=channel)
                self.assertEqual(b.cgi("adc", q), head("adc", q) + adc_echo(channel=channel) + adc_result(value))


class Transitions(OnTheBoard):
    """The reply table on the board's own chips: the cases' chips 0 to 3
    are the board's in turn. The reading is checked against the value file
    read after the request, within the tolerance, and against the level of
    a wired output that runs: exact on the emulated board."""

    def chip(self, n):
        return self.chips[n % len(self.chips)]

    def assertReply(self, reply, chip, period, duty, state, failed=None, channel=None):
        """REPLY to a request, the output then in STATE; FAILED: (file, value)."""
        channel = self.wiring.get(chip, self.channels[0]) if channel is None else channel
        text = head("dutyprobe", duty_query(chip, period, duty, channel)) + duty_echo(chip, period, duty, channel)
        if failed:
            text += DUTY_SET_FAILED % (chip, failed[0].encode(), failed[1])
        runs = state and state[0] and state[1] and self.wiring.get(chip) == channel
        self.assertReading(reply, text, channel, (values(self.b, [channel])[channel],),
                           output_level(state[1], state[2]) if runs else None)

    def query(self, chip, period, duty):
        return duty_query(chip, period, duty, self.wiring.get(chip, self.channels[0]))

    def test_transitions(self):
        cases = [
            ("first_request", 0, None, [(1000000, 500000)], None, (1, 1000000, 500000)),
            ("first_request_duty_0", 1, None, [(1000, 0)], None, (1, 1000, 0)),
            ("first_request_duty_equal_to_period", 2, None, [(200000, 200000)], None, (1, 200000, 200000)),
            ("second_identical_request", 3, None, [(1000000, 500000)] * 2, None, (1, 1000000, 500000)),
            ("exported_never_set", 1, (0, 0, 0), [(1000, 500)], None, (1, 1000, 500)),
            ("exported_and_off", 2, (0, 300000, 100000), [(100000, 75000)], None, (1, 100000, 75000)),
            ("period_up_duty_up", 0, BASE, [(200000, 75000)], None, (1, 200000, 75000)),
            ("period_up_duty_up_above_old_period", 0, BASE, [(1000000, 500000)], None, (1, 1000000, 500000)),
            ("period_up_duty_down", 0, BASE, [(200000, 25000)], None, (1, 200000, 25000)),
            ("period_up_duty_same", 0, BASE, [(200000, 50000)], None, (1, 200000, 50000)),
            ("period_down_duty_down", 1, BASE, [(80000, 40000)], None, (1, 80000, 40000)),
            ("period_down_below_old_duty", 1, BASE, [(40000, 30000)], None, (1, 40000, 30000)),
            ("period_down_duty_up", 1, BASE, [(80000, 75000)], None, (1, 80000, 75000)),
            ("period_down_duty_same", 1, BASE, [(80000, 50000)], None, (1, 80000, 50000)),
            ("period_same_duty_up", 2, BASE, [(100000, 75000)], None, (1, 100000, 75000)),
            ("period_same_duty_down", 2, BASE, [(100000, 25000)], None, (1, 100000, 25000)),
            ("duty_up_to_period", 2, BASE, [(100000, 100000)], None, (1, 100000, 100000)),
            ("duty_down_to_0", 3, BASE, [(100000, 0)], None, (1, 100000, 0)),
            ("from_duty_0_to_full", 3, (1, 1000, 0), [(5000, 5000)], None, (1, 5000, 5000)),
            ("by_request_then_lower_both", 3, None, [(1000000, 500000), (100000, 75000)], None, (1, 100000, 75000)),
            ("by_request_then_raise_both", 3, None, [(100000, 75000), (1000000, 500000)], None, (1, 1000000, 500000)),
            # Refused states: nothing written, the previous state runs on.
            ("period_0", 0, BASE, [(0, 0)], ("pwm0/period", 0), BASE),
            ("period_negative", 0, BASE, [(-5, 0)], ("pwm0/period", -5), BASE),
            ("duty_negative", 1, BASE, [(100000, -1)], ("pwm0/duty_cycle", -1), BASE),
            ("duty_above_period", 1, BASE, [(1000, 2000)], ("pwm0/duty_cycle", 2000), BASE),
            ("duty_one_above_period", 2, BASE, [(100000, 100001)], ("pwm0/duty_cycle", 100001), BASE),
            ("refused_on_first_request", 2, None, [(0, 0)], ("pwm0/period", 0), None),
            ("refused_while_off", 3, (0, 300000, 100000), [(1000, 2000)], ("pwm0/duty_cycle", 2000),
             (0, 300000, 100000)),
        ]
        b = self.b
        for name, n, state, requests, failed, final in cases:
            chip = self.chip(n)
            with self.subTest(name, chip=chip):
                if REMOTE and (final is None or state and not state[1]):
                    # The kernel keeps a period once set, through unexport.
                    self.skipTest("needs an output with period 0, as after boot: only the emulated board's "
                                  "drivers loaded anew give one again")
                reset(b, chip)
                if state:
                    set_outputs(b, {chip: state})
                for i, (period, duty) in enumerate(requests):
                    last = i == len(requests) - 1
                    r = b.run("dutyprobe", self.query(chip, period, duty))
                    now = final if last else (1, period, duty)
                    self.assertReply(r.stdout, chip, period, duty, now, failed if last else None)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(r.status, 1 if last and failed else 0)
                    self.assertEqual(output(b, chip), now)

    def test_chip_that_does_not_exist(self):
        b = self.b
        reset(b)
        found = b.check(f"ls {PWM}").split()
        absent = next(n for n in range(7, 100) if b"pwmchip%d" % n not in found)
        channel = self.channels[-1]
        before = outputs(b, self.chips)
        r = b.run("dutyprobe", duty_query(absent, 1000, 500, channel))
        self.assertReply(r.stdout, absent, 1000, 500, None, ("export", 0), channel=channel)
        self.assertIn(b"/sys/class/pwm/pwmchip%d/export" % absent, r.stderr)
        self.assertEqual(r.status, 1)
        self.assertEqual(outputs(b, self.chips), before)

    def test_requests_at_once_on_a_fresh_chip(self):
        # Each sees output 0 missing and exports it; all but one get EBUSY,
        # which is no failure: the output is there afterwards.
        b = self.b
        chip = self.chip(2)
        reset(b, chip)
        q = self.query(chip, 1000000, 250000)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            replies = list(pool.map(lambda _: b.cgi("dutyprobe", q), range(4)))
        for reply in replies:
            self.assertReply(reply, chip, 1000000, 250000, (1, 1000000, 250000))
        self.assertEqual(output(b, chip), (1, 1000000, 250000))


@emulator_only("loads the PWM and ADC drivers anew and expects the emulator's exact loop-back")
class DoneWhen(unittest.TestCase):
    def test_pwmchip1_through_the_web_server(self):
        b = board()
        reset(b)
        # (period, duty, failure line or none, ADC value, output after)
        steps = [
            (1000000, 250000, b"", 1023, (1, 1000000, 250000)),
            (100000, 75000, b"", 3071, (1, 100000, 75000)),
            (1000, 2000, b"\n\n Set /sys/class/pwm/pwmchip1/pwm0/duty_cycle to 2000 failed!!\n", 3071,
             (1, 100000, 75000)),
        ]
        for period, duty, failed, value, state in steps:
            with self.subTest(period=period, duty=duty):
                q = query(1, period, duty)
                self.assertEqual(b.cgi("dutyprobe", q),
                                 head("dutyprobe", q) + duty_echo(1, period, duty, 1) + failed + adc_result(value))
                self.assertEqual(output(b, 1), state)


if __name__ == "__main__":
    unittest.main(verbosity=2)
