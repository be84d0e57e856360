"""state on the board, through its web server: the object against the
value files and sysfs, before and after a dutyprobe and a uart request, the
stream's events as they happen, and 20 streams open while a burst of 32
mixed requests is answered in full. On the emulated board (tolerance 0)
every value is exact."""

import json
import random
import time
import unittest

import mix
from shared import REMOTE, OnTheBoard, hardware, outputs, values
from test_burst import burst
from harness.cases import ADC_CHANNELS, EMPTY_FLASH, FLASH, RELOAD_HARDWARE, duty_query, output_level, uart_query
from harness.replies import (JSON, STREAM_BUSY, STREAM_SLOTS, STREAM_START, exported, state_json, state_object,
                             unexported, untimed)

HTTP_OK = b"HTTP/1.1 200 OK\r\n"
# A stream's next event, or a process's end, comes within this on a busy machine.
TIMEOUT = 30


class EventStream:
    """GET cgi-bin/state?stream=1 on its own connection: the response's
    start and its events, each with the host's time of arrival."""

    def __init__(self, b):
        self.sock = b.web_socket(TIMEOUT)
        self.sock.sendall(b.get_request("/cgi-bin/state?stream=1"))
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


def wait_streams_ended(test, b):
    """Fails unless every state process on the board ends within TIMEOUT."""
    deadline = time.monotonic() + TIMEOUT
    while b.sh("pidof state").status == 0:
        if time.monotonic() > deadline:
            test.fail("state still runs after its clients went: " + b.check("ps").decode())
        time.sleep(0.5)


