"""A board of one's own, reached through its web address and a line to
board-agent, for the system tests (scripts/test --board FILE):

    with RemoteBoard(load("myboard.toml")) as b:   # checked first: BoardError, one line
        b.sh(...), b.check(...), b.run("uart", q), b.cgi("adc", q), b.http("/"), b.files()

It answers as the emulated board (emuboard.Board) does for everything that a
real board has; what only an emulator can do (set an ADC value, load the
drivers anew, erase the flash image, pause the CPU) it does not have. Its
power verbs, power_off(), power_on() and power_cycle(), are the emulated
board's, by the board file's power commands: has_power says whether it gives
them. The flash folder's
files and the state of the PWM outputs the board file names are saved when
the board is opened and put back when it is closed.

The board file (TOML; tests/board.example.toml says every key):

    address = "http://192.168.1.50/"
    [agent]                       # one of:
    serial = "/dev/ttyUSB1"       #   a serial device, with
    speed = 115200
    socket = "/run/agent.sock"    #   a UNIX socket, or "host:port" for TCP
    command = "ssh root@board /sbin/board-agent"
    [power]                       # optional, both or neither
    off = "..."
    on = "..."
    [board]
    pwm_chips = [0, 1, 2, 3]
    adc_channels = [0, 1, 2, 3, 4, 5]
    adc_tolerance = 8
    wiring = [{ pwm = 0, adc = 0 }]

Standard library only.
"""

import base64
import dataclasses
import hashlib
import io
import json
import os
import shlex
import subprocess
import sys
import tarfile
import time
import tomllib
import urllib.parse

from .agent import Agent, AgentError, BoardAccess, BoardError, Line, held, http_get, output_states, set_outputs, shell_quote
from .cases import EMPTY_FLASH, FLASH, IIO, PWM, value_file

# How long the first answer may take, and one after a power-on.
ANSWER_TIMEOUT = 10
COMMAND_TIMEOUT = 120
BOOT_TIMEOUT = 180
PREFIX = "/usr/local"
PROGRAMS = ("bin/ctxbench", "www/cgi-bin/uart", "www/cgi-bin/adc", "www/cgi-bin/dutyprobe", "www/cgi-bin/state")


class LineGone(BoardError):
    """The agent's line closed or broke."""


# What a run may leave in the board's /tmp.
LEFTOVERS = ("/tmp/flash-restore.b64", "/tmp/at-once")


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


@dataclasses.dataclass
class BoardFile:
    path: str
    host: str
    port: int
    agent: tuple            # ("serial", device, speed) | ("socket", path or (host, port)) | ("command", argv)
    power_off: list = None  # argv, or None without a power switch
    power_on: list = None
    pwm_chips: tuple = ()
    adc_channels: tuple = ()
    adc_tolerance: int = 0
    wiring: dict = dataclasses.field(default_factory=dict)  # PWM chip -> ADC channel

    @property
    def address(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}/"


def _fail(path, message):
    raise BoardError(f"board file {path}: {message}")


def _argv(path, key, value):
    if isinstance(value, str):
        try:
            argv = shlex.split(value)
        except ValueError as e:
            _fail(path, f"{key} {value!r} is no command line: {e}")
    elif isinstance(value, list) and all(isinstance(a, str) for a in value):
        argv = value
    else:
        _fail(path, f"{key} must be a command line (a string or a list of strings)")
    if not argv:
        _fail(path, f"{key} is empty")
    return argv


def _count(value):
    """A whole number from 0 (TOML's true and false are no numbers, though
    Python's bool is an int)."""
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _numbers(path, key, value):
    if not isinstance(value, list) or not all(_count(n) for n in value):
        _fail(path, f"{key} must be a list of numbers from 0, such as [0, 1, 2]")
    if len(set(value)) != len(value):
        _fail(path, f"{key} names a number twice")
    return tuple(value)


