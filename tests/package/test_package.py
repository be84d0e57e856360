"""The board package: cpack's .tar.gz holds bin/ctxbench and www/ with the
pages and cgi-bin/, the programs are ARM executables, and every link and form
of the pages points at a file of the package.

Environment: BUILD_DIR (the board build tree), CPACK (the cpack command)."""
import glob
import html.parser
import os
import posixpath
import shutil
import subprocess
import tarfile
import unittest

PROGRAMS = {
    "bin/ctxbench": "ctxbench",
    "www/cgi-bin/uart": "uart",
    "www/cgi-bin/adc": "adc",
    "www/cgi-bin/dutyprobe": "dutyprobe",
}
PAGES = ["www/index.html", "www/uart.html", "www/adc.html", "www/dutyprobe.html", "www/style.css"]
EM_ARM = 40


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

    def test_unpacks_to_bin_and_www_only(self):
        tops = {name.split("/")[0] for name in self.members}
        self.assertEqual(tops, {"bin", "www"})
        for name in [*PROGRAMS, *PAGES]:
            self.assertIn(name, self.data)

    def test_programs_are_arm_executables(self):
        for name in PROGRAMS:
            with self.subTest(name):
                elf = self.data[name]
                self.assertEqual(elf[:4], b"\x7fELF")
                self.assertEqual(elf[4], 1, "32-bit")
                self.assertEqual(int.from_bytes(elf[18:20], "little"), EM_ARM)
                self.assertEqual(self.members[name].mode & 0o755, 0o755)

    def test_links_and_forms_point_into_the_package(self):
        for page in [p for p in PAGES if p.endswith(".html")]:
            parser = Links()
            parser.feed(self.data[page].decode())
            self.assertTrue(parser.targets, page)
            for target in parser.targets:
                with self.subTest(page=page, target=target):
                    self.assertNotIn(":", target, "nothing from outside the board")
                    path = posixpath.normpath(posixpath.join("www", target.split("?")[0]))
                    self.assertIn(path, self.data)


if __name__ == "__main__":
    unittest.main()
