"""The remote-board mode without a board: the board file's parsing, and the
one-line errors of the checks that run before any test, against a local web
server (over https too, with a certificate etc/board-certificate makes), a
closed port and a stand-in agent (fake_agent.py) over a small tree in place
of the board's paths."""

import base64
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

from harness import remote
from harness.remote import BoardError, RemoteBoard, load

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
REPO = os.path.dirname(TESTS)
# The fake board's outputs as found: chip 0 exported but never set, its
# polarity inverted; chip 1 running.
OUTPUTS = {0: {"enable": "0", "period": "0", "duty_cycle": "0", "polarity": "inversed"},
           1: {"enable": "1", "period": "1000000", "duty_cycle": "250000", "polarity": "normal"}}
FLASH_FOUND = {"uart.ini": b"2,9600,8,0,1,0,0".ljust(30, b"\0"), ".keep": b"", "uart2.ini": b"2,9600"}
GOOD_BOARD = """
[board]
pwm_chips = [0, 1]
adc_channels = [0, 1, 2]
adc_tolerance = 8
wiring = [{ pwm = 1, adc = 2 }]
"""


# The user and password of a board behind its password (Fixture.locked).
USER, PASSWORD = "admin", "s3cret-Pw"
AUTHORIZATION = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
# The fake board's hardware address as the run found it.
MAC = "02:00:00:00:00:01"


