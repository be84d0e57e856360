"""state on the emulated board, through busybox httpd under tcpsvd: the
object after boot and after a dutyprobe and a uart request, the stream's
events as they happen, and 20 streams open while a burst of 32 mixed
requests is answered in full."""

import random
import socket
import time
import unittest

import mix
from shared import board, emulator_only
from test_burst import burst
from harness.cases import ADC_AT_BOOT, FLASH, PWM_CHIPS, duty_query, output_level, uart_query
from harness.replies import (JSON, STREAM_BUSY, STREAM_SLOTS, STREAM_START, exported, state_json, state_object,
                             unexported)

HTTP_OK = b"HTTP/1.1 200 OK\r\n"
# A stream's next event, or a process's end, comes within this on a busy machine.
TIMEOUT = 30


class EventStream:
    """GET cgi-bin/state?stream=1 on its own connection: the response's
    start and its events, each with the host's time of arrival."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.sendall(b"GET /cgi-bin/state?stream=1 HTTP/1.0\r\nHost: board\r\n\r\n")
        self.buffer = b""

    def read_until(self, end):
        while end not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError(f"the stream ended after {self.buffer[-300:]!r}")
            self.buffer += data
        head, _, self.buffer = self.buffer.partition(end)
        return head + end

    def start(self):
        return self.read_until(b"retry: 1000\n\n")

    def event(self):
        """(arrival time, the event's object as bytes)."""
        data = self.read_until(b"\n\n")
        assert data.startswith(b"data: ") and data.count(b"\n") == 2, data
        return time.monotonic(), data[len(b"data: "):-2]

    def close(self):
        self.sock.close()


def restore(b):
    """The board's outputs and ADC as after boot, and an erased flash."""
    mix.restore(b)
    b.check(f"rm -rf {FLASH}/* && sync")


def wait_streams_ended(test, b):
    """Fails unless every state process on the board ends within TIMEOUT."""
    deadline = time.monotonic() + TIMEOUT
    while b.sh("pidof state").status == 0:
        if time.monotonic() > deadline:
            test.fail("state still runs after its clients went: " + b.check("ps").decode())
        time.sleep(0.5)


@emulator_only("sets ADC values and expects the emulated board's boot values")
class Snapshot(unittest.TestCase):
    def test_boot_values_then_a_dutyprobe_and_a_uart_request(self):
        b = board()
        restore(b)
        self.addCleanup(restore, b)
        after_boot = state_object(ADC_AT_BOOT, [unexported(c) for c in range(PWM_CHIPS)], uart=[])
        self.assertEqual(b.cgi("state", ""), JSON + state_json(after_boot) + b"\n")

        b.cgi("dutyprobe", duty_query(pwm_ch=1, period=200000, duty=50000, adc_ch=1))
        b.cgi("uart", uart_query(port=3, baud=9600))
        adc = list(ADC_AT_BOOT)
        adc[1] = output_level(200000, 50000)
        pwm = [unexported(c) for c in range(PWM_CHIPS)]
        pwm[1] = exported(1, 200000, 50000, 1)
        settings = (3, 9600, 8, 0, 1, 0, 0)
        after = state_object(adc, pwm, [("uart.ini", settings), ("uart3.ini", settings)])
        self.assertEqual(b.cgi("state", ""), JSON + state_json(after) + b"\n")


@emulator_only("sets ADC values and expects the emulated board's boot values")
class Stream(unittest.TestCase):
    def test_events_a_second_apart_as_they_happen(self):
        b = board()
        restore(b)
        self.addCleanup(restore, b)
        stream = EventStream(b.port)
        self.addCleanup(stream.close)
        self.assertEqual(stream.start(), HTTP_OK + STREAM_START)
        pwm = [unexported(c) for c in range(PWM_CHIPS)]
        _, first = stream.event()
        self.assertEqual(first, state_json(state_object(ADC_AT_BOOT, pwm, uart=[])))

        b.set_adc(4, 1111)
        changed_at = time.monotonic()
        adc = list(ADC_AT_BOOT)
        adc[4] = 1111
        events = [stream.event() for _ in range(5)]
        arrivals = [t for t, _ in events]
        self.assertEqual(events[-1][1], state_json(state_object(adc, pwm, uart=[])))
        # The new value comes with the next events, while the stream is open
        # (it runs five minutes), not at its end.
        seen = next(t for t, data in events if b'"channel":4,"value":1111' in data)
        self.assertLess(seen - changed_at, 5)
        gap = (arrivals[-1] - arrivals[0]) / (len(arrivals) - 1)
        self.assertGreater(gap, 0.5, arrivals)
        self.assertLess(gap, 2.5, arrivals)

        stream.close()
        wait_streams_ended(self, b)


@emulator_only("sets ADC values and expects the emulated board's boot values")
class Capacity(unittest.TestCase):
    maxDiff = None

    def test_a_burst_answered_in_full_beside_every_stream(self):
        b = board()
        self.addCleanup(restore, b)
        pages = mix.prepare(b)
        before = mix.handshake_drops(b)
        streams = []
        self.addCleanup(lambda: [s.close() for s in streams])
        for _ in range(STREAM_SLOTS):
            streams.append(EventStream(b.port))
        for s in streams:
            self.assertEqual(s.start(), HTTP_OK + STREAM_START)
            s.event()
        # One stream more is refused at once; the page then polls.
        self.assertEqual(b.http("/cgi-bin/state?stream=1", TIMEOUT),
                         b"HTTP/1.1 " + STREAM_BUSY[len(b"Status: "):])

        rng = random.Random(21)
        reqs = [mix.request(rng, pages) for _ in range(32)]
        results = burst(b.port, reqs)
        wrong = [f"{r.target}: {got!r:.200}" for r, got in zip(reqs, results) if got != r.reply]
        self.assertEqual(wrong, [], f"{len(wrong)} of {len(reqs)} not answered as asked")
        self.assertEqual(mix.check_state(b, reqs), [])
        self.assertEqual(mix.handshake_drops(b), before, "the board turned handshakes away")
        self.assertEqual(b.cgi("state", "")[:len(JSON)], JSON, "the snapshot beside every stream")
        for s in streams:
            s.event()

        for s in streams:
            s.close()
        wait_streams_ended(self, b)


if __name__ == "__main__":
    unittest.main(verbosity=2)
