"""The remote-board mode without a board: the board file's parsing, and the
one-line errors of the checks that run before any test, against a local web
server, a closed port and a stand-in agent (fake_agent.py) over a small
tree in place of the board's paths."""

import hashlib
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import remote
from harness.remote import BoardError, RemoteBoard, load

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD_BOARD = """
[board]
pwm_chips = [0, 1]
adc_channels = [0, 1, 2]
adc_tolerance = 8
wiring = [{ pwm = 1, adc = 2 }]
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.root = os.path.join(self.dir.name, "board")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.make_board()

    def make_board(self, channels=(0, 1, 2, 3), chips=(0, 1), mounted=True):
        """The board's paths under ROOT: the flash folder with a settings
        file, the IIO device's value files, PWM chips, the programs."""
        def put(path, data=b""):
            path = self.root + path
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            return path
        put("/mnt/mtdblock0/uart.ini", b"2,9600,8,0,1,0,0".ljust(30, b"\0"))
        put("/proc/mounts", (f"/dev/mtdblock0 {self.root}/mnt/mtdblock0 jffs2 rw 0 0\n" if mounted else "").encode())
        for c in channels:
            put(f"/sys/bus/iio/devices/iio:device0/in_voltage{c}_raw", b"100\n")
        for c in chips:
            put(f"/sys/class/pwm/pwmchip{c}/npwm", b"1\n")
        for p in remote.PROGRAMS:
            os.chmod(put(f"/usr/local/{p}", p.encode()), 0o755)

    def board_file(self, text, name="board.toml"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def fake(self, mode="good", port=None):
        port = port or self.server.server_address[1]
        agent = [sys.executable, os.path.join(HERE, "fake_agent.py"), self.root, mode]
        return self.board_file(f'address = "http://127.0.0.1:{port}/"\n[agent]\ncommand = {agent!r}\n'
                               .replace("'", '"') + GOOD_BOARD, name=f"{mode}-{port}.toml")

    def error(self, path, **kwargs):
        with self.assertRaises(BoardError) as caught:
            RemoteBoard(load(path), **kwargs).close()
        message = str(caught.exception)
        self.assertNotIn("\n", message)
        return message


class BoardFile(Fixture):
    def test_transports_and_facts(self):
        head = 'address = "http://192.168.1.50/"\n'
        cases = [
            ('[agent]\nserial = "/dev/ttyUSB1"\nspeed = 115200', ("serial", "/dev/ttyUSB1", 115200)),
            ('[agent]\nsocket = "/run/agent.sock"', ("socket", "/run/agent.sock")),
            ('[agent]\nsocket = "10.0.0.7:4001"', ("socket", ("10.0.0.7", 4001))),
            ('[agent]\ncommand = "ssh root@board /sbin/board-agent"',
             ("command", ["ssh", "root@board", "/sbin/board-agent"])),
            ('[agent]\ncommand = ["ssh", "-p", "2222", "root@board", "board-agent"]',
             ("command", ["ssh", "-p", "2222", "root@board", "board-agent"])),
        ]
        for text, agent in cases:
            with self.subTest(agent):
                f = load(self.board_file(head + text + GOOD_BOARD))
                self.assertEqual((f.host, f.port, f.agent), ("192.168.1.50", 80, agent))
                self.assertEqual((f.pwm_chips, f.adc_channels, f.adc_tolerance, f.wiring),
                                 ((0, 1), (0, 1, 2), 8, {1: 2}))
                self.assertIsNone(f.power_off)
        f = load(self.board_file('address = "http://127.0.0.1:8080"\n[agent]\nsocket = "/a"\n'
                                 '[power]\noff = "relay 3 off"\non = ["relay", "3", "on"]' + GOOD_BOARD))
        self.assertEqual((f.port, f.power_off, f.power_on), (8080, ["relay", "3", "off"], ["relay", "3", "on"]))

    def test_the_example_file(self):
        f = load(os.path.join(os.path.dirname(HERE), "board.example.toml"))
        self.assertEqual((f.address, f.agent, f.wiring), ("http://192.168.1.50:80/", ("serial", "/dev/ttyUSB1", 115200),
                                                          {0: 2}))

    def test_unusable_files_say_what_to_mend(self):
        agent = '[agent]\nsocket = "/a"\n'
        good = 'address = "http://b/"\n'
        cases = [
            ("not_toml", "address = ", "not TOML"),
            ("no_address", agent + GOOD_BOARD, "address missing"),
            ("https", 'address = "https://b/"\n' + agent + GOOD_BOARD, "is not http://HOST[:PORT]/"),
            ("no_agent", good + GOOD_BOARD, "[agent] missing"),
            ("two_agents", good + '[agent]\nsocket = "/a"\ncommand = "x"\n' + GOOD_BOARD, "exactly one of"),
            ("serial_no_speed", good + '[agent]\nserial = "/dev/ttyS1"\n' + GOOD_BOARD, "needs a device and a speed"),
            ("bad_socket", good + '[agent]\nsocket = "board"\n' + GOOD_BOARD, "neither a path"),
            ("half_power", good + agent + '[power]\noff = "x"\n' + GOOD_BOARD, "both off and on"),
            ("no_tolerance", good + agent + "[board]\npwm_chips = [0]\nadc_channels = [0]\n", "adc_tolerance missing"),
            ("wiring_unknown_channel", good + agent + "[board]\npwm_chips = [0]\nadc_channels = [0]\n"
             "adc_tolerance = 1\nwiring = [{ pwm = 0, adc = 4 }]\n", "ADC channel 4, which adc_channels does not"),
            ("typo", good + agent + GOOD_BOARD + "[powr]\n", "unknown key 'powr'"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                path = self.board_file(text)
                with self.assertRaises(BoardError) as caught:
                    load(path)
                self.assertIn(want, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith(f"board file {path}: "))
                self.assertNotIn("\n", str(caught.exception))


class Checks(Fixture):
    def test_a_working_board_and_its_flash_put_back(self):
        # The flash folder as found comes back when the run ends, whatever
        # the tests left there.
        with RemoteBoard(load(self.fake())) as b:
            self.assertEqual(b.check("cat /mnt/mtdblock0/uart.ini")[:16], b"2,9600,8,0,1,0,0")
            b.check("rm /mnt/mtdblock0/uart.ini && echo x > /mnt/mtdblock0/uart7.ini")
        self.assertEqual(sorted(os.listdir(self.root + "/mnt/mtdblock0")), ["uart.ini"])

    def test_errors_before_any_test(self):
        cases = [
            ("closed_port", self.fake(port=closed_port()),
             "the board's web address http://127.0.0.1:%d/ does not answer: Connection refused"),
            ("agent_silent", self.fake("silent"), "did not answer in 1 s: is board-agent running there?"),
            ("agent_garbage", self.fake("garbage"), "that are no answer in 1 s: a wrong speed"),
            ("agent_without_base64", self.fake("no-base64"), "does the board's busybox have the base64 applet?"),
            ("agent_ends", self.fake("closes"), "closed without an answer"),
        ]
        self.addCleanup(setattr, remote, "ANSWER_TIMEOUT", remote.ANSWER_TIMEOUT)
        remote.ANSWER_TIMEOUT = 1
        for name, path, want in cases:
            with self.subTest(name):
                message = self.error(path)
                if "%d" in want:
                    want %= load(path).port
                self.assertIn(want, message)

    def test_serial_line(self):
        # A pseudo-terminal stands in for the UART: the board's end answers
        # as board-agent does, or with the noise of a wrong speed.
        for mode, want in (("good", None), ("garbage", "that are no answer in 1 s: a wrong speed")):
            with self.subTest(mode):
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                self.addCleanup(os.close, slave)
                agent = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_agent.py"), self.root, mode],
                                         stdin=master, stdout=master)
                self.addCleanup(agent.wait)
                self.addCleanup(agent.kill)
                path = self.board_file(f'address = "http://127.0.0.1:{self.server.server_address[1]}/"\n'
                                       f'[agent]\nserial = "{os.ttyname(slave)}"\nspeed = 115200\n' + GOOD_BOARD,
                                       name=f"serial-{mode}.toml")
                self.addCleanup(setattr, remote, "ANSWER_TIMEOUT", remote.ANSWER_TIMEOUT)
                remote.ANSWER_TIMEOUT = 1
                if want:
                    self.assertIn(want, self.error(path))
                else:
                    with RemoteBoard(load(path)) as b:
                        self.assertEqual(b.line.name, f"{os.ttyname(slave)} at 115200 baud")
                        self.assertEqual(b.check("printf 'a\\0b'"), b"a\0b")

    def test_missing_paths_and_named_hardware(self):
        cases = [
            ("no_flash_mount", dict(mounted=False), "/mnt/mtdblock0 is not mounted"),
            ("no_iio_device", dict(channels=()), "/sys/bus/iio/devices/iio:device0 missing"),
            ("missing_channel", dict(channels=(0, 1)), "the board file names ADC channel 2, but "
             "/sys/bus/iio/devices/iio:device0/in_voltage2_raw does not exist"),
            ("missing_chip", dict(chips=(0,)), "the board file names PWM chip 1, but"),
        ]
        for name, tree, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.root)
                self.make_board(**tree)
                self.assertIn(want, self.error(self.fake()))

    def test_package_check_names_what_differs(self):
        stage = os.path.join(self.dir.name, "stage")
        for p in remote.PROGRAMS:
            os.makedirs(os.path.dirname(os.path.join(stage, p)), exist_ok=True)
            with open(os.path.join(stage, p), "wb") as f:
                f.write(p.encode() if p != "www/cgi-bin/adc" else b"another build")
        self.assertEqual(self.error(self.fake(), stage_dir=stage),
                         "the board's /usr/local/www/cgi-bin/adc differ from this build's: "
                         "unpack this build's package in /usr/local on the board")
        with open(os.path.join(stage, "www/cgi-bin/adc"), "wb") as f:
            f.write(b"www/cgi-bin/adc")
        RemoteBoard(load(self.fake()), stage_dir=stage).close()
        self.assertEqual(remote.program_hashes(stage)["bin/ctxbench"], hashlib.sha256(b"bin/ctxbench").hexdigest())


if __name__ == "__main__":
    unittest.main(verbosity=2)
