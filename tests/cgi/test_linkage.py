"""The installed CGI programs load the C library alone: each request is a new
process on a slow CPU, and libstdc++ would cost every one of them."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from simboard import BUILD_KIND, cgi_path  # noqa: E402

STATIC = os.environ.get("LINKAGE") == "static"


class Needed(unittest.TestCase):
    @unittest.skipIf(BUILD_KIND == "sanitize", "the sanitizer runtimes are linked in on purpose")
    def test_only_libc(self):
        # A static build loads nothing at all.
        expected = [] if STATIC else ["libc.so.6"]
        for prog in ("uart", "adc", "dutyprobe", "state"):
            with self.subTest(prog):
                out = subprocess.run(["readelf", "-d", cgi_path(prog)], check=True,
                                     capture_output=True, text=True).stdout
                self.assertEqual(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out), expected)
                interp = subprocess.run(["readelf", "-l", cgi_path(prog)], check=True,
                                        capture_output=True, text=True).stdout
                self.assertEqual("Requesting program interpreter" in interp, bool(expected))


if __name__ == "__main__":
    unittest.main(verbosity=2)
