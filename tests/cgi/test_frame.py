"""The request frame as the installed programs answer: header, query line,
echo line or error message, through adc (for the matching rules) and through
all three programs (for absent and empty queries)."""

import unittest

from harness.simboard import BoardTest
from harness.cases import ADC_CHANNELS
from harness.replies import ABSENT, HEADERS, INVALID, MISSING, adc_echo, adc_result, head


def adc_read(period, duty, channel):
    """What adc writes after its query line when the channel reads 7."""
    return adc_echo(period, duty, channel) + adc_result(7)


LONG_TAIL = "&x=" + "%s%n%d<b>" * (100 * 1024 // 9)

# (name, QUERY_STRING, what adc writes after its query line)
ADC_CASES = [
    ("valid", "period=100&duty=50&channel=3", adc_read(100, 50, 3)),
    ("trailing_text", "period=1&duty=2&channel=3&submit=Save", adc_read(1, 2, 3)),
    ("last_field_followed_by_letters", "period=1&duty=2&channel=3x", adc_read(1, 2, 3)),
    ("reordered_keys", "duty=2&period=1&channel=3", INVALID),
    ("wrong_case", "period=1&DUTY=2&channel=3", INVALID),
    ("missing_field", "period=1&duty=2", INVALID),
    ("empty_value", "period=&duty=2&channel=3", INVALID),
    ("question_mark_first", "?period=1&duty=2&channel=3", INVALID),
    ("plus_sign", "period=+5&duty=2&channel=3", adc_read(5, 2, 3)),
    ("minus_sign", "period=-5&duty=2&channel=3", adc_read(-5, 2, 3)),
    ("leading_zeros_decimal", "period=007&duty=010&channel=3", adc_read(7, 10, 3)),
    ("hex_in_earlier_field", "period=0x10&duty=2&channel=3", INVALID),
    ("hex_in_last_field", "period=1&duty=2&channel=0x10", adc_read(1, 2, 0)),
    ("percent_encoded_sign", "period=%2D5&duty=2&channel=3", INVALID),
    ("white_space_before_numbers", "period= 5&duty=\t2&channel=\n3", adc_read(5, 2, 3)),
    ("blank_before_key", "period=1& duty=2&channel=3", INVALID),
    ("int32_limits", "period=2147483647&duty=-2147483648&channel=3", adc_read(2147483647, -2147483648, 3)),
    ("above_int32", "period=2147483648&duty=2&channel=3", INVALID),
    ("below_int32", "period=1&duty=-2147483649&channel=3", INVALID),
    # Cut to 32 bits this channel would be 3, and read.
    ("channel_wraps_if_cut", "period=1&duty=2&channel=4294967299", INVALID),
    ("long_query_with_percent", "period=1&duty=2&channel=3" + LONG_TAIL, adc_read(1, 2, 3)),
    ("long_invalid_number", "period=" + "9" * (100 * 1024), INVALID),
]


def html_query(query):
    return query.encode().replace(b"<", b"&lt;").replace(b">", b"&gt;")


class AdcFrame(BoardTest):
    def test_matching_rules(self):
        for name, query, rest in ADC_CASES:
            with self.subTest(name):
                board = self.board(adc={n: b"7\n" for n in range(ADC_CHANNELS)})
                r = self.run_on(board, "adc", query)
                self.assertEqual(r.stdout, head("adc", html_query(query)) + rest)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)

    def test_query_markup_escaped_only_in_html_reply(self):
        query = "period=1&duty=2&channel=3&x=<script>alert(1)</script>&y=%3C>"
        board = self.board(adc={3: b"7\n"}, flash_files={"uart.ini": b"keep"})
        r = self.run_on(board, "adc", query)
        self.assertEqual(r.stdout, head("adc", b"period=1&duty=2&channel=3&x=&lt;script&gt;"
                                          b"alert(1)&lt;/script&gt;&y=%3C&gt;") + adc_read(1, 2, 3))
        for prog in ("uart", "dutyprobe"):
            with self.subTest(prog):
                r = self.run_on(board, prog, query)
                self.assertEqual(r.stdout, head(prog, query) + INVALID)


class AllPrograms(BoardTest):
    def test_invalid_queries_change_nothing(self):
        # A long query of printf directives is printed as data, as it came.
        long_query = "%s%n%d&" * (100 * 1024 // 7)
        cases = ((None, ABSENT, MISSING), ("", b"", INVALID), (long_query, long_query.encode(), INVALID))
        for prog in HEADERS:
            for query, line, message in cases:
                with self.subTest(prog=prog, query=query and query[:20]):
                    board = self.board(flash_files={"uart.ini": b"x" * 30}, pwm_chips=(0,),
                                       adc={n: b"7\n" for n in range(ADC_CHANNELS)})
                    before = board.files()
                    r = self.run_on(board, prog, query, trace=True)
                    self.assertEqual(r.stdout, head(prog, line) + message)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.opens, [], "an invalid request opened board files")
                    self.assertEqual(r.files, before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
