"""The board package: cpack's .tar.gz holds bin/ctxbench, www/ with the
pages and cgi-bin/, and etc/ with the web servers' configurations; the programs are ARM executables stripped of every
section the board never reads and still run, and every link and form of the
pages points at a file of the package.

Environment: BUILD_DIR (the board build tree), CPACK (the cpack command),
EMULATOR (runs a board program here)."""
import glob
import html.parser
import os
import posixpath
import re
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from harness.replies import ABSENT, MISSING, STATE_REFUSED, head

PROGRAMS = {
    "bin/ctxbench": "ctxbench",
    "www/cgi-bin/uart": "uart",
    "www/cgi-bin/adc": "adc",
    "www/cgi-bin/dutyprobe": "dutyprobe",
    "www/cgi-bin/state": "state",
}
PAGES = ["www/index.html", "www/uart.html", "www/adc.html", "www/dutyprobe.html", "www/style.css",
         "www/icon.svg", "www/board.js", "www/page.js", "www/reply.js", "www/replyview.js", "www/chart.js",
         "www/boardtime.js", "www/dashboard.js", "www/dutyprobe.js", "www/uart.js"]
CONFIGS = ["etc/httpd.conf", "etc/lighttpd.conf", "bin/board-certificate"]
# What a module script imports; the browser loads it from beside the script.
IMPORT = re.compile(r"^import .* from '([^']+)';$", re.M)
EM_ARM = 40
# Symbols, debug information, compiler notes, ABI attributes, build ID and
# unwind tables: nothing on the board reads them.
DROPPED = re.compile(r"^\.(symtab|strtab|debug_.*|comment|ARM\.attributes|ARM\.exidx|eh_frame|note\.gnu\.build-id)$")


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.targets = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("href", "action", "src"):
            if key in a:
                self.targets.append(a[key])


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ["BUILD_DIR"]
        out = os.path.join(build, "package-check")
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([os.environ.get("CPACK", "cpack"), "-G", "TGZ",
                        "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                       check=True, stdout=subprocess.DEVNULL)
        tarballs = glob.glob(os.path.join(out, "*.tar.gz"))
        assert len(tarballs) == 1, tarballs
        with tarfile.open(tarballs[0]) as tar:
            cls.members = {m.name.rstrip("/"): m for m in tar.getmembers()}
            cls.data = {name: tar.extractfile(m).read()
                        for name, m in cls.members.items() if m.isfile()}

    def test_unpacks_to_bin_www_and_etc_only(self):
        tops = {name.split("/")[0] for name in self.members}
        self.assertEqual(tops, {"bin", "www", "etc"})
        for name in [*PROGRAMS, *PAGES, *CONFIGS]:
            self.assertIn(name, self.data)

    def test_configurations_hold_no_password(self):
        # A board maker fills in the password: the shipped files hold only
        # a placeholder hash and a password file that does not come along.
        httpd = self.data["etc/httpd.conf"].decode()
        self.assertRegex(httpd, r"(?m)^/cgi-bin:admin:\$1\$REPLACE\$WITH_THE_HASH_FROM_HTTPD_-m$")
        self.assertRegex(httpd, r"(?m)^H:/usr/local/www$")
        lighttpd = self.data["etc/lighttpd.conf"].decode()
        userfile = re.search(r'(?m)^auth\.backend\.htpasswd\.userfile = "([^"]+)"$', lighttpd).group(1)
        self.assertNotIn(userfile.lstrip("/"), self.data)
        self.assertRegex(lighttpd, r'(?m)^server\.document-root = "/usr/local/www"$')

    def test_no_key_or_certificate_shipped(self):
        # Each board makes its own: one shipped would be every board's.
        lighttpd = self.data["etc/lighttpd.conf"].decode()
        for option in ("ssl.pemfile", "ssl.privkey"):
            with self.subTest(option):
                path = re.search(rf'(?m)^{re.escape(option)} = "([^"]+)"$', lighttpd).group(1)
                self.assertNotIn(path.lstrip("/"), self.data)
        for name, data in self.data.items():
            with self.subTest(name):
                self.assertNotRegex(data, rb"-----BEGIN [A-Z ]*(PRIVATE KEY|CERTIFICATE)-----")
        self.assertEqual(self.members["bin/board-certificate"].mode & 0o755, 0o755)

    def test_programs_are_arm_executables(self):
        for name in PROGRAMS:
            with self.subTest(name):
                elf = self.data[name]
                self.assertEqual(elf[:4], b"\x7fELF")
                self.assertEqual(elf[4], 1, "32-bit")
                self.assertEqual(int.from_bytes(elf[18:20], "little"), EM_ARM)
                self.assertEqual(self.members[name].mode & 0o755, 0o755)

    def test_programs_carry_only_what_the_board_reads(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in PROGRAMS:
                with self.subTest(name):
                    path = os.path.join(tmp, "prog")
                    with open(path, "wb") as f:
                        f.write(self.data[name])
                    out = subprocess.run(["readelf", "-SW", path], check=True,
                                         capture_output=True, text=True).stdout
                    sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M)
                    self.assertIn(".text", sections)
                    self.assertEqual([s for s in sections if DROPPED.match(s)], [])

    def test_programs_still_run(self):
        emulator = shlex.split(os.environ.get("EMULATOR", ""))
        with tempfile.TemporaryDirectory() as tmp:
            for name in PROGRAMS:
                path = os.path.join(tmp, os.path.basename(name))
                with open(path, "wb") as f:
                    f.write(self.data[name])
                os.chmod(path, 0o755)
            ctxbench = subprocess.run(emulator + [os.path.join(tmp, "ctxbench")],
                                      capture_output=True, timeout=120)
            self.assertEqual((ctxbench.returncode, ctxbench.stderr), (0, b""))
            self.assertRegex(ctxbench.stdout, rb"^2000  thread context switches in \d+ns \(\d+\.\dns/ctxsw\)\n$")
            # Without a query each CGI program answers at once and touches nothing.
            for prog in ("uart", "adc", "dutyprobe"):
                with self.subTest(prog):
                    r = subprocess.run(emulator + [os.path.join(tmp, prog)], env={"PATH": "/usr/bin:/bin"},
                                       capture_output=True, timeout=60)
                    self.assertEqual((r.stdout, r.stderr, r.returncode), (head(prog, ABSENT) + MISSING, b"", 0))
            # state answers a query it does not know at once, and reads nothing.
            r = subprocess.run(emulator + [os.path.join(tmp, "state")],
                               env={"PATH": "/usr/bin:/bin", "QUERY_STRING": "x"}, capture_output=True, timeout=60)
            self.assertEqual((r.stdout, r.stderr, r.returncode), (head("state", "x") + STATE_REFUSED, b"", 0))

    def test_links_and_forms_point_into_the_package(self):
        for page in [p for p in PAGES if p.endswith((".html", ".js"))]:
            if page.endswith(".html"):
                parser = Links()
                parser.feed(self.data[page].decode())
                targets = parser.targets
                self.assertTrue(targets, page)
            else:
                targets = IMPORT.findall(self.data[page].decode())
            for target in targets:
                with self.subTest(page=page, target=target):
                    self.assertNotIn(":", target, "nothing from outside the board")
                    path = posixpath.normpath(posixpath.join("www", target.split("?")[0]))
                    self.assertIn(path, self.data)


if __name__ == "__main__":
    unittest.main()
