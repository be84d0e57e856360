"""The CGI programs on the board: requests through its web server (busybox
httpd on the emulated board), and runs from its shell where the exit status
and standard error matter; the ADC an IIO device, the flash on the emulated
board JFFS2 on NOR."""

import base64
import concurrent.futures
import random
import unittest

from shared import REMOTE, OnTheBoard, board, emulator_only, values
from harness.cases import (ADC_CHANNELS, EMPTY_FLASH, FLASH, FULL_SCALE, RECORD_SIZE, SETTINGS, adc_query, duty_query, uart_copy, uart_query,
                           uart_record)
from harness.replies import (ABSENT, ADC_OPEN_FAILED, HEADERS, INVALID, MISSING, UART_OK, UART_TOO_LONG,
                             adc_echo, adc_result, head, uart_echo)


def clear_flash(b):
    b.check(f"{EMPTY_FLASH} && sync")


def write_flash_file(b, path, data):
    b.check(f"echo {base64.b64encode(data).decode()} | base64 -d > {path}")


class Frame(OnTheBoard):
    def test_requests_through_httpd(self):
        b = self.b
        # The emulated board's channel 3 at full scale, the largest reading;
        # a board of one's own reads what its channel reads.
        channel = self.channels[0] if REMOTE else 3
        if not REMOTE:
            b.set_adc(channel, FULL_SCALE)
        # (name, program, query, what follows the query line up to a
        # reading of the channel, or all of it)
        cases = [
            ("adc_valid", "adc", adc_query(channel=channel), adc_echo(channel=channel), True),
            ("adc_trailing_form_field", "adc", adc_query(1, 2, channel) + "&submit=Save", adc_echo(1, 2, channel), True),
            ("adc_percent_encoded_stays", "adc", f"period=%2D5&duty=2&channel={channel}", INVALID, False),
            ("adc_above_int32", "adc", f"period=2147483648&duty=2&channel={channel}", INVALID, False),
            ("uart_missing_field", "uart", "ur_port=2&ur_baud=9600", INVALID, False),
            ("dutyprobe_empty", "dutyprobe", "", INVALID, False),
        ]
        for name, prog, query, rest, reading in cases:
            with self.subTest(name):
                reply = b.cgi(prog, query)
                if reading:
                    self.assertReading(reply, head(prog, query) + rest, channel, (values(b, [channel])[channel],))
                else:
                    self.assertEqual(reply, head(prog, query) + rest)

    def test_absent_and_empty_query_from_the_shell(self):
        b = board()
        clear_flash(b)
        for prog in HEADERS:
            for query, line, message in ((None, ABSENT, MISSING), ("", b"", INVALID)):
                with self.subTest(prog=prog, query=query):
                    r = b.run(prog, query)
                    self.assertEqual((r.status, r.stdout, r.stderr), (0, head(prog, line) + message, b""))
                    self.assertEqual(r.files, {}, "an invalid request stored something")

    def test_markup_escaped_in_html_reply_only(self):
        b = board()
        query = adc_query(1, 2, 3) + "&x=<b>"
        r = b.run("adc", query)
        self.assertTrue(r.stdout.startswith(head("adc", b"period=1&duty=2&channel=3&x=&lt;b&gt;")), r.stdout)
        r = b.run("uart", query)
        self.assertEqual(r.stdout, head("uart", query) + INVALID)


