"""Every script of scripts/ answers --help (and -h) with its usage on
standard output, nothing on standard error, exit status 0, and does
nothing else: scripts/test --help must not start the run, scripts/run
--help not build. A script that starts its work instead is stopped
after STOP seconds and fails here; the time each took is printed."""

import os
import re
import signal
import subprocess
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(REPO, "scripts")
# Far beyond an answer, far below any build or test run.
STOP = 30


def commands():
    """(name, argv): every executable of scripts/, and the subcommand with
    options of its own."""
    found = [(name, [name]) for name in sorted(os.listdir(SCRIPTS))
             if os.access(os.path.join(SCRIPTS, name), os.X_OK)]
    return found + [("emuboard", ["emuboard", "boot"])]


class Help(unittest.TestCase):
    def test_every_script_answers_help(self):
        for name, argv in commands():
            for flag in ("--help", "-h"):
                with self.subTest(" ".join(argv + [flag])):
                    # From elsewhere: each script finds the repository itself.
                    proc = subprocess.Popen([os.path.join(SCRIPTS, argv[0])] + argv[1:] + [flag], cwd="/",
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, start_new_session=True)
                    t0 = time.monotonic()
                    try:
                        out, err = proc.communicate(timeout=STOP)
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGKILL)
                        proc.communicate()
                        self.fail(f"still running after {STOP} s: it started its work")
                    print(f"scripts/{' '.join(argv)} {flag}: {time.monotonic() - t0:.2f} s")
                    self.assertEqual(err, b"")
                    self.assertEqual(proc.returncode, 0)
                    self.assertRegex(out.decode(), rf"usage: (\. )?scripts/{re.escape(' '.join(argv))}\b")


if __name__ == "__main__":
    unittest.main(verbosity=2)
