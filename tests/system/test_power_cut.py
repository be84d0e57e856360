"""Power cuts on a board of one's own, by its board file's power commands:
uart's settings file and port copies must hold a whole record, one that was
sent or was there before, after each cut. Each cycle sends uart requests
through the web server, two at a time, random ports 1 to 10, cuts the power
at a random moment of the stream, powers on, waits for the agent and the
web server, and checks the flash. $POWER_CUTS sets the number of cycles
(default 3), $POWER_CUT_SEED replays one run (the test prints its seed)."""

import os
import random
import threading
import time
import unittest

from shared import REMOTE, board
from harness import remote
from harness.cases import EMPTY_FLASH, FLASH, SETTINGS, uart_copy, uart_query, uart_record


@unittest.skipUnless(REMOTE, "the emulated board's power cuts are system_power_cut, with boots and a flash image of "
                     "its own")
class PowerCut(unittest.TestCase):
    def test_uart_files_whole_after_each_cut(self):
        b = board()
        if not b.has_power:
            self.skipTest("the board file gives no [power] commands")
        cycles = int(os.environ.get("POWER_CUTS", "3"))
        seed = int(os.environ.get("POWER_CUT_SEED", random.randrange(1 << 32)))
        rng = random.Random(seed)
        print(f"\npower cuts on {b.file.address}: {cycles} cycles, seed {seed}", flush=True)
        b.check(f"{EMPTY_FLASH} && sync")
        # What each file may hold: what it held before, or a record sent to it.
        allowed = {SETTINGS: {None}} | {uart_copy(p): {None} for p in range(1, 11)}
        damaged = []
        for cycle in range(cycles):
            stop = threading.Event()

            def send(worker):
                wrng = random.Random(seed * 100 + cycle * 10 + worker)
                while not stop.is_set():
                    port, baud = wrng.randint(1, 10), wrng.randint(0, 999999)
                    allowed[SETTINGS].add(uart_record(port=port, baud=baud))
                    allowed[uart_copy(port)].add(uart_record(port=port, baud=baud))
                    try:
                        b.cgi("uart", uart_query(port=port, baud=baud))
                    except (OSError, remote.BoardError):
                        return  # the board went down under the request

            workers = [threading.Thread(target=send, args=(w,)) for w in range(2)]
            for w in workers:
                w.start()
            try:
                time.sleep(rng.uniform(0.2, 3.0))
                b.power_off()
            finally:
                # A run stopped here puts the flash back only once no
                # request is left to change it.
                stop.set()
                for w in workers:
                    w.join()
            b.power_on()
            # A temporary copy a cut left is no damage: the next request
            # writes over it.
            files = {path: data for path, data in b.files(FLASH).items() if not path.endswith(".tmp")}
            wrong = [f"{path}: {data[:40]!r}" for path, data in files.items()
                     if path not in allowed or data not in allowed[path]]
            print(f"cycle {cycle}: {len(files)} files, " + (f"damaged: {wrong}" if wrong else "each one whole"),
                  flush=True)
            damaged += [f"cycle {cycle}, {w}" for w in wrong]
            for path, data in files.items():
                if path in allowed:
                    allowed[path] = {data}
            for path in allowed:
                if path not in files:
                    allowed[path] = {None}
        self.assertEqual(damaged, [], f"seed {seed}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
