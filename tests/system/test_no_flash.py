"""Without its flash the board serves nothing: /mnt/mtdblock0 would be a
folder in RAM, and uart would store its settings there and reply that it
stored them. init starts the web server through sbin/web-server, which
starts it on a mounted flash only and says so on the console otherwise.
Here the flash is unmounted and the web server ended, so that init starts
it again; afterwards both are as before."""

import time
import unittest

from harness import emuboard
from shared import board, emulator_only
from harness.cases import FLASH, uart_query

MOUNTED = f"grep -q ' {FLASH} jffs2 ' /proc/mounts"
SERVING = "netstat -ltn | grep -q ':80 '"
# The web server in its place, waiting for the flash.
WAITING = "ps | grep -q '[s]leep 2147483647'"


def until(b, script, seconds=30):
    """Waits until SCRIPT succeeds on the board; whether it did in time."""
    deadline = time.monotonic() + emuboard.scaled(seconds)
    while time.monotonic() < deadline:
        if b.sh(script).status == 0:
            return True
        time.sleep(0.2)
    return False


@emulator_only("unmounts the flash and stops the web server, which only a new boot mends")
class NoFlash(unittest.TestCase):
    def test_no_web_server_without_the_flash(self):
        b = board()
        self.addCleanup(self.restore, b)
        b.check(f"sync && umount {FLASH} && killall tcpsvd")
        self.assertTrue(until(b, WAITING), "the web server did not wait for the flash")
        self.assertEqual(b.sh(SERVING).status, 1, "the board serves without its flash")
        self.assertIn("web-server: the flash is not mounted on /mnt/mtdblock0: not serving", b.console())
        try:
            raw = b.http(f"/cgi-bin/uart?{uart_query(port=1)}", timeout=10)
        except OSError:
            raw = b""
        self.assertEqual(raw, b"")
        self.assertEqual(b.check(f"ls -A {FLASH}"), b"")

    @staticmethod
    def restore(b):
        # The flash again, and the waiting web server ended: init starts it anew.
        b.check(f"{MOUNTED} || mount -t jffs2 /dev/mtdblock0 {FLASH}; "
                f"for p in $(ps | grep '[s]leep 2147483647' | awk '{{print $1}}'); do kill $p; done; true")
        if not until(b, SERVING):
            raise AssertionError("the web server did not come back with the flash")


if __name__ == "__main__":
    unittest.main(verbosity=2)
