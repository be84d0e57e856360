"""The remote-board mode without a board: the board file's parsing, and the
one-line errors of the checks that run before any test, against a local web
server, a closed port and a stand-in agent (fake_agent.py) over a small
tree in place of the board's paths."""

import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import signal
import socket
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
             "address 'http://[::1/' is not http://HOST[:PORT]/: Invalid IPv6 URL"),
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
        ]
        for name, text, want in cases:
            with self.subTest(name):
                path = os.path.join(self.dir.name, f"{name}.toml")
                with open(path, "wb") as f:
                    f.write(text.encode("latin-1"))
                r = subprocess.run([os.path.join(REPO, "scripts", "test"), "--board", path], capture_output=True,
                                   text=True, errors="replace", timeout=60)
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

class PutBack(Fixture):
    """run.py as scripts/test --board runs it, with the stand-in test
    (stand_in.py) for the system tests, against the fake board: however the
    run ends, the flash folder (dot files too) and the outputs are as found,
    and nothing of the run is left in the board's /tmp."""

    def run_py(self, path, how, stop=None, hang_up=False):
        """run.py in a session of its own, as a terminal's foreground group
        is: STOP (a signal) goes to the whole group once the stand-in has
        changed the board, as Ctrl-C or a closed terminal sends it. Its
        (status, stdout, stderr, the saved copy as it was at that moment)."""
        ready = os.path.join(self.dir.name, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        env = dict(os.environ, BOARD_FILE=path, STAND_IN=how, STAND_IN_READY=ready, STAND_IN_ROOT=self.root,
                   PYTHONPATH=os.pathsep.join([TESTS, HERE]), PYTHONDONTWRITEBYTECODE="1")
        proc = subprocess.Popen([sys.executable, os.path.join(TESTS, "system", "run.py"), "stand_in"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        saved = None
        if stop:
            deadline = time.monotonic() + 30
            while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(ready), "the stand-in never changed the board")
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



if __name__ == "__main__":
    unittest.main(verbosity=2)
