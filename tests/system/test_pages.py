"""The board's pages in Chromium on a board of one's own: browser.test.mjs
of this folder pointed at the board's web address, told what the board file
declares (its chips, channels, tolerance and wiring). Node's report is shown
when it fails; the tests it skipped for want of hardware are named in any
case. Every declared PWM output is put back as it was found; the flash
folder is the run's to put back (shared.board). A board behind a password
gets it from the browser too (BOARD_USER, BOARD_PASSWORD). On the emulated
board CTest's system_browser runs the same file against a board it boots
itself."""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

from shared import REMOTE, OnTheBoard
from harness.agent import held

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser.test.mjs")
# The exit status that says playwright-core or Chromium is missing.
SKIPPED = 77
# How long node may take to close its browser once told to stop.
CLOSE_TIME = 15


def descendants(pid):
    """{pid: start time} of every process below PID, Chromium's too, which
    runs in a session of its own but stays node's child."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rpartition(")")[2].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append((int(entry), fields[19]))
    found, todo = {}, [pid]
    while todo:
        for child, start in children.get(todo.pop(), []):
            found[child] = start
            todo.append(child)
    return found


def start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[19]
    except OSError:
        return None


def stop_node(proc):
    """Node told to stop as a closed terminal tells it (SIGTERM, which
    Playwright answers by closing its browser), then whatever it leaves
    killed: a browser left running keeps its pages' streams open on the
    board, and the next run finds the board's stream slots taken."""
    left = descendants(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(CLOSE_TIME)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    left.update(descendants(proc.pid))
    for pid, start in left.items():
        if start_time(pid) == start:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def spki_sha256(der):
    """The base64 SHA-256 of the public key of the certificate DER, by which
    Chromium is told to trust that one certificate."""
    pem = subprocess.run(["openssl", "x509", "-inform", "DER", "-pubkey", "-noout"], input=der,
                         capture_output=True, check=True).stdout
    spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pem,
                          capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(spki).digest()).decode()


@unittest.skipUnless(REMOTE, "on the emulated board, CTest's system_browser runs the pages on a board of its own")
class Pages(OnTheBoard):
    def test_pages_in_chromium(self):
        node = shutil.which("node")
        if node is None:
            self.skipTest("node is not installed (apt-get install nodejs)")
        declared = {"pwm_chips": list(self.chips), "adc_channels": list(self.channels),
                    "adc_tolerance": self.tolerance, "wiring": {str(chip): ch for chip, ch in self.wiring.items()}}
        env = dict(os.environ, BOARD_URL=self.b.file.address, BOARD_HARDWARE=json.dumps(declared))
        if self.b.file.scheme == "https":
            # The certificate the board file pins, checked again on the way.
            with self.b.web_socket(30) as s:
                env["BOARD_SPKI"] = spki_sha256(s.getpeercert(binary_form=True))
        if self.b.file.user is not None:
            env.update(BOARD_USER=self.b.file.user, BOARD_PASSWORD=self.b.file.password)
        # In a session of its own: a Ctrl-C is the run's, which stops node
        # and its browser itself, and waits for them.
        proc = subprocess.Popen([node, "--test-reporter=tap", SCRIPT], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = proc.communicate()
        except BaseException:
            # A second Ctrl-C waits for it.
            with held():
                stop_node(proc)
            raise
        if proc.returncode == SKIPPED:
            self.skipTest(out.strip().removeprefix("SKIP: "))
        self.assertEqual(proc.returncode, 0, f"node {SCRIPT} failed with status {proc.returncode}:\n{out}{err}")
        skipped = re.findall(r"^\s*ok \d+ - (.*) # SKIP (.*)$", out, re.M)
        if skipped:
            sys.stderr.write("".join(f"\n  skipped in Chromium: {test}: {why}" for test, why in skipped) + "\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
