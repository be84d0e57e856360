"""The board's pages in Chromium on a board of one's own: browser.test.mjs
of this folder pointed at the board's web address, told what the board file
declares (its chips, channels, tolerance and wiring). Node's report is shown
when it fails; the tests it skipped for want of hardware are named in any
case. Every declared PWM output is put back as it was found; the flash
folder is the run's to put back (shared.board). On the emulated board
CTest's system_browser runs the same file against a board it boots itself."""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from shared import REMOTE, OnTheBoard

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser.test.mjs")
# The exit status that says playwright-core or Chromium is missing.
SKIPPED = 77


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
        r = subprocess.run([node, "--test-reporter=tap", SCRIPT], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
        if r.returncode == SKIPPED:
            self.skipTest(r.stdout.strip().removeprefix("SKIP: "))
        self.assertEqual(r.returncode, 0, f"node {SCRIPT} failed with status {r.returncode}:\n{r.stdout}{r.stderr}")
        skipped = re.findall(r"^\s*ok \d+ - (.*) # SKIP (.*)$", r.stdout, re.M)
        if skipped:
            sys.stderr.write("".join(f"\n  skipped in Chromium: {test}: {why}" for test, why in skipped) + "\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
