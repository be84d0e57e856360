"""dutyprobe on the emulated board, whose PWM chips are the kernel's own PWM
sysfs: a period of 0 and a duty cycle above the period are refused, a
freshly exported output has period 0, exporting it again fails with EBUSY.
Each case starts from chips as after boot (the simulated hardware's modules
loaded anew) or from a known state set through sysfs, sends its requests,
and checks the reply, the status, the output's enable, period and duty_cycle
files, and the ADC channel wired to the output, which reads
duty_cycle * full scale / period (rounded down) while it runs."""

import concurrent.futures
import unittest

from shared import board, emulator_only
from harness.cases import ADC_AT_BOOT, PWM, PWM_CHIPS, RELOAD_HARDWARE, adc_query, duty_query, output_level
from harness.replies import DUTY_SET_FAILED, adc_echo, adc_result, duty_echo, head



def query(chip, period, duty, channel=None):
    """A request to CHIP, read back on the channel wired to it unless CHANNEL."""
    return duty_query(chip, period, duty, chip if channel is None else channel)


def reset(b):
    """The simulated PWM and ADC drivers loaded anew: chips as after boot,
    output 0 never exported, period and duty cycle 0."""
    b.check(RELOAD_HARDWARE)


def set_output(b, chip, state):
    """Exports output 0 of CHIP (after reset) and gives it STATE, (enable,
    period, duty_cycle); period 0 leaves it as exported."""
    enable, period, duty = state
    base = f"{PWM}/pwmchip{chip}"
    script = f"echo 0 > {base}/export"
    if period:
        script += f" && echo {period} > {base}/pwm0/period && echo {duty} > {base}/pwm0/duty_cycle" \
                  f" && echo {enable} > {base}/pwm0/enable"
    b.check(script)


def output(b, chip):
    """(enable, period, duty_cycle) of output 0 of CHIP, None when not exported."""
    r = b.sh(f"cd {PWM}/pwmchip{chip}/pwm0 && cat enable period duty_cycle")
    return tuple(int(n) for n in r.stdout.split()) if r.status == 0 else None


def adc_value(chip, state):
    """What the ADC channel wired to CHIP reads with its output in STATE;
    while it does not run, what the channel reads at boot."""
    if state and state[0] and state[1]:
        return output_level(state[1], state[2])
    return ADC_AT_BOOT[chip]


def reply(chip, period, duty, state, failed=None, channel=None):
    """The reply to a request, the output then in STATE; FAILED: (file, value)."""
    q = query(chip, period, duty, channel)
    text = head("dutyprobe", q) + duty_echo(chip, period, duty, chip if channel is None else channel)
    if failed:
        text += DUTY_SET_FAILED % (chip, failed[0].encode(), failed[1])
    return text + adc_result(adc_value(chip if channel is None else channel, state))


BASE = (1, 100000, 50000)


@emulator_only("loads the PWM and ADC drivers anew and expects the emulator's exact loop-back")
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


@emulator_only("loads the PWM and ADC drivers anew and expects the emulator's exact loop-back")
class Transitions(unittest.TestCase):
    def test_transitions(self):
        # (name, chip, state set first or None (as after boot), requests
        # (period, duty) of which all but the last must succeed, the last
        # one's failure (file, value) or None, final state)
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
        b = board()
        for name, chip, state, requests, failed, final in cases:
            with self.subTest(name):
                reset(b)
                if state:
                    set_output(b, chip, state)
                for i, (period, duty) in enumerate(requests):
                    last = i == len(requests) - 1
                    r = b.run("dutyprobe", query(chip, period, duty))
                    now = final if last else (1, period, duty)
                    self.assertEqual(r.stdout, reply(chip, period, duty, now, failed if last else None))
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(r.status, 1 if last and failed else 0)
                    self.assertEqual(output(b, chip), now)

    def test_chip_that_does_not_exist(self):
        b = board()
        reset(b)
        r = b.run("dutyprobe", query(7, 1000, 500, channel=3))
        self.assertEqual(r.stdout, reply(7, 1000, 500, None, ("export", 0), channel=3))
        self.assertIn(b"/sys/class/pwm/pwmchip7/export", r.stderr)
        self.assertEqual(r.status, 1)
        self.assertEqual([output(b, chip) for chip in range(PWM_CHIPS)], [None] * PWM_CHIPS)

    def test_requests_at_once_on_a_fresh_chip(self):
        # Each sees output 0 missing and exports it; all but one get EBUSY,
        # which is no failure: the output is there afterwards.
        b = board()
        reset(b)
        q = query(2, 1000000, 250000)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            replies = list(pool.map(lambda _: b.cgi("dutyprobe", q), range(4)))
        self.assertEqual(replies, [reply(2, 1000000, 250000, (1, 1000000, 250000))] * 4)
        self.assertEqual(output(b, 2), (1, 1000000, 250000))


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
