"""The CGI programs on the emulated board: requests through its busybox
httpd, and runs from its shell where the exit status and standard error
matter; the flash is JFFS2 on NOR, the ADC an IIO device."""

import base64
import concurrent.futures
import random
import unittest

from shared import board
from replies import (ABSENT, ADC_ECHO, ADC_OPEN_FAILED, HEADERS, INVALID, MISSING, SETTINGS, UART_COPY,
                     UART_ECHO, UART_OK, UART_TOO_LONG, adc_result, head)

FLASH = "/mnt/mtdblock0"


def uart_query(port=2, baud=115200, data=8, parity=0, stop=1, flow=0, r485=0):
    return f"ur_port={port}&ur_baud={baud}&ur_data={data}&ur_parity={parity}&ur_stop={stop}&ur_flow={flow}&ur_485={r485}"


def record(port=2, baud=115200, data=8, parity=0, stop=1, flow=0, r485=0):
    return f"{port},{baud},{data},{parity},{stop},{flow},{r485}".encode().ljust(30, b"\0")


def clear_flash(b):
    b.check(f"rm -rf {FLASH}/* && sync")


def write_flash_file(b, name, data):
    b.check(f"echo {base64.b64encode(data).decode()} | base64 -d > {FLASH}/{name}")


def flash_files(b):
    """Everything on the flash, name -> bytes (None for what is no file)."""
    files, other = b.files(FLASH)
    return {**files, **dict.fromkeys(other)}


class Frame(unittest.TestCase):
    def test_requests_through_httpd(self):
        b = board()
        b.set_adc(3, 4095)
        # (name, program, query, what follows the query line)
        cases = [
            ("adc_valid", "adc", "period=100&duty=50&channel=3", ADC_ECHO % (100, 50, 3) + adc_result(4095)),
            ("adc_trailing_form_field", "adc", "period=1&duty=2&channel=3&submit=Save",
             ADC_ECHO % (1, 2, 3) + adc_result(4095)),
            ("adc_percent_encoded_stays", "adc", "period=%2D5&duty=2&channel=3", INVALID),
            ("adc_above_int32", "adc", "period=2147483648&duty=2&channel=3", INVALID),
            ("uart_missing_field", "uart", "ur_port=2&ur_baud=9600", INVALID),
            ("dutyprobe_empty", "dutyprobe", "", INVALID),
        ]
        for name, prog, query, rest in cases:
            with self.subTest(name):
                self.assertEqual(b.cgi(prog, query), head(prog, query) + rest)

    def test_absent_and_empty_query_from_the_shell(self):
        b = board()
        clear_flash(b)
        for prog in HEADERS:
            for query, line, message in ((None, ABSENT, MISSING), ("", b"", INVALID)):
                with self.subTest(prog=prog, query=query):
                    r = b.run_cgi(prog, query)
                    self.assertEqual((r.stdout, r.stderr, r.status), (head(prog, line) + message, b"", 0))
        self.assertEqual(flash_files(b), {}, "an invalid request stored something")

    def test_markup_escaped_in_html_reply_only(self):
        b = board()
        query = "period=1&duty=2&channel=3&x=<b>"
        r = b.run_cgi("adc", query)
        self.assertTrue(r.stdout.startswith(head("adc", b"period=1&duty=2&channel=3&x=&lt;b&gt;")), r.stdout)
        r = b.run_cgi("uart", query)
        self.assertEqual(r.stdout, head("uart", query) + INVALID)


class Uart(unittest.TestCase):
    def test_record_and_port_copy_on_jffs2(self):
        b = board()
        clear_flash(b)
        q = uart_query()
        self.assertEqual(b.cgi("uart", q), head("uart", q) + UART_ECHO % (2, 115200, 8, 0, 1, 0) + UART_OK)
        rec = b"2,115200,8,0,1,0,0" + b"\0" * 12
        self.assertEqual(flash_files(b), {"uart.ini": rec, "uart2.ini": rec})
        self.assertEqual(b.check(f"stat -c %a {SETTINGS}"), b"644\n")
        self.assertIn(b"jffs2", b.check(f"grep ' {FLASH} ' /proc/mounts"))

    def test_ports_inside_and_outside_the_copies(self):
        b = board()
        for port in [*range(1, 11), 0, 11, -1]:
            with self.subTest(port=port):
                clear_flash(b)
                r = b.run_cgi("uart", uart_query(port=port, baud=9600 + port))
                self.assertEqual((r.stderr, r.status), (b"", 0))
                rec = record(port=port, baud=9600 + port)
                expected = {"uart.ini": rec}
                if 1 <= port <= 10:
                    expected[f"uart{port}.ini"] = rec
                self.assertEqual(flash_files(b), expected)

    def test_longer_file_keeps_its_tail(self):
        b = board()
        clear_flash(b)
        old = bytes(range(64))
        write_flash_file(b, "uart.ini", old)
        r = b.run_cgi("uart", uart_query(port=5))
        self.assertEqual(r.status, 0)
        new = record(port=5) + old[30:]
        self.assertEqual(flash_files(b), {"uart.ini": new, "uart5.ini": new})

    def test_oversize_record_changes_nothing(self):
        b = board()
        clear_flash(b)
        old = record(port=4)
        write_flash_file(b, "uart.ini", old)
        q = uart_query(port=10, baud=-2147483648, data=-8, parity=-2, stop=-2, flow=-1, r485=-10)
        r = b.run_cgi("uart", q)
        self.assertEqual(r.stdout, head("uart", q) + UART_ECHO % (10, -2147483648, -8, -2, -2, -1) + UART_TOO_LONG)
        self.assertEqual(r.status, 1)
        self.assertEqual(flash_files(b), {"uart.ini": old})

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
            sent.setdefault(fields["port"], set()).add(record(**fields))
        files = flash_files(b)
        self.assertIn(files["uart.ini"], set().union(*sent.values()))
        for port, records in sent.items():
            with self.subTest(port=port):
                self.assertIn(files[f"uart{port}.ini"], records)
        self.assertEqual(set(files), {"uart.ini"} | {f"uart{p}.ini" for p in sent})


class Adc(unittest.TestCase):
    def test_channels_read_the_converter(self):
        b = board()
        values = [17, 1024, 4095, 0, 3000, 1]
        for channel, value in enumerate(values):
            b.set_adc(channel, value)
        for channel, value in enumerate(values):
            with self.subTest(channel=channel):
                q = f"period=100&duty=50&channel={channel}"
                self.assertEqual(b.cgi("adc", q), head("adc", q) + ADC_ECHO % (100, 50, channel) + adc_result(value))

    def test_channel_outside_the_table(self):
        b = board()
        q = "period=1&duty=2&channel=6"
        r = b.run_cgi("adc", q)
        self.assertEqual(r.stdout, head("adc", q) + ADC_ECHO % (1, 2, 6)
                         + b"\n\n No ADC channel 6: the channels are 0 to 5.\n")
        self.assertEqual((r.stderr, r.status), (b"", 1))

    def test_value_file_that_does_not_exist(self):
        # dutyprobe builds any channel's path; the IIO device has six.
        b = board()
        q = "pwm_ch=0&period=1000&duty=0&adc_ch=12"
        r = b.run_cgi("dutyprobe", q)
        self.assertTrue(r.stdout.endswith(ADC_OPEN_FAILED), r.stdout)
        self.assertTrue(r.stderr.endswith(b"ADC: No such file or directory\n"), r.stderr)
        self.assertEqual(r.status, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