class Quiet(http.server.SimpleHTTPRequestHandler):
    """Files of the current folder; with the server's AUTHORIZATION set, the
    programs (cgi-bin/) only for those who send it, as the shipped
    configuration asks. Each request's path and Authorization are noted in
    the server's SEEN."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        sent = self.headers.get("Authorization")
        getattr(self.server, "seen", []).append((self.path, sent))
        want = getattr(self.server, "authorization", None)
        if want and self.path.startswith("/cgi-bin/") and sent != want:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="board"')
            self.end_headers()
            return
        super().do_GET()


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

    def locked(self):
        """A second web server, behind USER's PASSWORD; its port."""
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        server.authorization, server.seen = AUTHORIZATION, []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.locked_server = server
        return server.server_address[1]

    def make_board(self, channels=(0, 1, 2, 3), chips=(0, 1), mounted=True):
        """The board's paths under ROOT: the flash folder with a settings
        file, the IIO device's value files, PWM chips, the programs."""
        def put(path, data=b""):
            path = self.root + path
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            return path
        for name, data in FLASH_FOUND.items():
            put(f"/mnt/mtdblock0/{name}", data)
        os.makedirs(self.root + "/tmp", exist_ok=True)
        put("/proc/mounts", (f"/dev/mtdblock0 {self.root}/mnt/mtdblock0 jffs2 rw 0 0\n" if mounted else "").encode())
        for c in channels:
            put(f"/sys/bus/iio/devices/iio:device0/in_voltage{c}_raw", b"100\n")
        for c in chips:
            put(f"/sys/class/pwm/pwmchip{c}/npwm", b"1\n")
            for name, value in OUTPUTS.get(c, {}).items():
                put(f"/sys/class/pwm/pwmchip{c}/pwm0/{name}", f"{value}\n".encode())
        for p in remote.PROGRAMS:
            os.chmod(put(f"/usr/local/{p}", p.encode()), 0o755)
        put("/sys/class/net/eth0/address", f"{MAC}\n".encode())
        put("/sys/class/net/eth0/addr_assign_type", b"0\n")
        os.makedirs(self.root + "/sys/class/net/eth0/device")
        put("/sys/class/net/lo/address", b"00:00:00:00:00:00\n")

    def board_file(self, text, name="board.toml"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def fake(self, mode="good", port=None, head="", board=GOOD_BOARD, name=None):
        """A board file for the fake board; HEAD goes after its address."""
        port = port or self.server.server_address[1]
        agent = [sys.executable, os.path.join(HERE, "fake_agent.py"), self.root, mode]
        return self.board_file(f'address = "http://127.0.0.1:{port}/"\n{head}[agent]\ncommand = {json.dumps(agent)}\n'
                               + board, name=name or f"{mode}-{port}.toml")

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
        self.assertEqual((f.address, f.agent, f.wiring), ("https://192.168.1.50:443/", ("serial", "/dev/ttyUSB1", 115200),
                                                          {0: 2}))
        self.assertEqual(f.certificate_sha256, "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592")

    def test_unusable_files_say_what_to_mend(self):
        agent = '[agent]\nsocket = "/a"\n'
        good = 'address = "http://b/"\n'
        cases = [
            ("not_toml", "address = ", "not TOML"),
            ("no_address", agent + GOOD_BOARD, "address missing"),
            ("https_without_certificate", 'address = "https://b/"\n' + agent + GOOD_BOARD,
             "an https:// address needs the board's certificate: certificate_sha256"),
            ("certificate_not_hex", 'address = "https://b/"\ncertificate_sha256 = "AB:CD"\n' + agent + GOOD_BOARD,
             "certificate_sha256 must be 64 hex digits"),
            ("certificate_over_http", good + f'certificate_sha256 = "{"0" * 64}"\n' + agent + GOOD_BOARD,
             "certificate_sha256 and ca_file are for an https:// address"),
            ("ca_file_missing", 'address = "https://b/"\nca_file = "no-such.pem"\n' + agent + GOOD_BOARD,
             "no-such.pem cannot be read as PEM certificates"),
            ("ftp", 'address = "ftp://b/"\n' + agent + GOOD_BOARD, "is not http[s]://HOST[:PORT]/"),
            ("no_agent", good + GOOD_BOARD, "[agent] missing"),
            ("two_agents", good + '[agent]\nsocket = "/a"\ncommand = "x"\n' + GOOD_BOARD, "exactly one of"),
            ("serial_no_speed", good + '[agent]\nserial = "/dev/ttyS1"\n' + GOOD_BOARD, "needs a device and a speed"),
            ("bad_socket", good + '[agent]\nsocket = "board"\n' + GOOD_BOARD, "neither a path"),
            ("half_power", good + agent + '[power]\noff = "x"\n' + GOOD_BOARD, "both off and on"),
            ("no_board", good + agent, "[board] missing: give adc_tolerance, and the pwm_chips and adc_channels "
             "to test (none when left out)"),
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

    def test_each_mistake_is_one_line_and_status_2(self):
        # As a user meets them: scripts/test --board, which reads the file
        # before it builds anything.
        agent = '[agent]\nsocket = "/a"\n'
        good = 'address = "http://b/"\n'
        board = "[board]\npwm_chips = [0, 1]\nadc_channels = [0, 1]\nadc_tolerance = 8\n"
        cases = [
            ("wiring_not_a_list", good + agent + board + "wiring = 5\n", "[board] wiring must be a list"),
            ("command_unbalanced_quote", good + "[agent]\ncommand = \"ssh 'root@b board-agent\"\n" + board,
             "[agent] command \"ssh 'root@b board-agent\" is no command line: No closing quotation"),
            ("power_unbalanced_quote", good + agent + "[power]\noff = 'relay \"3 off'\non = 'relay 3 on'\n" + board,
             "[power] off 'relay \"3 off' is no command line: No closing quotation"),
            ("address_unclosed_bracket", 'address = "http://[::1/"\n' + agent + board,
             "address 'http://[::1/' is not http[s]://HOST[:PORT]/: Invalid IPv6 URL"),
            ("not_utf8", good + agent + board + "# caf\xe9\n", "not UTF-8 text: byte "),
            ("chips_true_false", good + agent + board.replace("[0, 1]", "[true, false]", 1),
             "[board] pwm_chips must be a list of numbers from 0"),
            ("tolerance_true", good + agent + board.replace("= 8", "= true"), "[board] adc_tolerance missing or not"),
            ("speed_true", good + '[agent]\nserial = "/dev/ttyUSB1"\nspeed = true\n' + board,
             "[agent] serial needs a device and a speed"),
            ("port_0", 'address = "http://b:0/"\n' + agent + board, "address 'http://b:0/' has port 0"),
            ("chip_wired_twice", good + agent + board + "wiring = [{ pwm = 0, adc = 0 }, { pwm = 0, adc = 1 }]\n",
             "[board] wiring names PWM chip 0 twice"),
            ("user_and_password", 'address = "http://admin:secret@b/"\n' + agent + board,
             "address holds a user name or password (admin@...)"),
            ("user_without_password", good + 'user = "admin"\n' + agent + board,
             "user 'admin' has no password: set $BOARD_PASSWORD, or name a file that holds it"),
            ("password_file_missing", good + 'user = "admin"\npassword_file = "nowhere.pw"\n' + agent + board,
             "password_file nowhere.pw: No such file or directory"),
            ("password_file_unreadable", good + 'user = "admin"\npassword_file = "."\n' + agent + board,
             "password_file .: Is a directory"),
            ("password_file_without_user", good + 'password_file = "board.pw"\n' + agent + board,
             "password_file without user"),
            ("password_in_the_file", good + 'user = "admin"\npassword = "secret"\n' + agent + board,
             "unknown key 'password'"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                path = os.path.join(self.dir.name, f"{name}.toml")
                with open(path, "wb") as f:
                    f.write(text.encode("latin-1"))
                env = {k: v for k, v in os.environ.items() if k != remote.PASSWORD_VARIABLE}
                r = subprocess.run([os.path.join(REPO, "scripts", "test"), "--board", path], capture_output=True,
                                   text=True, errors="replace", timeout=60, env=env)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith(f"board: board file {os.path.realpath(path)}: {want}"), r.stderr)
                self.assertNotIn("secret", r.stderr)


class Checks(Fixture):
    def test_a_working_board_only_looked_at(self):
        with RemoteBoard(load(self.fake())) as b:
            self.assertEqual(b.check("cat /mnt/mtdblock0/uart.ini")[:16], b"2,9600,8,0,1,0,0")
            self.assertIsNone(b.saved)
        self.assertFalse(os.path.exists(remote.saved_copy_path(b.file.path)))

    def test_errors_before_any_test(self):
        locked = self.locked()
        wrong = self.board_file("not-the-password\n", name="wrong.pw")
        cases = [
            ("password_refused", self.fake(port=locked, head=f'user = "{USER}"\npassword_file = "{wrong}"\n',
                                           name="refused.toml"),
             "the board's web server refuses user 'admin' with the password given (401 for /cgi-bin/state): "
             "mend $BOARD_PASSWORD or the password_file"),
            ("password_not_given", self.fake(port=locked), "the board's web server asks a password for "
             '/cgi-bin/state (401): name its user in the board file (user = "admin") and give the password in '
             "$BOARD_PASSWORD or a password_file"),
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
                self.assertNotIn("not-the-password", message)

    def test_a_command_that_gives_up_says_why_in_one_line(self):
        # As ssh gives up on a host key that changed, or a key the board
        # refuses: lines on its standard error, then status 255. The run
        # says the last of them, in its own one line.
        cases = [
            ("host_key_changed", "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
             "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
             "Host key for board has changed and you have requested strict checking.\n"
             "Host key verification failed.\n", "Host key verification failed."),
            ("key_refused", "root@board: Permission denied (publickey).\n",
             "root@board: Permission denied (publickey)."),
            ("silent", "", "is board-agent running there?"),
        ]
        for name, said, why in cases:
            with self.subTest(name):
                agent = [sys.executable, "-c", f"import sys; sys.stderr.write({said!r}); sys.exit(255)"]
                path = self.board_file(f'address = "http://127.0.0.1:{self.server.server_address[1]}/"\n'
                                       f'[agent]\ncommand = {json.dumps(agent)}\n' + GOOD_BOARD,
                                       name=f"{name}.toml")
                r = subprocess.run([sys.executable, "-m", "harness.remote", path], capture_output=True, text=True,
                                   env=dict(os.environ, PYTHONPATH=TESTS, PYTHONDONTWRITEBYTECODE="1"), timeout=60)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(r.stderr, f"board: the agent on {' '.join(agent)} closed without an answer: {why}\n")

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

def make_certificate(folder):
    """A key and certificate for 127.0.0.1, as a board makes them; the
    certificate's path and SHA-256 fingerprint in lower-case hex."""
    subprocess.run([os.path.join(REPO, "etc", "board-certificate"), folder, "127.0.0.1"], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "board.crt")) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return os.path.join(folder, "board.crt"), hashlib.sha256(der).hexdigest()


class Https(Fixture):
    """A board at an https:// address: its certificate known by the board
    file, by fingerprint or CA file, or refused before the agent is even
    started, in one line with the fingerprint offered."""

    def setUp(self):
        super().setUp()
        self.crt, self.sha256 = make_certificate(os.path.join(self.dir.name, "tls"))
        self.other_crt, self.other_sha256 = make_certificate(os.path.join(self.dir.name, "other-tls"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.crt, os.path.join(self.dir.name, "tls", "board.key"))
        self.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        self.https.socket = context.wrap_socket(self.https.socket, server_side=True)
        threading.Thread(target=self.https.serve_forever, daemon=True).start()
        self.addCleanup(self.https.server_close)
        self.addCleanup(self.https.shutdown)

    def https_file(self, name, certificate):
        """A board file for the https server, whose agent leaves a mark
        once started."""
        agent = ["sh", "-c", f'touch {self.dir.name}/agent-started; exec "$0" "$@"', sys.executable,
                 os.path.join(HERE, "fake_agent.py"), self.root, "good"]
        return self.board_file(f'address = "https://127.0.0.1:{self.https.server_address[1]}/"\n{certificate}\n'
                               f"[agent]\ncommand = {json.dumps(agent)}\n" + GOOD_BOARD, name=f"{name}.toml")

    def test_a_pinned_certificate_accepted(self):
        pair = ":".join(self.sha256[i:i + 2] for i in range(0, 64, 2))
        for name, certificate in [
            ("fingerprint_as_printed", f'certificate_sha256 = "{pair.upper()}"'),
            ("fingerprint_bare", f'certificate_sha256 = "{self.sha256}"'),
            ("ca_file", 'ca_file = "tls/board.crt"'),
            ("ca_file_of_another_and_pinned", f'ca_file = "other-tls/board.crt"\ncertificate_sha256 = "{pair}"'),
        ]:
            with self.subTest(name):
                with RemoteBoard(load(self.https_file(name, certificate))) as b:
                    self.assertEqual(b.file.address, f"https://127.0.0.1:{self.https.server_address[1]}/")
                    self.assertTrue(b.http("/").startswith(b"HTTP/1.0 200 OK\r\n"))
                    with b.web_socket(10) as s:
                        self.assertEqual(hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest(), self.sha256)
                self.assertTrue(os.path.exists(os.path.join(self.dir.name, "agent-started")))

    def test_a_wrong_certificate_refused_in_one_line(self):
        offered = ":".join(self.sha256[i:i + 2] for i in range(0, 64, 2)).upper()
        where = f"https://127.0.0.1:{self.https.server_address[1]}/"
        for name, certificate, why in [
            ("another_fingerprint", f'certificate_sha256 = "{self.other_sha256}"',
             "not the certificate_sha256 of the board file: if the board's own board-certificate printed that one, "
             f'pin it with certificate_sha256 = "{offered}"'),
            ("another_ca", 'ca_file = "other-tls/board.crt"',
             f"; ca_file {self.other_crt} does not vouch for it ("),
            ("neither", f'ca_file = "other-tls/board.crt"\ncertificate_sha256 = "{self.other_sha256}"',
             "not the certificate_sha256 of the board file nor one its ca_file vouches for"),
        ]:
            with self.subTest(name):
                path = self.https_file(name, certificate)
                r = subprocess.run([sys.executable, "-m", "harness.remote", path], capture_output=True, text=True,
                                   timeout=60, env=dict(os.environ, PYTHONPATH=TESTS))
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith(f"board: the board's web address {where} offered a certificate "
                                                    f"with SHA-256 fingerprint {offered}"), r.stderr)
                self.assertIn(why, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir.name, "agent-started")))
        # A whole run stops there too, the board untouched.
        env = dict(os.environ, BOARD_FILE=path, STAND_IN="fail", STAND_IN_ROOT=self.root,
                   PYTHONPATH=os.pathsep.join([TESTS, HERE]), PYTHONDONTWRITEBYTECODE="1")
        r = subprocess.run([sys.executable, os.path.join(TESTS, "system", "run.py"), "stand_in"], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout, len(r.stderr.splitlines())), (2, "", 1), r.stderr)
        self.assertIn(f"fingerprint {offered}", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "agent-started")))
        self.assertFalse(os.path.exists(remote.saved_copy_path(path)))


