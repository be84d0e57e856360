"""ctxbench on the emulated board: one CPU, the board's own scheduler."""

import re
import unittest

from shared import REMOTE, board

REPORT = re.compile(rb"2000  thread context switches in (\d+)ns \((\d+\.\d)ns/ctxsw\)\n")


class Ctxbench(unittest.TestCase):
    def test_report_and_the_kernels_count(self):
        b = board()
        if not REMOTE:
            self.assertEqual(b.check("nproc"), b"1\n")
        # The whole board's switch count around the run; the board is idle.
        r = b.sh("ctxt() { awk '/^ctxt/ { print $2 }' /proc/stat; }\n"
                 "before=$(ctxt); /usr/local/bin/ctxbench; status=$?; after=$(ctxt)\n"
                 "echo \"kernel: $((after - before)) context switches\" >&2; exit $status")
        self.assertEqual(r.status, 0, r)
        m = REPORT.fullmatch(r.stdout)
        self.assertTrue(m, r.stdout)
        elapsed, average = int(m.group(1)), float(m.group(2))
        self.assertAlmostEqual(average, elapsed / 2000, delta=0.1)
        switches = int(re.search(rb"kernel: (\d+) context switches", r.stderr).group(1))
        print(f"\nboard: {r.stdout.decode().strip()}; kernel counted {switches} switches")
        # Each of the 500 hand-overs sleeps and wakes both threads at least once.
        self.assertGreaterEqual(switches, 1000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
