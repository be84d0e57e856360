"""Bursts of connections at the board's web server, as a browser with
several tabs or more than one person makes them: every connection answered
with its own reply, and no handshake dropped by the board's listen queue."""

import random
import threading
import unittest

import mix
from shared import board, hardware, outputs
from harness.cases import EMPTY_FLASH

BURST = 48
ROUNDS = 3
# A connection not answered by then is lost: the board answers a burst in
# a few seconds (times $EMUBOARD_TIMEOUT_SCALE, in emuboard.http_get).
TIMEOUT = 15


def burst(b, reqs):
    """Sends REQS to board B, each on its own connection, all at once; a
    reply or the exception that ended each."""
    results = [None] * len(reqs)
    start = threading.Barrier(len(reqs))

    def one(i):
        try:
            start.wait()
            results[i] = mix.get(b, reqs[i].target, TIMEOUT)
        except Exception as e:  # noqa: BLE001 - every failure is a result here
            results[i] = e

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(reqs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class Burst(unittest.TestCase):
    maxDiff = None

    def test_every_connection_of_a_burst_answered(self):
        b = board()
        hw = hardware()
        self.addCleanup(mix.restore, b, outputs(b, hw[0]))
        load = mix.prepare(b, hw)
        rng = random.Random(16)
        before = mix.handshake_drops(b)
        sent = []
        for n in range(ROUNDS):
            reqs = [mix.request(rng, load) for _ in range(BURST)]
            wrong = mix.wrong(reqs, burst(b, reqs))
            self.assertEqual(wrong, [], f"round {n}: {len(wrong)} of {BURST} not answered as asked")
            sent += reqs
        self.assertEqual(mix.handshake_drops(b), before, "the board turned handshakes away")
        self.assertEqual(mix.check_state(b, sent, load), [])
        self.assertEqual({r.kind for r in sent}, {"page", "uart", "adc", "dutyprobe"})

    def test_a_burst_of_pages_and_uart_requests(self):
        # What any board answers to the byte, whatever its converter reads:
        # the pages and uart's replies, the settings files after.
        b = board()
        b.check(f"{EMPTY_FLASH} && sync")
        load = mix.Load(mix.page_bytes(b))
        rng = random.Random(23)
        before = mix.handshake_drops(b)
        reqs = [mix.request(rng, load, rng.choice(("page", "uart"))) for _ in range(BURST)]
        wrong = mix.wrong(reqs, burst(b, reqs))
        self.assertEqual(wrong, [], f"{len(wrong)} of {BURST} not answered as asked")
        self.assertEqual(mix.handshake_drops(b), before, "the board turned handshakes away")
        self.assertEqual(mix.check_state(b, reqs, load), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