def _address(path, address):
    """(host, port) of the board's web address."""
    if not isinstance(address, str):
        _fail(path, 'address missing: the board\'s web address, such as address = "http://192.168.1.50/"')
    try:
        url = urllib.parse.urlsplit(address)
        port = url.port
        host = url.hostname
    except ValueError as e:
        _fail(path, f"address {address!r} is not http://HOST[:PORT]/: {e}")
    if url.scheme != "http" or not host or url.path not in ("", "/") or url.query or url.fragment:
        _fail(path, f"address {address!r} is not http://HOST[:PORT]/")
    if url.username is not None or url.password is not None:
        # The tests send no credentials: a board behind a password is one
        # they cannot test, and a password does not belong in this file.
        _fail(path, f"address holds a user name or password ({url.username}@...): the tests send none; "
                    "give http://HOST[:PORT]/ of a board that asks none")
    if port == 0:
        _fail(path, f"address {address!r} has port 0: give a port from 1 to 65535, or none for 80")
    return host, port or 80


def load(path):
    """The board file at PATH; BoardError when it cannot be used."""
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except OSError as e:
        raise BoardError(f"board file {path}: {e.strerror}") from e
    except UnicodeDecodeError as e:
        _fail(path, f"not UTF-8 text: byte {e.start} is {e.object[e.start:e.start + 1]!r}")
    except tomllib.TOMLDecodeError as e:
        _fail(path, f"not TOML: {e}")
    known = {"address", "agent", "power", "board"}
    for key in data:
        if key not in known:
            _fail(path, f"unknown key {key!r} (known: {', '.join(sorted(known))})")

    host, port = _address(path, data.get("address"))

    agent = data.get("agent")
    if not isinstance(agent, dict):
        _fail(path, "[agent] missing: give serial (with speed), socket or command")
    kinds = [k for k in ("serial", "socket", "command") if k in agent]
    if len(kinds) != 1:
        _fail(path, "[agent] needs exactly one of serial, socket and command")
    extra = set(agent) - {kinds[0]} - ({"speed"} if kinds[0] == "serial" else set())
    if extra:
        _fail(path, f"[agent] has {', '.join(sorted(extra))}, which {kinds[0]} does not take")
    if kinds[0] == "serial":
        speed = agent.get("speed")
        if not isinstance(agent["serial"], str) or not _count(speed) or speed <= 0:
            _fail(path, '[agent] serial needs a device and a speed: serial = "/dev/ttyUSB1", speed = 115200')
        line = ("serial", agent["serial"], speed)
    elif kinds[0] == "socket":
        where = agent["socket"]
        if not isinstance(where, str) or not where:
            _fail(path, '[agent] socket must be a UNIX socket\'s path or "host:port"')
        if where.startswith("/") or where.startswith("."):
            line = ("socket", where)
        else:
            host_part, _, number = where.rpartition(":")
            if not host_part or not number.isdigit() or not 1 <= int(number) <= 65535:
                _fail(path, f'[agent] socket {where!r} is neither a path nor "host:port"')
            line = ("socket", (host_part.strip("[]"), int(number)))
    else:
        line = ("command", _argv(path, "[agent] command", agent["command"]))

    power = data.get("power", {})
    if not isinstance(power, dict) or set(power) - {"off", "on"} or len(power) == 1:
        _fail(path, "[power] needs both off and on, or leave it out")
    off = _argv(path, "[power] off", power["off"]) if power else None
    on = _argv(path, "[power] on", power["on"]) if power else None

    board = data.get("board")
    if not isinstance(board, dict):
        _fail(path, "[board] missing: name pwm_chips, adc_channels and adc_tolerance")
    extra = set(board) - {"pwm_chips", "adc_channels", "adc_tolerance", "wiring"}
    if extra:
        _fail(path, f"[board] has unknown keys: {', '.join(sorted(extra))}")
    chips = _numbers(path, "[board] pwm_chips", board.get("pwm_chips", []))
    channels = _numbers(path, "[board] adc_channels", board.get("adc_channels", []))
    tolerance = board.get("adc_tolerance")
    if not _count(tolerance):
        _fail(path, "[board] adc_tolerance missing or not a number: how far two reads of a steady channel "
                    "may differ, such as 8")
    wiring = {}
    pairs = board.get("wiring", [])
    if not isinstance(pairs, list):
        _fail(path, "[board] wiring must be a list of { pwm = CHIP, adc = CHANNEL }")
    for pair in pairs:
        if not isinstance(pair, dict) or set(pair) != {"pwm", "adc"}:
            _fail(path, "[board] wiring must be a list of { pwm = CHIP, adc = CHANNEL }")
        chip, channel = pair["pwm"], pair["adc"]
        if not _count(chip) or chip not in chips:
            _fail(path, f"[board] wiring names PWM chip {chip!r}, which pwm_chips does not list")
        if not _count(channel) or channel not in channels:
            _fail(path, f"[board] wiring names ADC channel {channel!r}, which adc_channels does not list")
        if chip in wiring:
            _fail(path, f"[board] wiring names PWM chip {chip} twice: an output drives one channel")
        wiring[chip] = channel
    return BoardFile(path=path, host=host, port=port, agent=line, power_off=off, power_on=on,
                     pwm_chips=chips, adc_channels=channels, adc_tolerance=tolerance, wiring=wiring)