class PutBack(Fixture):
    """run.py as scripts/test --board runs it, with the stand-in test
    (stand_in.py) for the system tests, against the fake board: however the
    run ends, the flash folder (dot files too) and the outputs are as found,
    and nothing of the run is left in the board's /tmp."""

    def run_py(self, path, how, stop=None, hang_up=False, test="stand_in", env=None):
        """run.py in a session of its own, as a terminal's foreground group
        is, running TEST: STOP (a signal) goes to the whole group once the
        stand-in has changed the board, as Ctrl-C or a closed terminal sends
        it. Its (status, stdout, stderr, the saved copy as it was at that
        moment)."""
        ready = os.path.join(self.dir.name, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        env = dict(os.environ, BOARD_FILE=path, STAND_IN=how, STAND_IN_READY=ready, STAND_IN_ROOT=self.root,
                   PYTHONPATH=os.pathsep.join([TESTS, HERE]), PYTHONDONTWRITEBYTECODE="1", **(env or {}))
        proc = subprocess.Popen([sys.executable, os.path.join(TESTS, "system", "run.py"), test], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        saved = None
        if stop:
            deadline = time.monotonic() + 30
            while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(ready), "the stand-in never changed the board: "
                            + (proc.stderr.read().decode() if proc.poll() is not None else ""))
            with open(remote.saved_copy_path(path)) as f:
                saved = json.load(f)
            if hang_up:
                # The terminal is gone: every line the run writes fails.
                proc.stdout.close()
                proc.stderr.close()
            os.killpg(proc.pid, stop)
        if hang_up:
            return proc.wait(60), "", "", saved
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out.decode(), err.decode(), saved

    def assertAsFound(self):
        flash = self.root + "/mnt/mtdblock0"
        found = {}
        for name in os.listdir(flash):
            with open(os.path.join(flash, name), "rb") as f:
                found[name] = f.read()
        self.assertEqual(found, FLASH_FOUND)
        for chip, state in OUTPUTS.items():
            now = {}
            for name in state:
                with open(f"{self.root}/sys/class/pwm/pwmchip{chip}/pwm0/{name}") as f:
                    now[name] = f.read().strip()
            if state["period"] == "0":
                # The kernel takes no period 0 once a period was set: stopped
                # at duty cycle 0, as it was, is what can be put back.
                now["period"] = "0"
            self.assertEqual(now, state, f"pwmchip{chip}")
        self.assertEqual(os.listdir(self.root + "/tmp"), [])

    def test_each_way_a_run_ends(self):
        # (the stand-in's end, the signal sent to the run's group, status,
        # a line it must write)
        cases = [
            ("sigint", "wait", signal.SIGINT, 130, "board: stopped by SIGINT: putting the board back"),
            ("sigterm", "wait", signal.SIGTERM, 143, "board: stopped by SIGTERM: putting the board back"),
            ("sighup", "wait", signal.SIGHUP, 129, None),
            ("failing_test", "fail", None, 1, "AssertionError: a test that fails"),
        ]
        for name, how, stop, status, line in cases:
            with self.subTest(name):
                shutil.rmtree(self.root)
                self.make_board()
                path = self.fake()
                saved_at = remote.saved_copy_path(path)
                got, out, err, saved = self.run_py(path, how, stop, hang_up=stop == signal.SIGHUP)
                self.assertEqual(got, status, err)
                if line:
                    self.assertIn(line, err)
                    self.assertIn(f"saved in {saved_at}, put back after the run", out)
                    self.assertIn(f"board: the flash folder and the PWM outputs put back as found; {saved_at} "
                                  "removed", err)
                    self.assertNotIn("Traceback", err.replace("Traceback (most recent call last):\n  File "
                                                              f'"{HERE}/stand_in.py"', ""))
                self.assertAsFound()
                self.assertFalse(os.path.exists(saved_at))
                if saved:
                    # Written before the stand-in changed anything.
                    with tarfile.open(fileobj=io.BytesIO(base64.b64decode(saved["flash"]))) as tar:
                        names = {os.path.normpath(m.name): tar.extractfile(m).read()
                                 for m in tar.getmembers() if m.isfile()}
                    self.assertEqual(names, FLASH_FOUND)
                    self.assertEqual(saved["outputs"], {"0": [0, 0, 0, "inversed"], "1": [1, 1000000, 250000, "normal"]})

    def test_a_stop_during_a_power_switch_or_a_boot(self):
        # The run stopped half-way through the board file's power off: the
        # switch finishes (one cut short could leave a real board's relay or
        # supply half-set), then the put-back powers the board on. Stopped
        # while the board boots again (its agent answers a second after the
        # power on): the put-back waits for it as power_on() does.
        ready = os.path.join(self.dir.name, "ready")
        gone, done = self.root + "/agent-gone", self.root + "/power-off-done"
        cases = [
            ("power_off", "cut", f"touch {gone} {ready} && sleep 1 && touch {done}", f"rm -f {gone}"),
            ("boot", "cut-and-on", f"touch {gone}", f"touch {ready}; (sleep 1; rm -f {gone}) >/dev/null 2>&1 &"),
        ]
        agent = [sys.executable, os.path.join(HERE, "fake_agent.py"), self.root, "good"]
        for name, how, off, on in cases:
            with self.subTest(name):
                shutil.rmtree(self.root)
                self.make_board()
                path = self.board_file(f'address = "http://127.0.0.1:{self.server.server_address[1]}/"\n'
                                       f'[agent]\ncommand = {json.dumps(agent)}\n'
                                       f'[power]\noff = {json.dumps(["sh", "-c", off])}\n'
                                       f'on = {json.dumps(["sh", "-c", on])}\n' + GOOD_BOARD)
                status, out, err, _ = self.run_py(path, how, signal.SIGINT)
                self.assertEqual(status, 130, err)
                self.assertIn("board: the flash folder and the PWM outputs put back as found", err)
                if name == "power_off":
                    self.assertTrue(os.path.exists(done), "the power off was cut short")
                    os.remove(done)
                self.assertAsFound()
                self.assertFalse(os.path.exists(remote.saved_copy_path(path)))

    def test_a_failed_flash_put_back_still_puts_the_outputs_back(self):
        path = self.fake()
        status, out, err, _ = self.run_py(path, "flash-not-a-folder")
        self.assertEqual(status, 1, err)
        last = err.strip().splitlines()[-1]
        self.assertTrue(last.startswith("board: not all put back: the flash folder: "), last)
        self.assertTrue(last.endswith(f"the copy saved in {remote.saved_copy_path(path)} stays: scripts/test --board "
                                      f"{path} --restore tries again (a next run does it first)"), last)
        # The outputs and /tmp are put back though the flash was not.
        flash = self.root + "/mnt/mtdblock0"
        os.remove(flash)
        os.mkdir(flash)
        for name, data in FLASH_FOUND.items():
            with open(os.path.join(flash, name), "wb") as f:
                f.write(data)
        self.assertAsFound()

    def test_a_lost_line_then_restore_or_the_next_run(self):
        for finish in ("restore", "next_run"):
            with self.subTest(finish):
                shutil.rmtree(self.root)
                self.make_board()
                path = self.fake()
                saved_at = remote.saved_copy_path(path)
                status, out, err, _ = self.run_py(path, "lose-line")
                self.assertEqual(status, 1, err)
                last = err.strip().splitlines()[-1]
                self.assertRegex(last, r"^board: the agent's line is gone \(.*\), so the board is not put back: ")
                self.assertTrue(last.endswith(f"the copy saved in {saved_at} stays; put it back with scripts/test "
                                              f"--board {path} --restore (a next run does it first)"), last)
                self.assertTrue(os.path.exists(saved_at))
                os.remove(self.root + "/agent-gone")
                if finish == "restore":
                    r = subprocess.run([os.path.join(REPO, "scripts", "test"), "--board", path, "--restore"],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertRegex(r.stdout, r"^board: the flash folder and the PWM outputs put back as saved at "
                                     rf"[-0-9: ]+; {saved_at} removed\n$")
                else:
                    status, out, err, _ = self.run_py(path, "nothing")
                    self.assertEqual(status, 0, err)
                    self.assertIn(f"board: a run cut short had left its saved copy of ", err)
                self.assertAsFound()
                self.assertFalse(os.path.exists(saved_at))
        r = subprocess.run([os.path.join(REPO, "scripts", "test"), "--board", path, "--restore"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, f"board: no copy left by a run cut short ({saved_at}): "
                                                       "nothing to put back\n"))

    def test_a_flash_too_large_for_the_line_is_said_before_anything_changes(self):
        # 20 kB at 1200 baud: over 220 s, past the 120 s a command may take.
        with open(self.root + "/mnt/mtdblock0/big", "wb") as f:
            f.write(os.urandom(20000))
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        agent = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_agent.py"), self.root, "good"],
                                 stdin=master, stdout=master)
        self.addCleanup(agent.wait)
        self.addCleanup(agent.kill)
        path = self.board_file(f'address = "http://127.0.0.1:{self.server.server_address[1]}/"\n'
                               f'[agent]\nserial = "{os.ttyname(slave)}"\nspeed = 1200\n' + GOOD_BOARD)
        with self.assertRaises(BoardError) as caught:
            RemoteBoard(load(path), save=True)
        self.assertRegex(str(caught.exception), r"^the flash folder /mnt/mtdblock0 holds \d+ bytes \(as a tar\), which "
                         rf"take about \d+ s over {os.ttyname(slave)} at 1200 baud, more than the 120 s a command "
                         r"may take: make room there, or reach the agent over a faster line \(a socket or ssh\)$")
        self.assertFalse(os.path.exists(remote.saved_copy_path(path)))



def _remove(path):
    if os.path.exists(path):
        os.remove(path)


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


# A stand-in for node: it starts a "browser" in a session of its own, as
# Playwright starts Chromium, which it closes, taking its time as a browser
# does, when it is told to stop.
FAKE_NODE = """#!/usr/bin/env python3
import json, os, signal, subprocess, sys, time
browser = subprocess.Popen(["sleep", "300"], start_new_session=True)
with open(os.environ["FAKE_NODE_OUT"], "w") as f:
    json.dump({"browser": browser.pid, "user": os.environ.get("BOARD_USER"),
               "password": os.environ.get("BOARD_PASSWORD")}, f)
def close(signum, frame):
    time.sleep(1)
    browser.kill()
    browser.wait()
    sys.exit(128 + signum)
for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(signum, close)
open(os.environ["STAND_IN_READY"], "w").close()
time.sleep(300)
"""


class Password(PutBack):
    """A board behind its password: every request of a run sends it, and it
    is nowhere else."""

    def test_every_request_sends_the_password(self):
        port = self.locked()
        with open(os.path.join(self.dir.name, "board.pw"), "w") as f:
            f.write(PASSWORD + "\n")
        cases = [
            ("environment", f'user = "{USER}"\n', {remote.PASSWORD_VARIABLE: PASSWORD}),
            ("password_file", f'user = "{USER}"\npassword_file = "board.pw"\n', {}),
        ]
        for name, head, env in cases:
            with self.subTest(name):
                self.locked_server.seen.clear()
                path = self.fake(port=port, head=head, name=f"{name}.toml")
                status, out, err, _ = self.run_py(path, "requests", env=env)
                self.assertEqual(status, 0, err)
                sent = [auth for target, auth in self.locked_server.seen if target.startswith("/cgi-bin/")]
                # The check before the tests, a request, a stream.
                self.assertEqual(sent, [AUTHORIZATION] * 3)
                self.assertNotIn(PASSWORD, out + err)
                # Stopped while saved: the copy and the lock beside the
                # board file hold no password either.
                status, out, err, saved = self.run_py(path, "wait", signal.SIGINT, env=env)
                self.assertEqual(status, 130, err)
                with open(remote.lock_path(path)) as f:
                    lock = f.read()
                for where in (out, err, json.dumps(saved), lock):
                    self.assertNotIn(PASSWORD, where)
                    self.assertNotIn(AUTHORIZATION.split()[1], where)
                self.assertAsFound()

    def test_a_stopped_run_leaves_no_browser(self):
        # The pages' browser, told of the password, is stopped with the run
        # and closes before the run ends: one left running would hold its
        # pages' streams open on the board.
        bin_dir = os.path.join(self.dir.name, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "node"), "w") as f:
            f.write(FAKE_NODE)
        os.chmod(os.path.join(bin_dir, "node"), 0o755)
        report = os.path.join(self.dir.name, "node.json")
        path = self.fake(head=f'user = "{USER}"\n')
        env = {"PATH": bin_dir + os.pathsep + os.environ["PATH"], "FAKE_NODE_OUT": report,
               remote.PASSWORD_VARIABLE: PASSWORD}
        status, out, err, _ = self.run_py(path, "wait", signal.SIGINT, test="test_pages", env=env)
        with open(report) as f:
            node = json.load(f)
        self.addCleanup(lambda: alive(node["browser"]) and os.kill(node["browser"], signal.SIGKILL))
        self.assertEqual(status, 130, err)
        self.assertFalse(alive(node["browser"]), "the browser outlived the run")
        self.assertEqual((node["user"], node["password"]), (USER, PASSWORD))
        self.assertAsFound()


