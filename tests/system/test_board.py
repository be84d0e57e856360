"""The programs against the board's own converter and PWM outputs, on any
board: what adc and dutyprobe reply is checked against the value file read
at the same moment, within the board's ADC tolerance, and dutyprobe's
output state against sysfs after each request. Where a PWM output is wired
to an ADC channel (the board file says so; on the emulated board each
chip's output drives the channel of its number exactly), the read-back is
checked against the output's mean level too. Each test puts the outputs
back as it found them."""

import re
import unittest

from shared import board, hardware, outputs, put_back
from harness.cases import adc_query, duty_query, output_level, value_file
from harness.replies import DUTY_SET_FAILED, adc_echo, adc_result, duty_echo, head

RESULT = re.compile(rb"ADC conversion result = (\d+)\n\Z")


def values(b, channels):
    """{channel: raw value} read from the value files in one go."""
    rows = b.check("; ".join(f"cat {value_file(c)}" for c in channels)).split()
    return dict(zip(channels, (int(v) for v in rows)))


class Board(unittest.TestCase):
    def setUp(self):
        self.b = board()
        self.chips, self.channels, self.tolerance, self.wiring = hardware()
        self.addCleanup(put_back, self.b, outputs(self.b, self.chips))

    def assertNear(self, got, around, what):
        low, high = min(around) - self.tolerance, max(around) + self.tolerance
        self.assertTrue(low <= got <= high, f"{what}: {got}, not within {low} to {high}")

    def test_adc_against_the_value_file(self):
        b = self.b
        for channel in self.channels:
            with self.subTest(channel=channel):
                q = adc_query(channel=channel)
                first = values(b, [channel])[channel]
                reply = b.cgi("adc", q)
                last = values(b, [channel])[channel]
                m = RESULT.search(reply)
                self.assertTrue(m, reply)
                got = int(m.group(1))
                self.assertEqual(reply, head("adc", q) + adc_echo(channel=channel) + adc_result(got))
                self.assertNear(got, (first, last), f"channel {channel} read")

    def test_dutyprobe_outputs_and_read_back(self):
        # (period, duty, refused file or None): the last one asks for a duty
        # cycle above the period, which the kernel refuses; the output keeps
        # the state before.
        steps = [(1000000, 250000, None), (100000, 75000, None), (1000, 2000, "pwm0/duty_cycle")]
        b = self.b
        for chip in self.chips:
            channel = self.wiring.get(chip, self.channels[0])
            state = None
            for period, duty, refused in steps:
                with self.subTest(chip=chip, period=period, duty=duty):
                    q = duty_query(chip, period, duty, channel)
                    reply = b.cgi("dutyprobe", q)
                    after = outputs(b, [chip])[chip]
                    now = values(b, [channel])[channel]
                    m = RESULT.search(reply)
                    self.assertTrue(m, reply)
                    got = int(m.group(1))
                    failed = DUTY_SET_FAILED % (chip, refused.encode(), duty) if refused else b""
                    self.assertEqual(reply, head("dutyprobe", q) + duty_echo(chip, period, duty, channel) + failed
                                     + adc_result(got))
                    if not refused:
                        state = (1, period, duty)
                    self.assertEqual(after, state)
                    self.assertNear(got, (now,), f"channel {channel} against its value file")
                    if chip in self.wiring:
                        level = output_level(state[1], state[2])
                        self.assertNear(got, (level,), f"channel {channel} wired to pwmchip{chip}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