class Uart(unittest.TestCase):
    def test_record_and_port_copy_on_jffs2(self):
        b = board()
        clear_flash(b)
        q = uart_query()
        self.assertEqual(b.cgi("uart", q), head("uart", q) + uart_echo() + UART_OK)
        rec = b"2,115200,8,0,1,0,0" + b"\0" * 12
        self.assertEqual(b.files(), {SETTINGS: rec, uart_copy(2): rec})
        self.assertEqual(b.check(f"stat -c %a {SETTINGS}"), b"644\n")
        if not REMOTE:  # a board of one's own may keep its flash on another file system
            self.assertIn(b"jffs2", b.check(f"grep ' {FLASH} ' /proc/mounts"))

    def test_ports_inside_and_outside_the_copies(self):
        b = board()
        for port in [*range(1, 11), 0, 11, -1]:
            with self.subTest(port=port):
                clear_flash(b)
                r = b.run("uart", uart_query(port=port, baud=9600 + port))
                self.assertEqual((r.status, r.stderr), (0, b""))
                rec = uart_record(port=port, baud=9600 + port)
                expected = {SETTINGS: rec}
                if 1 <= port <= 10:
                    expected[uart_copy(port)] = rec
                self.assertEqual(r.files, expected)

    def test_longer_file_keeps_its_tail(self):
        b = board()
        clear_flash(b)
        old = bytes(range(64))
        write_flash_file(b, SETTINGS, old)
        r = b.run("uart", uart_query(port=5))
        new = uart_record(port=5) + old[RECORD_SIZE:]
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {SETTINGS: new, uart_copy(5): new})

    def test_oversize_record_changes_nothing(self):
        b = board()
        clear_flash(b)
        old = uart_record(port=4)
        write_flash_file(b, SETTINGS, old)
        fields = dict(port=10, baud=-2147483648, data=-8, parity=-2, stop=-2, flow=-1, r485=-10)
        q = uart_query(**fields)
        r = b.run("uart", q)
        self.assertEqual(r.stdout, head("uart", q) + uart_echo(**fields) + UART_TOO_LONG)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.files, {SETTINGS: old})

    def test_concurrent_requests_keep_each_copy_its_own(self):
        # 200 requests over the ten ports, twelve at a time through httpd.
        b = board()
        clear_flash(b)
        rng = random.Random(9)
        requests = [dict(port=rng.randint(1, 10), baud=rng.randint(0, 999999), data=rng.randint(5, 8),
                         parity=rng.randint(0, 2), stop=rng.randint(1, 2), flow=rng.randint(0, 1),
                         r485=rng.randint(0, 1)) for _ in range(200)]

        def send(fields):
            return fields, b.cgi("uart", uart_query(**fields))

        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            replies = list(pool.map(send, requests))
        for fields, reply in replies:
            self.assertTrue(reply.endswith(UART_OK), reply)
        sent = {}
        for fields in requests:
            sent.setdefault(fields["port"], set()).add(uart_record(**fields))
        files = b.files()
        self.assertIn(files[SETTINGS], set().union(*sent.values()))
        for port, records in sent.items():
            with self.subTest(port=port):
                self.assertIn(files[uart_copy(port)], records)
        self.assertEqual(set(files), {SETTINGS} | {uart_copy(p) for p in sent})


class Adc(unittest.TestCase):
    @emulator_only("sets each ADC channel's value (test_board reads them against the value files)")
    def test_channels_read_the_converter(self):
        b = board()
        # Every channel of the board, each with a value the one before lacks.
        values = (17, 1024, FULL_SCALE, 0, 3000, 1)
        readings = [values[c % len(values)] for c in range(ADC_CHANNELS)]
        for channel, value in enumerate(readings):
            b.set_adc(channel, value)
        for channel, value in enumerate(readings):
            with self.subTest(channel=channel):
                q = adc_query(channel=channel)
                self.assertEqual(b.cgi("adc", q), head("adc", q) + adc_echo(channel=channel) + adc_result(value))

    def test_channel_outside_the_table(self):
        b = board()
        # The first channel past the board's, whose range the message names.
        q = adc_query(1, 2, ADC_CHANNELS)
        r = b.run("adc", q)
        self.assertEqual(r.stdout, head("adc", q) + adc_echo(1, 2, ADC_CHANNELS)
                         + b"\n\n No ADC channel %d: the channels are 0 to %d.\n" % (ADC_CHANNELS, ADC_CHANNELS - 1))
        self.assertEqual((r.status, r.stderr), (1, b""))

    def test_value_file_that_does_not_exist(self):
        # dutyprobe builds any channel's path, past the IIO device's too.
        b = board()
        q = duty_query(period=1000, duty=0, adc_ch=ADC_CHANNELS + 6)
        r = b.run("dutyprobe", q)
        self.assertTrue(r.stdout.endswith(ADC_OPEN_FAILED), r.stdout)
        self.assertTrue(r.stderr.endswith(b"ADC: No such file or directory\n"), r.stderr)
        self.assertEqual(r.status, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