class SavedCopy(PutBack):
    """A copy that a run cut short left (its line lost for good, as in
    test_a_lost_line_then_restore_or_the_next_run) is put back only on its
    own board, whole, and not over changes made since; else the board stays
    as it is, the copy too, and one line says why (status 2)."""

    def left_copy(self):
        shutil.rmtree(self.root)
        self.make_board()
        path = self.fake()
        _remove(remote.saved_copy_path(path))
        status, out, err, _ = self.run_py(path, "lose-line")
        self.assertEqual(status, 1, err)
        os.remove(self.root + "/agent-gone")
        return path

    def tree(self):
        """Every file of the fake board's flash folder and PWM outputs."""
        found = {}
        for top in ("/mnt/mtdblock0", "/sys/class/pwm"):
            for folder, _, names in os.walk(self.root + top):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        found[os.path.join(folder, name)] = f.read()
        return found

    def scripts_test(self, path, *flags):
        return subprocess.run([os.path.join(REPO, "scripts", "test"), "--board", path, *flags],
                              capture_output=True, text=True, timeout=60)

    def test_a_copy_refused_with_the_board_left_as_it_is(self):
        flash, pwm = self.root + "/mnt/mtdblock0", self.root + "/sys/class/pwm"

        def put(path, data):
            with open(path, "w") as f:
                f.write(data)

        def newer_settings(path):
            put(f"{flash}/uart.ini", "1,115200,8,0,1,0,0")
            put(f"{flash}/uart5.ini", "5,4800,8,0,1,0,0")
            put(f"{flash}/uart7.ini", "8")
            os.remove(f"{flash}/.left-by-a-test")

        def edit_copy(path, change, reseal=False):
            at = remote.saved_copy_path(path)
            with open(at) as f:
                record = json.load(f)
            data = base64.b64decode(record["flash"])
            record["flash"] = base64.b64encode(change(data)).decode()
            if reseal:
                record["sha256"] = remote._seal(record)
            with open(at, "w") as f:
                json.dump(record, f)

        def in_data(data):
            return flip(data, data.index(FLASH_FOUND["uart.ini"][:16]) + 3)

        def in_header(data):
            return flip(data, data.index(b"./uart.ini\0") + 4)

        def truncate(path):
            at = remote.saved_copy_path(path)
            with open(at, "rb") as f:
                data = f.read()
            with open(at, "wb") as f:
                f.write(data[:len(data) // 2])

        damaged = ("the saved copy {saved} is damaged \\({why}\\): nothing on the board changed; put the board back "
                   "by hand, then drop the copy with scripts/test --board {path} --discard")
        changed = ("the board changed since the run cut short left it at [-0-9: ]+: {what}; nothing put back: the "
                   "copy saved at [-0-9: ]+ stays in {saved}: scripts/test --board {path} --restore --overwrite puts "
                   "it back over those changes, scripts/test --board {path} --discard drops it")
        newer = "\\.left-by-a-test removed, uart\\.ini new, uart5\\.ini new, uart7\\.ini changed"
        chip = ("the saved copy {saved} holds the output of PWM chip 1, which the {why}: nothing put back, the copy "
                "stays; {then}, or drop the copy with scripts/test --board {path} --discard")
        # (the case, how the board or the copy changed since, run by --restore
        # or by the next run, the line said)
        cases = [
            ("another_board", lambda path: put(self.root + "/sys/class/net/eth0/address", "02:00:00:00:00:02\n"),
             "restore", "the saved copy {saved} is another board's: http://127\\.0\\.0\\.1:\\d+/ \\(eth0 "
             "02:00:00:00:00:01\\), saved at [-0-9: ]+; this board is http://127\\.0\\.0\\.1:\\d+/ \\(eth0 "
             "02:00:00:00:00:02\\): nothing put back, the copy stays; put it back on its own board, or drop it "
             "with scripts/test --board {path} --discard"),
            ("newer_settings", newer_settings, "restore", changed.replace("{what}", newer)),
            ("newer_settings_next_run", newer_settings, "run", changed.replace("{what}", newer)),
            ("an_output_set_since", lambda path: put(f"{pwm}/pwmchip1/pwm0/duty_cycle", "1500\n"), "restore",
             changed.replace("{what}", "pwmchip1's output")),
            ("damaged_data", lambda path: edit_copy(path, in_data), "restore",
             damaged.replace("{why}", "its checksum does not match")),
            ("damaged_data_resealed", lambda path: edit_copy(path, in_data, reseal=True), "restore",
             damaged.replace("{why}", "uart\\.ini not as their checksums say")),
            ("damaged_header_resealed", lambda path: edit_copy(path, in_header, reseal=True), "run",
             damaged.replace("{why}", ".*uart\\.ini.*")),
            ("cut_short", truncate, "restore", damaged.replace("{why}", "not JSON: .*")),
            ("chip_unlisted", lambda path: put(path, open(path).read().replace("[0, 1]", "[0]").replace(
                "wiring = [{ pwm = 1, adc = 2 }]", "")), "restore",
             chip.format(saved="{saved}", path="{path}", why="board file no longer lists",
                         then="list it in pwm_chips again to put the copy back")),
            ("chip_gone", lambda path: shutil.rmtree(f"{pwm}/pwmchip1"), "restore",
             chip.format(saved="{saved}", path="{path}", then="put the board back by hand",
                         why="board no longer has \\(/sys/class/pwm/pwmchip1 missing\\)")),
        ]
        for name, change, via, want in cases:
            with self.subTest(name):
                path = self.left_copy()
                saved = remote.saved_copy_path(path)
                change(path)
                with open(saved, "rb") as f:
                    copy = f.read()
                before = self.tree()
                if via == "restore":
                    r = self.scripts_test(path, "--restore")
                    status, out, err = r.returncode, r.stdout, r.stderr
                else:
                    status, out, err, _ = self.run_py(path, "nothing")
                self.assertEqual((status, out), (2, ""), err)
                self.assertRegex(err, "^board: " + want.format(saved=re.escape(saved), path=re.escape(path)) + "\n$")
                self.assertEqual(self.tree(), before)
                with open(saved, "rb") as f:
                    self.assertEqual(f.read(), copy)

    def test_after_a_refusal_the_user_chooses(self):
        for choice in ("overwrite", "discard"):
            with self.subTest(choice):
                path = self.left_copy()
                saved = remote.saved_copy_path(path)
                with open(self.root + "/mnt/mtdblock0/uart5.ini", "w") as f:
                    f.write("5,4800")
                self.assertEqual(self.scripts_test(path, "--restore").returncode, 2)
                r = self.scripts_test(path, "--restore", "--overwrite" if choice == "overwrite" else "--discard")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertFalse(os.path.exists(saved))
                if choice == "overwrite":
                    self.assertRegex(r.stdout, "^board: the flash folder and the PWM outputs put back as saved at "
                                     f"[-0-9: ]+; {re.escape(saved)} removed\n$")
                    self.assertAsFound()
                else:
                    self.assertEqual(r.stdout, f"board: {saved} dropped; the board is left as it is\n")
                    with open(self.root + "/mnt/mtdblock0/uart5.ini") as f:
                        self.assertEqual(f.read(), "5,4800")
        r = self.scripts_test(path, "--discard")
        self.assertEqual((r.returncode, r.stdout), (0, f"board: no copy left by a run cut short ({saved}): "
                                                      "nothing to drop\n"))

    def test_a_put_back_cut_half_way_leaves_each_file_whole(self):
        # The line goes (as at a power cut) in the middle of the flash's
        # put-back at the end of a stopped run: each settings file is then
        # as the run left it or as saved, and a --restore ends the put-back
        # though the board is neither as the run left it nor as saved.
        left_by_run = {"uart7.ini": b"7\n", ".left-by-a-test": b"x\n"}
        cases = [("the_first_rename", "mv -f"), ("the_removals", "rm -rf '.left-by-a-test'")]
        for name, line in cases:
            with self.subTest(name):
                shutil.rmtree(self.root)
                self.make_board()
                path = self.fake()
                with open(self.root + "/cut-at", "w") as f:
                    f.write(line)
                status, out, err, _ = self.run_py(path, "wait", signal.SIGINT)
                self.assertEqual(status, 130, err)
                self.assertRegex(err.strip().splitlines()[-1], "^board: the agent's line is gone")
                flash = self.root + "/mnt/mtdblock0"
                for file in set(FLASH_FOUND) | set(left_by_run):
                    try:
                        with open(os.path.join(flash, file), "rb") as f:
                            now = f.read()
                    except FileNotFoundError:
                        now = None
                    self.assertIn(now, (FLASH_FOUND.get(file), left_by_run.get(file)), file)
                os.remove(self.root + "/cut-at")
                os.remove(self.root + "/agent-gone")
                r = self.scripts_test(path, "--restore")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertAsFound()

    def test_restore_takes_stop_signals(self):
        # The signal comes while the flash is put back: that step ends, the
        # outputs are not put back, and the copy stays for the next try.
        for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(stop.name):
                path = self.left_copy()
                saved = remote.saved_copy_path(path)
                proc = subprocess.Popen([os.path.join(REPO, "scripts", "test"), "--board", path, "--restore"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
                with open(self.root + "/signal-at", "w") as f:
                    f.write(f"mv -f {stop.name} {proc.pid}")
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out), (128 + stop, ""), err)
                self.assertEqual(err, f"board: stopped by {stop.name}: the flash folder put back, the rest not; "
                                      f"the copy stays in {saved}\n")
                self.assertTrue(os.path.exists(saved))
                r = self.scripts_test(path, "--restore")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertAsFound()

    def test_one_run_at_a_time_on_a_board_file(self):
        path = self.fake()
        ready = os.path.join(self.dir.name, "ready")
        env = dict(os.environ, BOARD_FILE=path, STAND_IN="wait", STAND_IN_READY=ready, STAND_IN_ROOT=self.root,
                   PYTHONPATH=os.pathsep.join([TESTS, HERE]), PYTHONDONTWRITEBYTECODE="1")
        first = subprocess.Popen([sys.executable, os.path.join(TESTS, "system", "run.py"), "stand_in"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        deadline = time.monotonic() + 30
        while not os.path.exists(ready) and first.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(remote.saved_copy_path(path), "rb") as f:
            copy = f.read()
        board = self.tree()
        want = (re.escape(f"board: the board file {path} is in use by process {first.pid} (") + ".*run.py stand_in"
                + re.escape("): one run, --restore or --discard at a time; wait until it ends\n") + "$")
        for name, flags in (("a_second_run", ()), ("restore", ("--restore",)), ("discard", ("--discard",))):
            with self.subTest(name):
                if flags:
                    r = self.scripts_test(path, *flags)
                    status, out, err = r.returncode, r.stdout, r.stderr
                else:
                    status, out, err, _ = self.run_py(path, "nothing")
                self.assertEqual((status, out), (2, ""), err)
                self.assertRegex(err, "^" + want)
                self.assertEqual(self.tree(), board)
                with open(remote.saved_copy_path(path), "rb") as f:
                    self.assertEqual(f.read(), copy)
        os.killpg(first.pid, signal.SIGINT)
        out, err = first.communicate(timeout=60)
        self.assertEqual(first.returncode, 130, err)
        self.assertAsFound()



if __name__ == "__main__":
    unittest.main(verbosity=2)
