"""Power cuts on a board of one's own, by its board file's power commands,
with the emulated board's checker (power_cut.py): uart's settings file and
port copies must hold a whole record, one a request sent, after each cut,
and none a reply said was stored may be lost. $POWER_CUTS sets the number
of cycles (default 3), $POWER_CUT_SEED replays one run (the test prints its
seed)."""

import os
import random
import unittest

import power_cut
from shared import REMOTE, board


@unittest.skipUnless(REMOTE, "the emulated board's power cuts are system_power_cut, on a flash image of its own")
class PowerCut(unittest.TestCase):
    def test_uart_files_whole_after_each_cut(self):
        b = board()
        if not b.has_power:
            self.skipTest("the board file gives no [power] commands")
        cycles = int(os.environ.get("POWER_CUTS", "3"))
        seed = int(os.environ.get("POWER_CUT_SEED", random.randrange(1 << 32)))
        print(f"\npower cuts on {b.file.address}: {cycles} cycles, seed {seed}", flush=True)
        counts = power_cut.run(b, cycles, seed, say=lambda s: print(s, flush=True))
        print(power_cut.summary(seed, counts), flush=True)
        self.assertEqual(power_cut.damaged(counts), 0, f"seed {seed}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