class State(OnTheBoard):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.b.check(f"{EMPTY_FLASH} && sync")
        self.addCleanup(self.b.check, f"{EMPTY_FLASH} && sync")

    def assertObject(self, got, first, last, settings):
        """GOT, a state object, against the value files read just before
        (FIRST) and after (LAST) it, within the tolerance, the outputs in
        sysfs now and the settings files SETTINGS ((name, seven numbers))."""
        self.assertEqual(sorted(got), ["adc", "pwm", "t", "uart"])
        self.assertIsInstance(got["t"], (int, float))
        self.assertEqual([a["channel"] for a in got["adc"]], list(range(ADC_CHANNELS)))
        for c in self.channels:
            self.assertWithin(got["adc"][c].get("value"), (first[c], last[c]), f"channel {c} against its value file")
        found = {e["chip"]: e for e in got["pwm"]}
        for chip, state in outputs(self.b, self.chips).items():
            self.assertEqual(found.get(chip), unexported(chip) if state is None
                             else exported(chip, state[1], state[2], state[0]))
        self.assertEqual(got["uart"], state_object((), uart=settings)["uart"])

    def snapshot(self, settings):
        first = values(self.b, self.channels)
        reply = self.b.cgi("state", "")
        last = values(self.b, self.channels)
        self.assertEqual(reply[:len(JSON)], JSON)
        got = json.loads(reply[len(JSON):])
        untimed_object = {k: v for k, v in got.items() if k != "t"}
        self.assertEqual(untimed(reply), JSON + state_json(untimed_object) + b"\n", "one line, no spaces, t first")
        self.assertObject(got, first, last, settings)
        return got

    def test_the_snapshot_then_a_dutyprobe_and_a_uart_request(self):
        self.snapshot([])
        chip = self.chips[0]
        channel = self.wiring.get(chip, self.channels[0])
        self.b.cgi("dutyprobe", duty_query(pwm_ch=chip, period=200000, duty=50000, adc_ch=channel))
        self.b.cgi("uart", uart_query(port=3, baud=9600))
        settings = (3, 9600, 8, 0, 1, 0, 0)
        got = self.snapshot([("uart.ini", settings), ("uart3.ini", settings)])
        self.assertIn(exported(chip, 200000, 50000, 1), got["pwm"])
        if chip in self.wiring:
            level = output_level(200000, 50000)
            self.assertLessEqual(abs(got["adc"][channel]["value"] - level), self.tolerance,
                                 f"channel {channel} wired to pwmchip{chip}")

    def test_stream_events_a_second_apart_as_they_happen(self):
        b = self.b
        stream = EventStream(b)
        self.addCleanup(stream.close)
        self.assertEqual(stream.start(), HTTP_OK + STREAM_START)
        first = values(b, self.channels)
        _, data = stream.event()
        self.assertObject(json.loads(data), first, values(b, self.channels), [])

        # A change the stream must show while it is open (it runs five
        # minutes), not at its end: new settings, and on the emulated board
        # a channel's value too.
        b.cgi("uart", uart_query(port=4, baud=19200))
        if not REMOTE:
            self.addCleanup(b.check, RELOAD_HARDWARE)
            b.set_adc(4, 1111)
        changed_at = time.monotonic()
        events = [stream.event() for _ in range(5)]
        arrivals = [t for t, _ in events]
        settings = (4, 19200, 8, 0, 1, 0, 0)
        now = values(b, self.channels)
        self.assertObject(json.loads(events[-1][1]), now, now, [("uart.ini", settings), ("uart4.ini", settings)])
        seen = next(t for t, data in events if b'"file":"uart4.ini"' in data
                    and (REMOTE or b'"channel":4,"value":1111' in data))
        self.assertLess(seen - changed_at, 5)
        gap = (arrivals[-1] - arrivals[0]) / (len(arrivals) - 1)
        self.assertGreater(gap, 0.5, arrivals)
        self.assertLess(gap, 2.5, arrivals)

        stream.close()
        wait_streams_ended(self, b)

    @unittest.skipIf(REMOTE, "the drivers are reloaded on the emulated board only")
    def test_stream_across_a_driver_reload(self):
        # A stream keeps the value files and the outputs' files open between
        # events: the drivers still unload under it, and the events after
        # the reload show the new devices (every output unexported, every
        # channel as after boot), not the files of those that went.
        b = self.b
        chip = self.chips[0]
        b.cgi("dutyprobe", duty_query(pwm_ch=chip, period=200000, duty=50000,
                                      adc_ch=self.wiring.get(chip, self.channels[0])))
        self.addCleanup(b.check, RELOAD_HARDWARE)
        b.set_adc(4, 1111)
        stream = EventStream(b)
        self.addCleanup(stream.close)
        self.assertEqual(stream.start(), HTTP_OK + STREAM_START)
        _, data = stream.event()
        before = json.loads(data)
        self.assertIn(exported(chip, 200000, 50000, 1), before["pwm"])
        self.assertEqual(before["adc"][4], {"channel": 4, "value": 1111})
        b.check(RELOAD_HARDWARE)
        # An event read during the reload may show the devices gone
        # (ENOENT), never a kept file's failure (ENODEV).
        events = [stream.event()[1] for _ in range(3)]
        self.assertEqual([data for data in events if b"No such device" in data], [])
        now = values(b, self.channels)
        self.assertObject(json.loads(events[-1]), now, now, [])
        stream.close()
        wait_streams_ended(self, b)

    def test_a_burst_answered_in_full_beside_every_stream(self):
        b = self.b
        self.addCleanup(mix.restore, b, outputs(b, self.chips))
        load = mix.prepare(b, hardware())
        before = mix.handshake_drops(b)
        streams = []
        self.addCleanup(lambda: [s.close() for s in streams])
        for _ in range(STREAM_SLOTS):
            streams.append(EventStream(b))
        for s in streams:
            self.assertEqual(s.start(), HTTP_OK + STREAM_START)
            s.event()
        # One stream more is refused at once; the page then polls.
        self.assertEqual(b.http("/cgi-bin/state?stream=1", TIMEOUT),
                         b"HTTP/1.1 " + STREAM_BUSY[len(b"Status: "):])

        rng = random.Random(21)
        reqs = [mix.request(rng, load) for _ in range(32)]
        wrong = mix.wrong(reqs, burst(b, reqs))
        self.assertEqual(wrong, [], f"{len(wrong)} of {len(reqs)} not answered as asked")
        self.assertEqual(mix.check_state(b, reqs, load), [])
        self.assertEqual(mix.handshake_drops(b), before, "the board turned handshakes away")
        self.assertEqual(b.cgi("state", "")[:len(JSON)], JSON, "the snapshot beside every stream")
        for s in streams:
            s.event()

        for s in streams:
            s.close()
        wait_streams_ended(self, b)


if __name__ == "__main__":
    unittest.main(verbosity=2)
