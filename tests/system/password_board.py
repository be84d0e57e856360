"""The emulated board behind the password of the package's etc/httpd.conf,
filled in at boot as a board maker fills it in (scripts/emuboard boot
--password-hash): the board's /etc/httpd.conf is the shipped file with only
its lines to fill in changed, the pages are served without the password,
and a program under cgi-bin/ only with it: 401 without it, with a wrong one
or another user's name, its reply with it.

    password_board.py      # $EMUBOARD_DIR: the image to boot
"""

import base64
import json
import os
import secrets
import socket
import subprocess
import unittest

from harness import emuboard

IMAGE = os.environ.get("EMUBOARD_DIR", emuboard.IMAGE_DIR)
SHIPPED = "/usr/local/etc/httpd.conf"


def get(port, target, credentials=None):
    """(status code, body) of GET TARGET, with CREDENTIALS ("user:password")
    sent as a browser sends them, if given."""
    auth = b"Authorization: Basic %s\r\n" % base64.b64encode(credentials.encode()) if credentials else b""
    with socket.create_connection(("127.0.0.1", port), timeout=emuboard.scaled(60)) as s:
        s.sendall(b"GET %s HTTP/1.0\r\nHost: board\r\n%s\r\n" % (target.encode(), auth))
        raw = b"".join(iter(lambda: s.recv(65536), b""))
    # httpd's own headers end in CRLF, a program's (which httpd passes on
    # after its status line) in LF.
    status_line, _, rest = raw.partition(b"\r\n")
    ends = [i + len(sep) for sep in (b"\r\n\r\n", b"\n\n") if (i := rest.find(sep)) >= 0]
    return int(status_line.split(b" ", 2)[1]), rest[min(ends):] if ends else b""


class PasswordBoard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.password = secrets.token_urlsafe(12)
        cls.hash = subprocess.run(["busybox", "httpd", "-m", cls.password], capture_output=True, text=True,
                                  check=True).stdout.strip()
        cls.board = emuboard.Board(image_dir=IMAGE, password_hash=cls.hash)

    @classmethod
    def tearDownClass(cls):
        cls.board.stop()

    def test_the_shipped_file_filled_in(self):
        shipped = self.board.check(f"cat {SHIPPED}").decode().splitlines()
        served = self.board.check("cat /etc/httpd.conf").decode().splitlines()
        self.assertEqual(len(served), len(shipped))
        changed = [(a, b) for a, b in zip(shipped, served) if a != b]
        self.assertEqual(changed, [("A:192.168.1.0/24", "A:10.0.2.2"),
                                   ("/cgi-bin:admin:$1$REPLACE$WITH_THE_HASH_FROM_HTTPD_-m",
                                    f"/cgi-bin:admin:{self.hash}")])

    def test_the_programs_only_with_the_password(self):
        port = self.board.port
        for name, target, credentials, status in [
            ("a page, no password", "/index.html", None, 200),
            ("a program, no password", "/cgi-bin/state", None, 401),
            ("a wrong password", "/cgi-bin/state", "admin:" + self.password[::-1], 401),
            ("another user", "/cgi-bin/state", "root:" + self.password, 401),
            ("the password", "/cgi-bin/state", "admin:" + self.password, 200),
        ]:
            with self.subTest(name):
                got, body = get(port, target, credentials)
                self.assertEqual(got, status, body[:300])
                if target == "/cgi-bin/state" and status == 200:
                    self.assertIn("uart", json.loads(body))

    def test_a_hash_that_is_none_refused_before_a_boot(self):
        for text in ("$1$salt$hash emuboard.x=1", "a|b", ""):
            with self.subTest(text), self.assertRaises(ValueError):
                emuboard.Board(image_dir=IMAGE, password_hash=text, port=emuboard.free_port())


if __name__ == "__main__":
    unittest.main()
