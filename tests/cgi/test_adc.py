"""adc in the simulated board: channel table, value parsing, failures."""

import unittest

from harness.simboard import BoardTest
from harness.cases import ADC_CHANNELS, FULL_SCALE, adc_query, value_file
from harness.replies import ADC_OPEN_FAILED, ADC_QUERY, adc_echo, adc_result, head


class Read(BoardTest):
    def test_exact_reply(self):
        full = b"%d\n" % FULL_SCALE
        board = self.board(adc={3: full})
        q = ADC_QUERY
        r = self.run_on(board, "adc", q)
        self.assertEqual(r.stdout, head("adc", q) + adc_echo(100, 50, 3) + adc_result(FULL_SCALE))
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {value_file(3): full})

    def test_values(self):
        cases = [
            (b"%d\n" % FULL_SCALE, FULL_SCALE), (b"7\n", 7), (b"123\n", 123), (b"12345\n", 1234),
            (b"-1234", -123), (b"  42\n", 42), (b"", 0), (b"text\n", 0),
        ]
        for data, value in cases:
            with self.subTest(data=data):
                board = self.board(adc={3: data})
                r = self.run_on(board, "adc", adc_query(period=1, duty=2))
                self.assertTrue(r.stdout.endswith(adc_echo(1, 2, 3) + adc_result(value)), r.stdout)
                self.assertEqual(r.status, 0)
                self.assertEqual(r.files[value_file(3)], data, "the value file changed")

    def test_channel_table(self):
        # Each channel holds its own value; period and duty change only the
        # echo. The first channel and the last of the board description.
        for channel, period, duty in ((0, -5, 0), (ADC_CHANNELS - 1, 2147483647, -2147483648)):
            with self.subTest(channel=channel):
                board = self.board(adc={n: b"%d\n" % (100 + n) for n in range(ADC_CHANNELS)})
                q = adc_query(period, duty, channel)
                r = self.run_on(board, "adc", q, trace=True)
                self.assertEqual(r.stdout, head("adc", q) + adc_echo(period, duty, channel) + adc_result(100 + channel))
                self.assertEqual(r.status, 0)
                self.assertEqual(r.opens, [(value_file(channel), "O_RDWR", True)])

    def test_channel_outside_table_opens_nothing(self):
        # A value file beyond the table is there, and still not opened. The
        # range in the message follows the board description's count.
        far = ADC_CHANNELS + 6
        for channel in (ADC_CHANNELS, -1, far):
            with self.subTest(channel=channel):
                board = self.board(adc={n: b"7\n" for n in range(-1, far + 1)})
                q = adc_query(1, 2, channel)
                r = self.run_on(board, "adc", q, trace=True)
                self.assertEqual(r.stdout, head("adc", q) + adc_echo(1, 2, channel)
                                 + b"\n\n No ADC channel %d: the channels are 0 to %d.\n" % (channel, ADC_CHANNELS - 1))
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 1)
                self.assertEqual(r.opens, [])


class Failures(BoardTest):
    def test_open_failure(self):
        cases = [
            ("missing_value_file", dict(adc={2: b"7\n"}), b"ADC: No such file or directory\n"),
            # Readable, but the open asks for writing too.
            ("read_only_value_file", dict(adc={3: b"7\n"}, adc_readonly=(3,)), b"ADC: Read-only file system\n"),
        ]
        for name, kwargs, perror in cases:
            with self.subTest(name):
                board = self.board(**kwargs)
                before = board.files()
                q = ADC_QUERY
                r = self.run_on(board, "adc", q)
                self.assertEqual(r.stdout, head("adc", q) + adc_echo(100, 50, 3) + ADC_OPEN_FAILED)
                self.assertEqual(r.stderr, perror)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
