"""dutyprobe in the simulated board: the four PWM commands in order, then the
ADC read-back; missing chips and channel files; invalid requests."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from simboard import IIO, PWM, BoardTest  # noqa: E402
from replies import ADC_OPEN_FAILED, DUTY_ECHO, INVALID, adc_result, head  # noqa: E402


def query(pwm_ch=0, period=1000000, duty=500000, adc_ch=3):
    return f"pwm_ch={pwm_ch}&period={period}&duty={duty}&adc_ch={adc_ch}"


def echo(pwm_ch, period, duty, adc_ch):
    return DUTY_ECHO % (pwm_ch, period, duty, adc_ch)


def pwm_files(chip, period, duty):
    base = f"{PWM}/pwmchip{chip}"
    return {f"{base}/export": b"0\n", f"{base}/pwm0/enable": b"1\n",
            f"{base}/pwm0/period": b"%d\n" % period, f"{base}/pwm0/duty_cycle": b"%d\n" % duty}


def value_file(channel):
    return f"{IIO}/in_voltage{channel}_raw"


def control_paths(chip):
    base = f"{PWM}/pwmchip{chip}"
    return [f"{base}/export", f"{base}/pwm0/enable", f"{base}/pwm0/period", f"{base}/pwm0/duty_cycle"]


class Program(BoardTest):
    def test_commands_in_order_then_read(self):
        board = self.board(pwm_chips=(0,), adc={3: b"4095\n"})
        q = query()
        r = self.run_on(board, "dutyprobe", q, trace=True)
        self.assertEqual(r.stdout, head("dutyprobe", q) + echo(0, 1000000, 500000, 3) + adc_result(4095))
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {**pwm_files(0, 1000000, 500000), value_file(3): b"4095\n"})
        self.assertEqual([path for path, _, _ in r.opens], control_paths(0) + [value_file(3)])
        self.assertTrue(all("O_WRONLY" in flags for _, flags, _ in r.opens[:4]), r.opens)
        self.assertEqual(r.opens[4][1], "O_RDWR")

    def test_values_and_channels(self):
        # (name, query fields, chip, channel read)
        cases = [
            ("chip_2_output_0", dict(pwm_ch=2), 2, 3),
            ("channel_12_formatted", dict(adc_ch=12), 0, 12),
            ("channel_minus_1_formatted", dict(adc_ch=-1), 0, -1),
            ("int32_min_chip_and_duty", dict(pwm_ch=-2147483648, duty=-2147483648), -2147483648, 3),
            ("negative_and_zero_times", dict(period=0, duty=-1), 0, 3),
        ]
        for name, fields, chip, channel in cases:
            with self.subTest(name):
                board = self.board(pwm_chips=(chip,), adc={channel: b"77\n"})
                f = {**dict(pwm_ch=0, period=1000000, duty=500000, adc_ch=3), **fields}
                q = query(**f)
                r = self.run_on(board, "dutyprobe", q, trace=True)
                self.assertEqual(r.stdout, head("dutyprobe", q) + echo(f["pwm_ch"], f["period"], f["duty"], f["adc_ch"])
                                 + adc_result(77))
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                self.assertEqual(r.files, {**pwm_files(chip, f["period"], f["duty"]), value_file(channel): b"77\n"})
                self.assertEqual([path for path, _, _ in r.opens], control_paths(chip) + [value_file(channel)])

    def test_missing_chip_stops_nothing(self):
        board = self.board(pwm_chips=(0,), adc={3: b"7\n"})
        before = board.files()
        q = query(pwm_ch=4)
        r = self.run_on(board, "dutyprobe", q, trace=True)
        self.assertEqual(r.stdout, head("dutyprobe", q) + echo(4, 1000000, 500000, 3) + adc_result(7))
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stderr.count(b"\n"), 4, r.stderr)  # one shell complaint per command
        self.assertEqual(r.opens, [(p, r.opens[i][1], False) for i, p in enumerate(control_paths(4))]
                         + [(value_file(3), "O_RDWR", True)])
        self.assertEqual(r.files, before)

    def test_missing_channel_file_keeps_pwm_settings(self):
        for channel in (12, -1):
            with self.subTest(channel=channel):
                board = self.board(pwm_chips=(0,), adc={3: b"7\n"})
                q = query(adc_ch=channel)
                r = self.run_on(board, "dutyprobe", q)
                self.assertEqual(r.stdout, head("dutyprobe", q) + echo(0, 1000000, 500000, channel) + ADC_OPEN_FAILED)
                self.assertEqual(r.stderr, b"ADC: No such file or directory\n")
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, {**pwm_files(0, 1000000, 500000), value_file(3): b"7\n"})

    def test_invalid_requests_change_nothing(self):
        cases = [
            ("three_fields", "pwm_ch=0&period=1000000&duty=500000"),
            ("letters_in_first_field", query(pwm_ch="3x")),
            ("out_of_range_period", query(period=2147483648)),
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
