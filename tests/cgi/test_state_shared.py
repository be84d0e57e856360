"""state's streams sharing one reading of the board a second: what the
streams send of it, and what they never send as a good one (a reading half
written, damaged, too old, from another boot), whoever left it there."""

import os
import threading
import time
import unittest

from harness.simboard import BoardTest, write_file
from harness.replies import STREAM_START, exported, state_json, state_object, state_time, untimed
from test_state import ADC, ADC_VALUES, RUNNING, SLOT_DIR, Stream, set_output

# Long enough for every reading made before it to be too old to send.
OLDER_THAN_A_READING = 1.2


def reading_file(board):
    return os.path.join(board.tmp, SLOT_DIR, "reading")


def events_by_time(stream, count):
    """{time: event} of the stream's next COUNT events, whose times must
    rise: no reading is sent twice."""
    events = [stream.timed_event() for _ in range(count)]
    times = [state_time(e)[1] for e in events]
    assert times == sorted(set(times)), times
    return {state_time(e)[1]: e for e in events}


def wait_for(path):
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} was never made")
        time.sleep(0.05)


class Sharing(BoardTest):
    def test_streams_send_one_reading(self):
        # Two streams half a second apart: each reading that one sends,
        # the other sends too, the same bytes, within the second.
        board = self.board(adc=ADC, pwm_chips=(0,))
        set_output(board, 0, RUNNING)
        first = Stream(self, board)
        first.read_until(STREAM_START)
        time.sleep(0.5)
        second = Stream(self, board)
        second.read_until(STREAM_START)
        a, b = events_by_time(first, 5), events_by_time(second, 5)
        common = set(a) & set(b)
        self.assertGreaterEqual(len(common), 3, (sorted(a), sorted(b)))
        self.assertEqual({a[t] for t in common}, {b[t] for t in common})
        expected = state_json(state_object(ADC_VALUES, [exported(0, 1000000, 500000, 1)], uart=[]))
        self.assertEqual({untimed(e) for e in list(a.values()) + list(b.values())}, {expected})
        self.assertEqual((first.close(), second.close()), (0, 0))

    def test_readings_never_sent_as_good(self):
        # A stream makes readings while channel 0 reads 100; then it reads
        # 150, and the reading file is spoiled over and over, as a stream
        # killed while writing it, a damaged file, a copy put back from
        # before, or a board booted again over a /tmp that stayed would
        # leave it. A stream started a while after the change sends only
        # what the board holds now, and one of another boot none of this
        # boot's readings.
        fake_boot = os.path.join(self.board().root, "boot_id")
        write_file(fake_boot, b"0f0f0f0f-0000-4000-8000-000000000000\n")
        rows = (
            ("cut_short", lambda now, before: now[:-1], None),
            ("damaged", lambda now, before: now.replace(b'"value":101', b'"value":901'), None),
            ("a_reading_from_before", lambda now, before: before, None),
            ("another_boot", None, fake_boot),
        )
        for name, spoil, boot_id in rows:
            with self.subTest(name):
                board = self.board(adc=ADC)
                path = reading_file(board)
                making = Stream(self, board)
                making.read_until(STREAM_START)
                making.timed_event()
                wait_for(path)
                with open(path, "rb") as f:
                    before = f.read()
                write_file(os.path.join(board.iio, "in_voltage0_raw"), b"150\n")
                stop = threading.Event()
                spoiler = threading.Thread(target=self.spoil_until, args=(path, spoil, before, stop))
                if spoil:
                    spoiler.start()
                try:
                    time.sleep(OLDER_THAN_A_READING)
                    board.boot_id = boot_id
                    started = Stream(self, board)
                    started.read_until(STREAM_START)
                    sent = events_by_time(started, 3)
                finally:
                    stop.set()
                    if spoil:
                        spoiler.join()
                now = state_json(state_object([150] + ADC_VALUES[1:], uart=[]))
                self.assertEqual({untimed(e) for e in sent.values()}, {now})
                if boot_id:
                    made = events_by_time(making, 3)
                    self.assertEqual(set(sent) & set(made), set(), (sorted(sent), sorted(made)))
                self.assertEqual((making.close(), started.close()), (0, 0))

    @staticmethod
    def spoil_until(path, spoil, before, stop):
        """Spoils the reading file in place every 20 ms until STOP."""
        while not stop.wait(0.02):
            with open(path, "r+b") as f:
                data = spoil(f.read(), before)
                f.seek(0)
                f.truncate()
                f.write(data)

    def test_a_stuck_reader_costs_the_others_nothing(self):
        # The stream that holds the reading's lock is held up for 8 s as it
        # shares its first reading: another stream reads the board itself
        # after a short wait, and its events still come each second.
        board = self.board(adc=ADC)
        stuck_at = ("pwritev", "pwritev2")
        argv, env = board.command("state", "stream=1", trace_file=os.path.join(board.root, "strace.log"),
                                  trace_calls=stuck_at)
        argv = argv[:1] + ["-e", "inject=" + ",".join(stuck_at) + ":delay_enter=8000000:when=1"] + argv[1:]
        stuck = Stream(self, board, argv=(argv, env))
        stuck.read_until(STREAM_START)
        time.sleep(0.2)
        other = Stream(self, board)
        other.read_until(STREAM_START)
        started = time.monotonic()
        other.timed_event()
        self.assertLess(time.monotonic() - started, 4, "the first event waited for the stuck stream")
        times = sorted(events_by_time(other, 5))
        steps = [round(b - a, 3) for a, b in zip(times, times[1:])]
        self.assertTrue(all(step < 2 for step in steps), steps)
        self.assertEqual((other.close(), stuck.close()), (0, 0))

if __name__ == "__main__":
    unittest.main()
