"""Load: 200 uart requests over the 10 ports and 200 adc requests over the 6
channels, run as the web server runs them, each a process of its own, many at
once. Every reply must be complete, every settings file and port copy a whole
record, and every port copy a record of its own port.

uart and dutyprobe requests wait for each other's lock at most a few
seconds. Under qemu-arm on a busy machine a queue of requests can take
longer than that: a request may then be refused, but only with the lock's
failure, only after the whole wait, and having written nothing."""

import unittest

from harness.simboard import BoardTest
from harness.cases import (ADC_CHANNELS, IIO, RECORD_SIZE, SETTINGS, adc_query, duty_query, pwm_file,
                           uart_copy, uart_query, uart_record)
from harness.replies import (DUTY_LOCK_FAILED, LOCK_WAITED_OUT, UART_LOCK_FAILED, UART_OK, adc_echo, adc_result,
                             duty_echo, head, uart_echo)

REQUESTS = 200
# Requests running at once: enough to overlap writes and copies on two cores
# without queueing hundreds of sandboxes (and qemu-arm instances) at a time.
AT_ONCE = 12


def uart_fields(port, baud):
    return dict(port=port, baud=baud, r485=port % 2)


def uart_reply(port, baud, rest=UART_OK):
    f = uart_fields(port, baud)
    return head("uart", uart_query(**f)) + uart_echo(**f) + rest


def adc_reply(i, channel, value):
    return head("adc", adc_query(i, -i, channel)) + adc_echo(i, -i, channel) + adc_result(value)


class Load(BoardTest):
    def run_all(self, board, prog, queries):
        return self.run_at_once(board, prog, queries, AT_ONCE)

    def test_uart_requests_over_ten_ports(self):
        # The flash holds older, longer files: a request must replace only
        # their first 30 bytes.
        tail = b"\xaa" * 34
        old = {"uart.ini": b"old".ljust(RECORD_SIZE, b"\0") + tail}
        old.update({f"uart{p}.ini": b"old copy" for p in range(1, 11)})
        board = self.board(flash_files=old)
        requests = [(i % 10 + 1, 1200 + i) for i in range(REQUESTS)]
        results = self.run_all(board, "uart", [uart_query(**uart_fields(p, b)) for p, b in requests])
        stored = []
        for (port, baud), (r, took) in zip(requests, results):
            refused = (uart_reply(port, baud, UART_LOCK_FAILED), LOCK_WAITED_OUT % b"SPI", 1)
            if self.assert_done_or_refused(r, took, (uart_reply(port, baud), b"", 0), refused):
                stored.append((port, baud))
        self.assertTrue(stored)

        files = board.files()
        records = {uart_record(**uart_fields(p, b)) + tail: p for p, b in stored}
        self.assertIn(files.pop(SETTINGS), records, "settings file is not one whole record")
        self.assertEqual(sorted(files), sorted(uart_copy(p) for p in range(1, 11)))
        for port in range(1, 11):
            copy = files[uart_copy(port)]
            if any(p == port for p, _ in stored):
                self.assertEqual(records.get(copy), port, f"port copy {port} holds {copy!r}")
            else:
                self.assertEqual(copy, b"old copy")

    def test_adc_requests_over_every_channel(self):
        values = {ch: 100 * ch + 7 for ch in range(ADC_CHANNELS)}
        board = self.board(adc={ch: b"%d\n" % v for ch, v in values.items()})
        before = board.files()
        queries = [adc_query(i, -i, i % ADC_CHANNELS) for i in range(REQUESTS)]
        results = self.run_all(board, "adc", queries)
        for i, (r, _) in enumerate(results):
            self.assert_no_sanitizer_report(r)
            channel = i % ADC_CHANNELS
            self.assertEqual((r.stdout, r.stderr, r.status), (adc_reply(i, channel, values[channel]), b"", 0))
        self.assertEqual(board.files(), before)
        self.assertEqual(len(before), ADC_CHANNELS)
        self.assertTrue(all(path.startswith(IIO) for path in before))

    def test_conflicting_dutyprobe_requests_on_one_chip(self):
        # Four requests for one chip at once, in rounds: each reply is its
        # own success, and the output ends in exactly one request's state,
        # never one request's period with another's duty cycle.
        states = [(1000, 900), (2000, 100), (3000, 3000), (4000, 1)]
        board = self.board(pwm_chips=(0,), adc={0: b"5\n"})
        for round_ in range(5):
            queries = [duty_query(pwm_ch=0, period=p, duty=d, adc_ch=0) for p, d in states]
            results = self.run_all(board, "dutyprobe", queries)
            applied = []
            for (p, d), q, (r, took) in zip(states, queries, results):
                echo = head("dutyprobe", q) + duty_echo(0, p, d, 0)
                refused = (echo + DUTY_LOCK_FAILED % 0 + adc_result(5), LOCK_WAITED_OUT % b"PWM", 1)
                if self.assert_done_or_refused(r, took, (echo + adc_result(5), b"", 0), refused):
                    applied.append((p, d))
            self.assertTrue(applied)
            files = board.files()
            end = tuple(files[pwm_file(0, f"pwm0/{name}")] for name in ("enable", "period", "duty_cycle"))
            self.assertIn(end, [(b"1\n", b"%d\n" % p, b"%d\n" % d) for p, d in applied], f"round {round_}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