def open_line(transport):
    """The agent's line as the board file gives it: ("serial", DEVICE, SPEED),
    ("socket", PATH or (HOST, PORT)) or ("command", ARGV)."""
    kind = transport[0]
    if kind == "serial":
        return Line.open_serial(transport[1], transport[2])
    if kind == "socket":
        return Line.connect_socket(transport[1])
    return Line.start_command(transport[1])


def program_hashes(stage_dir):
    """{program under the prefix: sha256} of the programs in STAGE_DIR."""
    found = {}
    for name in PROGRAMS:
        with open(os.path.join(stage_dir, name), "rb") as f:
            found[name] = hashlib.sha256(f.read()).hexdigest()
    return found


def saved_copy_path(board_file):
    """Where a run keeps the board's saved copy: beside its board file, so
    that the next run with that file, or --restore, finds it."""
    return board_file + ".saved"


def line_speed(transport):
    """Bytes a second the agent's line carries, None when no limit is known
    (a socket or a command)."""
    return transport[2] / 10 if transport[0] == "serial" else None


class RemoteBoard(BoardAccess):
    """The board that FILE (a BoardFile) describes, checked before use: its
    web address answers, the agent answers, the production paths and what
    the file names exist, and, given STAGE_DIR (an installed package), the
    board holds those same programs. Any fault: BoardError, one line, and
    nothing is left changed.

    With SAVE, as for a run of the tests: a copy that a run cut short left
    (saved_copy_path) is put back first; then the flash folder and the
    outputs of the file's chips are saved to that file on the host before
    anything on the board changes, put back by close() and the file
    removed. Without, the board is only looked at."""


    def __init__(self, file, stage_dir=None, clock=time.monotonic, save=False):
        self.file = file
        self.host, self.port = file.host, file.port
        self.clock = clock
        self.line = self.agent = None
        self.saved = None            # {"flash": tar bytes, "outputs": {chip: state}} once saved
        self.saved_path = saved_copy_path(file.path)
        self.left_copy = None        # the saved time of a copy put back first
        self.closed = False
        self.reachable()
        self.connect()
        try:
            self.check_paths()
            if save and os.path.exists(self.saved_path):
                self.left_copy = self.put_back_left_copy()
            if stage_dir:
                self.check_package(stage_dir)
            if save:
                self.save()
        except BaseException:
            if self.saved is not None:
                # Nothing on the board changed yet.
                self.saved = None
                _remove(self.saved_path)
            self.line.close()
            self.line = None
            raise

    @classmethod
    def for_restore(cls, file, clock=time.monotonic):
        """The board reached only through its agent, to put back a copy
        left by a run cut short (whatever its web server does)."""
        self = cls.__new__(cls)
        self.file, self.host, self.port, self.clock = file, file.host, file.port, clock
        self.line = self.agent = self.saved = self.left_copy = None
        self.saved_path = saved_copy_path(file.path)
        self.closed = False
        self.connect()
        try:
            self.check_paths(programs=False)
        except BaseException:
            self.line.close()
            self.line = None
            raise
        return self

    def save(self):
        """The flash folder (dot files too) and the outputs' states, written
        to saved_path and synced before anything on the board changes."""
        size = int(self.check(f"tar -cf - -C {FLASH} . | wc -c").split()[0])
        speed = line_speed(self.file.agent)
        # The copy comes back in one answer, in base64.
        if speed and size * 4 / 3 / speed > COMMAND_TIMEOUT:
            raise BoardError(f"the flash folder {FLASH} holds {size} bytes (as a tar), which take about "
                             f"{size * 4 / 3 / speed:.0f} s over {self.line.name}, more than the "
                             f"{COMMAND_TIMEOUT} s a command may take: make room there, or reach the agent "
                             "over a faster line (a socket or ssh)")
        outputs_found = output_states(self, self.file.pwm_chips)
        flash = self.check(f"tar -cf - -C {FLASH} .")
        record = {"address": self.file.address, "saved": time.strftime("%Y-%m-%d %H:%M:%S"),
                  "flash": base64.b64encode(flash).decode(),
                  "outputs": {str(c): state for c, state in outputs_found.items()}}
        temporary = self.saved_path + ".tmp"
        try:
            with open(temporary, "w") as f:
                json.dump(record, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, self.saved_path)
        except OSError as e:
            _remove(temporary)
            raise BoardError(f"cannot write the board's saved copy {self.saved_path}: {e.strerror}") from e
        self.saved = {"flash": flash, "outputs": outputs_found, "when": record["saved"]}

    def put_back_left_copy(self):
        """Puts back the copy at saved_path and removes it; its time."""
        try:
            with open(self.saved_path) as f:
                record = json.load(f)
            copy = {"flash": base64.b64decode(record["flash"]),
                    "outputs": {int(c): s and tuple(s) for c, s in record["outputs"].items()},
                    "when": record["saved"]}
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            raise BoardError(f"the saved copy {self.saved_path} cannot be read ({e}): "
                             "put the board back by hand, then remove it") from e
        self.put_back(copy)
        _remove(self.saved_path)
        return copy["when"]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def reachable(self):
        try:
            raw = http_get(self.host, self.port, "/", timeout=ANSWER_TIMEOUT)
        except OSError as e:
            reason = e.strerror or str(e) or type(e).__name__
            raise BoardError(f"the board's web address {self.file.address} does not answer: {reason}") from e
        if not raw.startswith(b"HTTP/1."):
            raise BoardError(f"the board's web address {self.file.address} answers with no HTTP: {raw[:40]!r}")

    def connect(self, timeout=None):
        """Opens the agent's line and waits for a first answer."""
        timeout = timeout or ANSWER_TIMEOUT
        try:
            self.line = open_line(self.file.agent)
        except AgentError as e:
            raise BoardError(str(e)) from e
        self.agent = Agent(self.line)
        try:
            r = self.agent.sh("echo agent-ok", timeout, self.clock)
        except (AgentError, TimeoutError) as e:
            noise = self.agent.noise + len(self.agent.buffer)
            self.line.close()
            where = f"the agent on {self.line.name}"
            if isinstance(e, AgentError):
                # A command (ssh) says why it ended: a host key that changed,
                # a key the board refused.
                why = self.line.last_words() or "is board-agent running there?"
                raise BoardError(f"{where} closed without an answer: {why}") from e
            if noise:
                raise BoardError(f"{where} answered {noise} bytes that are no answer in {timeout} s: "
                                 "a wrong speed, or something else on that line?") from e
            raise BoardError(f"{where} did not answer in {timeout} s: is board-agent running there?") from e
        if r.stdout != b"agent-ok\n":
            self.line.close()
            raise BoardError(f"the agent on {self.line.name} runs scripts but sends nothing back "
                             f"(status {r.status}): does the board's busybox have the base64 applet?")

    def check_paths(self, programs=True):
        """Every production path the tests use, every chip and channel the
        board file names, and, with PROGRAMS, the installed programs."""
        needs = [
            (f"grep -q ' {FLASH} ' /proc/mounts", f"{FLASH} is not mounted: mount the flash there"),
            (f"[ -d {shell_quote(IIO)} ]", f"{IIO} missing: no ADC driver bound"),
            (f"[ -d {PWM} ]", f"{PWM} missing: the kernel has no PWM sysfs"),
        ]
        needs += [(f"[ -e {shell_quote(value_file(c))} ]",
                   f"the board file names ADC channel {c}, but {value_file(c)} does not exist")
                  for c in self.file.adc_channels]
        needs += [(f"[ -d {PWM}/pwmchip{c} ]",
                   f"the board file names PWM chip {c}, but {PWM}/pwmchip{c} does not exist")
                  for c in self.file.pwm_chips]
        needs += [(f"[ -x {PREFIX}/{p} ]", f"{PREFIX}/{p} missing: install the board package in {PREFIX}")
                  for p in PROGRAMS if programs]
        # One round trip: the first missing one's number.
        script = "\n".join(f"{test} || exit {i + 1}" for i, (test, _) in enumerate(needs))
        r = self.sh(script)
        if r.status:
            if not 1 <= r.status <= len(needs):
                raise BoardError(f"checking the board's paths failed (status {r.status}): "
                                 f"{r.stderr.decode(errors='replace').strip()}")
            raise BoardError(needs[r.status - 1][1])

    def check_package(self, stage_dir):
        """The board runs the programs of STAGE_DIR (by their sha256)."""
        want = program_hashes(stage_dir)
        got = {}
        out = self.check(f"cd {PREFIX} && sha256sum {' '.join(PROGRAMS)}").decode()
        for row in out.splitlines():
            digest, _, name = row.partition("  ")
            got[name] = digest
        differ = [name for name in PROGRAMS if got.get(name) != want[name]]
        if differ:
            raise BoardError(f"the board's {', '.join(PREFIX + '/' + n for n in differ)} differ from this build's: "
                             f"unpack this build's package in {PREFIX} on the board")

    def sh(self, script, timeout=COMMAND_TIMEOUT):
        if self.agent is None:
            raise LineGone("the agent's line is closed")
        try:
            return self.agent.sh(script, timeout, self.clock)
        except AgentError as e:
            raise LineGone(str(e)) from e

    def http(self, target, timeout=60):
        return http_get(self.host, self.port, target, timeout)

    @property
    def has_power(self):
        return self.file.power_off is not None

    def power_off(self):
        """The board's power off, with no sync, by the board file's command."""
        if not self.has_power:
            raise BoardError("the board file gives no power commands")
        self.line.close()
        self.line = self.agent = None
        self.cut_off = True
        self._power("off", self.file.power_off)

    def power_on(self, timeout=BOOT_TIMEOUT):
        """Power on, then waits for the agent and the web server."""
        self._power("on", self.file.power_on)
        deadline = self.clock() + timeout
        while True:
            try:
                self.connect(timeout=5)
                if self.sh(f"grep -q ' {FLASH} ' /proc/mounts", timeout=10).status == 0:
                    self.reachable()
                    # Only now: a run stopped while the board boots puts it
                    # back through power_on(), which waits for it, not
                    # through a line opened at once.
                    self.cut_off = False
                    return
            except (BoardError, TimeoutError, OSError):
                pass
            if self.line is not None:
                self.line.close()
                self.line = None
            if self.clock() > deadline:
                raise BoardError(f"the board did not come back within {timeout} s of power on")
            time.sleep(1)

    def _power(self, what, argv):
        # In a session of its own, as the agent's command, so that a Ctrl-C
        # does not reach it; and held: subprocess.run kills its command when
        # a signal's exception comes through the wait. A switch stopped
        # half-way is left in no state the put-back can count on.
        with held():
            r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, start_new_session=True)
        if r.returncode:
            raise BoardError(f"power {what} ({' '.join(argv)}) failed with status {r.returncode}: "
                             f"{r.stderr.decode(errors='replace').strip()}")

    def restore_flash(self, data):
        """The flash folder as DATA (a tar of it) holds it, and nothing else,
        dot files included."""
        blob = base64.b64encode(data).decode()
        self.check("rm -f /tmp/flash-restore.b64")
        for i in range(0, len(blob), 32768):
            self.check(f"echo {blob[i:i + 32768]} >> /tmp/flash-restore.b64")
        self.check(f"{EMPTY_FLASH} && base64 -d /tmp/flash-restore.b64 | tar -xf - -C {FLASH}"
                   f" && rm /tmp/flash-restore.b64 && sync")

    def put_back(self, copy):
        """The flash folder and the outputs as COPY holds them, each tried
        whatever became of the other, and the run's leftovers in /tmp
        removed. Raises BoardError naming what failed; LineGone when the
        line went and could not be opened again."""
        failed = []
        steps = [("the flash folder", lambda: self.restore_flash(copy["flash"])),
                 ("the PWM outputs", lambda: set_outputs(self, copy["outputs"])),
                 ("the run's files in /tmp", lambda: self.check(f"rm -rf {' '.join(LEFTOVERS)}"))]
        for what, step in steps:
            for attempt in (1, 2):
                try:
                    if self.line is None:
                        self.reopen()
                    step()
                    break
                except LineGone:
                    # The line went: once more on a line opened anew.
                    if self.line is not None:
                        self.line.close()
                    self.line = self.agent = None
                    if attempt == 2:
                        raise
                except (BoardError, TimeoutError) as e:
                    failed.append(f"{what}: " + "; ".join(filter(None, str(e).strip().splitlines())))
                    break
        if failed:
            raise BoardError("not all put back: " + "; ".join(failed))

    def reopen(self):
        """The agent's line opened again (after a power cut, or a power on
        that did not see the board up, the board powered on first: a switch
        on is one a board takes twice); LineGone when it cannot be."""
        try:
            if self.has_power and self.saved is not None and self.cut_off:
                self.power_on()
            else:
                self.connect()
        except BoardError as e:
            raise LineGone(str(e)) from e

    cut_off = False

    def close(self):
        """Puts the flash folder and the PWM outputs of the board file's
        chips back as saved, removes the saved copy, and lets go. BoardError
        when not all could be put back; the copy then stays, and the message
        says how to put it back later."""
        if self.closed:
            return
        self.closed = True
        try:
            if self.saved is None:
                return
            try:
                self.put_back(self.saved)
            except LineGone as e:
                raise BoardError(f"the agent's line is gone ({e}), so the board is not put back: the copy "
                                 f"saved in {self.saved_path} stays; put it back with "
                                 f"scripts/test --board {self.file.path} --restore (a next run does it "
                                 "first)") from e
            except BoardError as e:
                raise BoardError(f"{e}; the copy saved in {self.saved_path} stays: scripts/test --board "
                                 f"{self.file.path} --restore tries again (a next run does it first)") from e
            _remove(self.saved_path)
        finally:
            if self.line is not None:
                self.line.close()
                self.line = self.agent = None

    def flash_listing(self):
        """The names in the saved flash folder, for a report."""
        with tarfile.open(fileobj=io.BytesIO(self.saved["flash"])) as tar:
            return sorted(os.path.normpath(m.name) for m in tar.getmembers() if m.name not in (".", "./"))


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(prog="python3 -m harness.remote",
                                     description="Checks a board file and the board it names, as "
                                     "scripts/test --board does before any test; one line on what is wrong "
                                     "(status 2 for the file, 1 for the board).")
    parser.add_argument("board_file")
    parser.add_argument("--stage", metavar="DIR", help="an installed package whose programs the board must hold")
    parser.add_argument("--file-only", action="store_true", help="only the board file, not the board")
    parser.add_argument("--restore", action="store_true",
                        help="put back the copy of the flash folder and PWM outputs that a run cut short left "
                        "beside the board file, through the agent alone")
    args = parser.parse_args(argv)
    try:
        file = load(args.board_file)
    except BoardError as e:
        print(f"board: {e}", file=sys.stderr)
        return 2
    if args.file_only:
        return 0
    try:
        if args.restore:
            path = saved_copy_path(file.path)
            if not os.path.exists(path):
                print(f"board: no copy left by a run cut short ({path}): nothing to put back")
                return 0
            b = RemoteBoard.for_restore(file)
            try:
                when = b.put_back_left_copy()
            finally:
                b.line.close()
            print(f"board: the flash folder and the PWM outputs put back as saved at {when}; {path} removed")
            return 0
        with RemoteBoard(file, stage_dir=args.stage) as b:
            print(f"board: {b.file.address} and its agent on {b.line.name} answer; paths, "
                  f"{len(b.file.adc_channels)} ADC channels and {len(b.file.pwm_chips)} PWM chips there"
                  + ("; the programs are this build's" if args.stage else ""))
    except BoardError as e:
        print(f"board: {e}" + (f"; the copy stays in {saved_copy_path(file.path)}" if args.restore else ""),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
