"""A stand-in for the system tests, which run.py runs against the fake
board of test_board_file.py: it changes what a run changes (the flash
folder, dot files too, the PWM outputs, files in /tmp), says so by creating
$STAND_IN_READY, and then does what $STAND_IN says: wait (for a signal),
fail, lose the agent's line (for good: ROOT/agent-gone), cut the power (by
the board file's command) and power on again, or nothing; with "requests",
it only sends requests to the web server, one a stream's, and changes
nothing."""

import os
import socket
import time
import unittest

import shared
from harness.cases import EMPTY_FLASH, FLASH, PWM

WAIT = 60


class Run(unittest.TestCase):
    def test_changes_the_board(self):
        b = shared.board()
        how = os.environ["STAND_IN"]
        if how == "nothing":
            return
        if how == "requests":
            self.assertTrue(b.http("/cgi-bin/state").startswith(b"HTTP/1.0 404 "))
            with socket.create_connection((b.host, b.port)) as s:
                s.sendall(b.get_request("/cgi-bin/state?stream=1"))
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 404 "))
            return
        b.check(f"{EMPTY_FLASH} && echo 7 > {FLASH}/uart7.ini && echo x > {FLASH}/.left-by-a-test"
                f" && mkdir -p /tmp/at-once && echo x > /tmp/flash-restore.b64"
                f" && cd {PWM}/pwmchip0/pwm0 && echo 1000 > period && echo 500 > duty_cycle && echo 1 > enable"
                f" && echo normal > polarity"
                f" && cd {PWM}/pwmchip1/pwm0 && echo 0 > enable && echo 3000 > period && echo 0 > duty_cycle")
        if how == "flash-not-a-folder":
            # The flash's put-back then fails; the outputs' must not.
            b.check(f"rm -rf {FLASH} && echo > {FLASH}")
        if how in ("cut", "cut-and-on"):
            # The board file's power switch says itself when it is half-way.
            b.power_off()
            if how == "cut-and-on":
                b.power_on()
            time.sleep(WAIT)
            return
        open(os.environ["STAND_IN_READY"], "w").close()
        if how == "fail":
            self.fail("a test that fails")
        if how == "lose-line":
            open(os.path.join(os.environ["STAND_IN_ROOT"], "agent-gone"), "w").close()
            b.line.proc.kill()
            b.check("true")
        deadline = time.monotonic() + WAIT
        while how == "wait" and time.monotonic() < deadline:
            time.sleep(0.1)
