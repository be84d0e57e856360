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

    address = "https://192.168.1.50/"   # or http://
    certificate_sha256 = "AB:CD:..."      # https: the board's certificate, and/or
    ca_file = "board-ca.pem"              #   a CA that vouches for it (beside this file)
    user = "admin"                # optional: the password from $BOARD_PASSWORD
    password_file = "board.pw"    #   or from this file
    [agent]                       # one of:
    serial = "/dev/ttyUSB1"       #   a serial device, with
    speed = 115200
    socket = "/run/agent.sock"    #   a UNIX socket, or "host:port" for TCP
    command = "ssh -T root@board /sbin/board-agent"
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
import fcntl
import hashlib
import io
import json
import os
import re
import shlex
import socket
import ssl
import subprocess
import sys
import tarfile
import time
import tomllib
import urllib.parse

from .agent import (Agent, AgentError, BoardAccess, BoardError, Interrupted, Line, catch_stop_signals, get_request, held,
                    output_states, output_states_script, parse_output_states, set_outputs, shell_quote)
from .cases import FLASH, IIO, PWM, value_file

# How long the first answer may take, and one after a power-on.
ANSWER_TIMEOUT = 10
COMMAND_TIMEOUT = 120
BOOT_TIMEOUT = 180
PREFIX = "/usr/local"
PROGRAMS = ("bin/ctxbench", "www/cgi-bin/uart", "www/cgi-bin/adc", "www/cgi-bin/dutyprobe", "www/cgi-bin/state")


class LineGone(BoardError):
    """The agent's line closed or broke."""


class Refused(BoardError):
    """What a run, --restore or --discard will not do to the board: nothing
    on it changed (status 2)."""


class CertificateRefused(Refused):
    """The board's web address offered a certificate that the board file
    does not name: as a mistake in the file, status 2."""


# Where the password comes from when the board file names no password_file.
PASSWORD_VARIABLE = "BOARD_PASSWORD"
# The saved copy's flash folder is unpacked here, beside the files it puts
# back: on the same flash, so that each goes into place by a rename.
STAGING = ".put-back"
# Ends a run's script's standard error with what the run leaves on the board.
LEFT_MARK = b"\0@@left\n"
COPY_FORMAT = 2
# Changes at each boot: a board booted since a run left it has its outputs
# unexported by the boot, not by a user.
BOOT_ID = "/proc/sys/kernel/random/boot_id"


# A program's address that the password covers, asked for to learn
# whether the board takes the board file's password: it only reads.
PASSWORD_PROBE = "/cgi-bin/state"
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
    scheme: str = "http"
    certificate_sha256: str = None  # 64 lower-case hex digits
    ca_file: str = None             # a path
    user: str = None
    password: str = dataclasses.field(default=None, repr=False)

    @property
    def address(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.scheme}://{host}:{self.port}/"

    @property
    def authorization(self):
        """The Authorization header's value, None for a board that asks no password."""
        if self.user is None:
            return None
        return "Basic " + base64.b64encode(f"{self.user}:{self.password}".encode()).decode()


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
    """(scheme, host, port) of the board's web address."""
    if not isinstance(address, str):
        _fail(path, 'address missing: the board\'s web address, such as address = "https://192.168.1.50/"')
    try:
        url = urllib.parse.urlsplit(address)
        port = url.port
        host = url.hostname
    except ValueError as e:
        _fail(path, f"address {address!r} is not http[s]://HOST[:PORT]/: {e}")
    if url.scheme not in ("http", "https") or not host or url.path not in ("", "/") or url.query or url.fragment:
        _fail(path, f"address {address!r} is not http[s]://HOST[:PORT]/")
    if url.username is not None or url.password is not None:
        # A password does not belong in this file, which is copied and shown.
        _fail(path, f"address holds a user name or password ({url.username}@...): give http://HOST[:PORT]/, "
                    f'the user as user = "NAME" and the password in ${PASSWORD_VARIABLE} or a password_file')
    if port == 0:
        _fail(path, f"address {address!r} has port 0: give a port from 1 to 65535, or none for the default")
    return url.scheme, host, port or (443 if url.scheme == "https" else 80)


def _certificate(path, data, scheme):
    """(certificate_sha256, ca_file) of the board file: how an https board's
    certificate is known, by its fingerprint or by a CA, or both."""
    fingerprint, ca_file = data.get("certificate_sha256"), data.get("ca_file")
    if scheme == "http":
        if fingerprint is not None or ca_file is not None:
            _fail(path, "certificate_sha256 and ca_file are for an https:// address")
        return None, None
    if fingerprint is None and ca_file is None:
        _fail(path, "an https:// address needs the board's certificate: certificate_sha256 = \"...\" (the SHA-256 "
                    "fingerprint that board-certificate printed on the board), or ca_file = \"FILE\"")
    if fingerprint is not None:
        digits = re.sub(r"[\s:]", "", fingerprint).lower() if isinstance(fingerprint, str) else ""
        if not re.fullmatch(r"[0-9a-f]{64}", digits):
            _fail(path, "certificate_sha256 must be 64 hex digits, in pairs split by colons or not")
        fingerprint = digits
    if ca_file is not None:
        if not isinstance(ca_file, str) or not ca_file:
            _fail(path, "ca_file must name a file of PEM certificates")
        ca_file = os.path.join(os.path.dirname(os.path.abspath(path)), ca_file)
        try:
            ssl.create_default_context(cafile=ca_file)
        except (OSError, ssl.SSLError) as e:
            _fail(path, f"ca_file {ca_file} cannot be read as PEM certificates: {e.strerror or e}")
    return fingerprint, ca_file


def _credentials(path, data):
    """(user, password) of the board file's user, or (None, None). The
    password never comes from the board file itself."""
    user, named = data.get("user"), data.get("password_file")
    if user is None:
        if named is not None:
            _fail(path, 'password_file without user: name the user the board asks for, such as user = "admin"')
        return None, None
    if not isinstance(user, str) or not user or ":" in user or not user.isprintable():
        _fail(path, 'user must be a user name without ":", such as user = "admin"')
    if named is None:
        password = os.environ.get(PASSWORD_VARIABLE, "")
        if not password:
            _fail(path, f"user {user!r} has no password: set ${PASSWORD_VARIABLE}, or name a file that holds "
                        'it, such as password_file = "board.pw"')
        return user, password
    if not isinstance(named, str) or not named:
        _fail(path, 'password_file must be a path, such as password_file = "board.pw"')
    where = os.path.join(os.path.dirname(os.path.abspath(path)), os.path.expanduser(named))
    try:
        with open(where, "rb") as f:
            password = f.read().decode().split("\n")[0].removesuffix("\r")
    except OSError as e:
        _fail(path, f"password_file {named}: {e.strerror}")
    except UnicodeDecodeError:
        _fail(path, f"password_file {named} is not UTF-8 text")
    if not password:
        _fail(path, f"password_file {named}: its first line is empty, where user {user!r}'s password belongs")
    return user, password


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
    known = {"address", "certificate_sha256", "ca_file", "user", "password_file", "agent", "power", "board"}
    for key in data:
        if key not in known:
            _fail(path, f"unknown key {key!r} (known: {', '.join(sorted(known))})")

    scheme, host, port = _address(path, data.get("address"))
    fingerprint, ca_file = _certificate(path, data, scheme)
    user, password = _credentials(path, data)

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
        _fail(path, "[board] missing: give adc_tolerance, and the pwm_chips and adc_channels to test (none when left out)")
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
                     pwm_chips=chips, adc_channels=channels, adc_tolerance=tolerance, wiring=wiring,
                     scheme=scheme, certificate_sha256=fingerprint, ca_file=ca_file,
                     user=user, password=password)


def colons(digits):
    """A fingerprint as openssl and the browsers show it: AB:CD:..."""
    return ":".join(digits[i:i + 2] for i in range(0, len(digits), 2)).upper()


def web_connection(file, timeout):
    """A connection to the board's web address; over https, only once the
    certificate it offers is the one FILE names (certificate_sha256) or one
    its ca_file vouches for, for the address's host. CertificateRefused
    otherwise, with the fingerprint offered, for the user to check and pin."""
    raw = socket.create_connection((file.host, file.port), timeout=timeout)
    if file.scheme == "http":
        return raw
    try:
        if file.ca_file:
            try:
                return ssl.create_default_context(cafile=file.ca_file).wrap_socket(raw, server_hostname=file.host)
            except ssl.SSLCertVerificationError as e:
                vouched = f"ca_file {file.ca_file} does not vouch for it ({e.verify_message})"
                if not file.certificate_sha256:
                    offered = _offered(file, timeout)
                    raise CertificateRefused(f"the board's web address {file.address} offered a certificate "
                                             f"with SHA-256 fingerprint {colons(offered)}; {vouched}: check "
                                             "the fingerprint on the board (board-certificate prints it), "
                                             f'then pin it with certificate_sha256 = "{colons(offered)}"') from e
                raw.close()
                raw = socket.create_connection((file.host, file.port), timeout=timeout)
        # Checked here by its fingerprint, whatever its names and dates.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = context.wrap_socket(raw, server_hostname=file.host)
    except BaseException:
        raw.close()
        raise
    offered = hashlib.sha256(conn.getpeercert(binary_form=True)).hexdigest()
    if offered != file.certificate_sha256:
        conn.close()
        raise CertificateRefused(f"the board's web address {file.address} offered a certificate with SHA-256 "
                                 f"fingerprint {colons(offered)}, not the certificate_sha256 of the board file"
                                 + (" nor one its ca_file vouches for" if file.ca_file else "")
                                 + ": if the board's own board-certificate printed that one, pin it with "
                                 f'certificate_sha256 = "{colons(offered)}"')
    return conn


def _offered(file, timeout):
    """The fingerprint of the certificate the board offers, unchecked."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((file.host, file.port), timeout=timeout) as raw:
        with context.wrap_socket(raw, server_hostname=file.host) as conn:
            return hashlib.sha256(conn.getpeercert(binary_form=True)).hexdigest()


def web_get(file, target, timeout=60):
    """The whole HTTP response to GET TARGET from the board's web address."""
    with web_connection(file, timeout) as s:
        s.sendall(get_request(target, file.host, file.authorization))
        chunks = []
        while data := s.recv(65536):
            chunks.append(data)
    return b"".join(chunks)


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


def lock_path(board_file):
    return board_file + ".lock"


def take_lock(board_file):
    """The lock beside BOARD_FILE, held by this process through the open
    file it returns (it goes with the process, however that ends): one
    run, --restore or --discard at a time. Refused naming the holder."""
    path = lock_path(board_file)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as e:
        raise BoardError(f"cannot open the board file's lock {path}: {e.strerror}") from e
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.pread(fd, 1024, 0).decode(errors="replace").strip() or "unknown"
        os.close(fd)
        raise Refused(f"the board file {board_file} is in use by process {holder}: one run, --restore or "
                      "--discard at a time; wait until it ends") from None
    try:
        with open("/proc/self/cmdline", "rb") as f:
            command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        command = " ".join(sys.argv)
    os.ftruncate(fd, 0)
    os.pwrite(fd, f"{os.getpid()} ({command})\n".encode(), 0)
    return fd


def _seal(record):
    """The checksum over the whole copy but its own field."""
    body = {k: v for k, v in record.items() if k != "sha256"}
    return hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()


def write_copy(path, record):
    """RECORD, sealed, to PATH: whole or not at all, synced."""
    record["sha256"] = _seal(record)
    temporary = path + ".tmp"
    with held():
        try:
            with open(temporary, "w") as f:
                json.dump(record, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, path)
        except OSError as e:
            _remove(temporary)
            raise BoardError(f"cannot write the board's saved copy {path}: {e.strerror}") from e


def tar_contents(data):
    """({name: sha256} of the regular files in the tar DATA, every member's
    name but the top folder's, {name: member} of those)."""
    files, members = {}, {}
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for m in tar.getmembers():
            name = os.path.normpath(m.name)
            if name == ".":
                continue
            members[name] = m
            if m.isfile():
                files[name] = hashlib.sha256(tar.extractfile(m).read()).hexdigest()
    return files, members


def _outputs_from(record_outputs):
    return {int(c): s and tuple(s) for c, s in record_outputs.items()}


def read_copy(path, board_file):
    """(the record, the copy to put back) of the saved copy at PATH, checked
    whole and file by file before anything on the board changes: Refused
    when damaged."""
    def damaged(why):
        raise Refused(f"the saved copy {path} is damaged ({why}): nothing on the board changed; put the board "
                      f"back by hand, then drop the copy with scripts/test --board {board_file} --discard")
    try:
        with open(path, "rb") as f:
            record = json.loads(f.read())
    except OSError as e:
        raise BoardError(f"cannot read the saved copy {path}: {e.strerror}") from e
    except ValueError as e:
        damaged(f"not JSON: {e}")
    if not isinstance(record, dict) or record.get("format") != COPY_FORMAT:
        damaged("not a copy with checksums, as runs now make")
    if record.get("sha256") != _seal(record):
        damaged("its checksum does not match")
    try:
        flash = base64.b64decode(record["flash"], validate=True)
        files, members = tar_contents(flash)
        copy = {"flash": flash, "files": record["files"], "members": sorted(members),
                "folders": {n for n, m in members.items() if m.isdir()},
                "outputs": _outputs_from(record["outputs"]), "when": record["saved"]}
        left = record["left"]
        left["files"], left["outputs"], left["when"]
    except (ValueError, KeyError, TypeError, AttributeError, tarfile.TarError) as e:
        damaged(f"{type(e).__name__}: {e}")
    differ = sorted(n for n in set(files) | set(copy["files"]) if files.get(n) != copy["files"].get(n))
    if differ:
        damaged(f"{', '.join(differ)} not as their checksums say")
    return record, copy


def snapshot_script(chips):
    """Prints the flash folder's files' sha256, the outputs of CHIPS and
    the boot's id, as parse_snapshot takes them."""
    return (f"(cd {FLASH} 2>/dev/null && find . -path ./{STAGING} -prune -o -type f -exec sha256sum {{}} +);"
            f" echo @@outputs; {output_states_script(chips) or ':'}; echo @@boot; cat {BOOT_ID} 2>/dev/null || :")


def parse_snapshot(text, chips):
    """({file: sha256}, {chip: state}, boot id); None when TEXT is no snapshot."""
    flash, sep, rows = text.partition("@@outputs\n")
    if not sep:
        return None
    rows, _, boot = rows.partition("@@boot\n")
    files = {}
    for row in flash.splitlines():
        digest, sep, name = row.partition("  ")
        if sep:
            files[os.path.normpath(name)] = digest
    try:
        return files, parse_output_states(chips, rows.splitlines()), boot.strip()
    except ValueError:
        return None


def _jsonable(outputs):
    return {str(c): state and list(state) for c, state in outputs.items()}


def changed_since(now, record, copy):
    """What differs on the board, NOW ((files, outputs) as snapshot gives
    them), from what the run that saved RECORD last left there, or from
    the copy COPY itself where that run was putting it back: one phrase
    each, none when nobody changed the board since."""
    left = record["left"]
    under_way = left.get("putting_back", False)
    files, outputs, boot = now
    booted = bool(boot and left.get("boot") and boot != left["boot"])
    left_files, left_outputs = left["files"], _outputs_from(left["outputs"])
    said = []
    names = set(files) | set(left_files) | (set(copy["files"]) if under_way else set())
    for name in sorted(names):
        allowed = {left_files.get(name)} | ({copy["files"].get(name)} if under_way else set())
        if files.get(name) not in allowed:
            said.append(f"{name} " + ("new" if name not in left_files else "removed" if name not in files
                                      else "changed"))
    for chip, state in outputs.items():
        allowed = ([left_outputs.get(chip)] + ([copy["outputs"].get(chip)] if under_way else [])
                   + ([None] if booted else []))
        if state not in allowed:
            said.append(f"pwmchip{chip}'s output")
    return said


# What tells one board from another besides its address, which may change:
# its network interfaces' hardware addresses (those of a device, and not
# made up at each boot), and its flash chip's name and size.
IDENTITY_SCRIPT = ("for i in /sys/class/net/*; do [ -e \"$i/device\" ] && [ -e \"$i/address\" ] &&"
                   " [ \"$(cat \"$i/addr_assign_type\" 2>/dev/null)\" != 1 ] &&"
                   " echo \"${i##*/} $(cat \"$i/address\")\"; done; echo @@flash; cat /sys/class/mtd/mtd0/name /sys/class/mtd/mtd0/size 2>/dev/null; true")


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

    With SAVE, as for a run of the tests: the lock beside the board file
    is taken first (take_lock); a copy that a run cut short left
    (saved_copy_path) is put back, if it is this board's, whole, and the
    board is as that run left it; then the flash folder and the outputs of
    the file's chips are saved to that file on the host before anything on
    the board changes, what the run leaves there is noted in it as the run
    goes, and close() puts them back and removes the file. Without, the
    board is only looked at."""

    def __init__(self, file, stage_dir=None, clock=time.monotonic, save=False):
        self._start(file, clock, lock=save)
        try:
            self.reachable()
            self.connect()
            self.check_paths()
            if save and os.path.exists(self.saved_path):
                self.left_copy = self.put_back_left_copy()
            if stage_dir:
                self.check_package(stage_dir)
            if save:
                self.save()
        except BaseException as e:
            if self.saved is not None:
                # Nothing on the board changed yet.
                self.saved = None
                _remove(self.saved_path)
            elif isinstance(e, Interrupted) and self.done:
                e.said = (f"while the copy a run cut short had left was put back: {', '.join(self.done)} put "
                          f"back, the rest not; the copy stays in {self.saved_path}")
            self.let_go()
            raise

    def _start(self, file, clock, lock):
        self.file = file
        self.host, self.port = file.host, file.port
        self.clock = clock
        self.line = self.agent = None
        self.lock = None
        self.saved = None            # the copy to put back ({"flash", "files", "members", "outputs", "when"})
        self.record = None           # the saved copy's record, as written to saved_path
        self.tracking = False        # noting in the record what the run leaves on the board
        self.saved_path = saved_copy_path(file.path)
        self.left_copy = None        # the saved time of a copy put back first
        self.done = []               # what a put-back has put back so far
        self.closed = False
        if lock:
            self.lock = take_lock(file.path)

    @classmethod
    def for_restore(cls, file, clock=time.monotonic):
        """The board reached only through its agent, to put back a copy
        left by a run cut short (whatever its web server does), the board
        file's lock held."""
        self = cls.__new__(cls)
        self._start(file, clock, lock=True)
        try:
            self.connect()
            # Not the board file's chips: the copy's are checked against it.
            self.check_paths(programs=False, hardware=False)
        except BaseException:
            self.let_go()
            raise
        return self

    def let_go(self):
        """Closes the agent's line and lets the board file's lock go."""
        if self.line is not None:
            self.line.close()
            self.line = self.agent = None
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None

    def identity(self):
        """What tells this board from another (IDENTITY_SCRIPT), as one line."""
        net, _, flash = self.check(IDENTITY_SCRIPT).decode(errors="replace").partition("@@flash\n")
        said = ", ".join(sorted(row for row in net.splitlines() if row))
        flash = flash.splitlines()
        if len(flash) == 2:
            said += ("; " if said else "") + f"flash {flash[0]!r} of {flash[1]} bytes"
        return said

    def snapshot(self, chips):
        """({file: sha256} of the flash folder, {chip: state} of CHIPS, the boot's id) now."""
        found = parse_snapshot(self.check(snapshot_script(chips)).decode(errors="replace"), chips)
        if found is None:
            raise BoardError("the board's flash folder and outputs could not be read")
        return found

    def save(self):
        """The flash folder (dot files too) and the outputs' states, written
        to saved_path and synced before anything on the board changes."""
        # A put-back cut short by a power cut leaves its unpacked files, the
        # run's own, beside the settings files.
        self.check(f"rm -rf {FLASH}/{STAGING}")
        size = int(self.check(f"tar -cf - -C {FLASH} . | wc -c").split()[0])
        speed = line_speed(self.file.agent)
        # The copy comes back in one answer, in base64.
        if speed and size * 4 / 3 / speed > COMMAND_TIMEOUT:
            raise BoardError(f"the flash folder {FLASH} holds {size} bytes (as a tar), which take about "
                             f"{size * 4 / 3 / speed:.0f} s over {self.line.name}, more than the "
                             f"{COMMAND_TIMEOUT} s a command may take: make room there, or reach the agent "
                             "over a faster line (a socket or ssh)")
        board = self.identity()
        boot = self.check(f"cat {BOOT_ID} 2>/dev/null; true").decode().strip()
        outputs_found = output_states(self, self.file.pwm_chips)
        flash = self.check(f"tar -cf - -C {FLASH} .")
        files, members = tar_contents(flash)
        when = time.strftime("%Y-%m-%d %H:%M:%S")
        record = {"format": COPY_FORMAT, "address": self.file.address, "board": board, "saved": when,
                  "flash": base64.b64encode(flash).decode(), "files": files,
                  "outputs": _jsonable(outputs_found),
                  # What the run last left on the board: a put-back after
                  # the run was cut short finds it so, or someone else
                  # changed the board since.
                  "left": {"files": files, "outputs": _jsonable(outputs_found), "boot": boot, "when": when}}
        write_copy(self.saved_path, record)
        self.record = record
        self.saved = {"flash": flash, "files": files, "members": sorted(members),
                      "folders": {n for n, m in members.items() if m.isdir()}, "outputs": outputs_found,
                      "when": when}
        self.tracking = True

    def note_left(self, found):
        """FOUND ((files, outputs), as a script of the run left them) noted
        in the saved copy when it differs from what was noted last."""
        left = {"files": found[0], "outputs": _jsonable(found[1]), "boot": found[2]}
        if {k: self.record["left"][k] for k in left} != left:
            self.record["left"] = dict(left, when=time.strftime("%Y-%m-%d %H:%M:%S"))
            write_copy(self.saved_path, self.record)

    def put_back_left_copy(self, overwrite=False):
        """Puts back the copy at saved_path and removes it; its time.
        Refused, before anything on the board changes, when the copy is
        damaged, is another board's, names a chip the board file or the
        board lacks, or (unless OVERWRITE) the board differs from what the
        run that saved it last left there."""
        record, copy = read_copy(self.saved_path, self.file.path)
        self.check_same_board(record)
        self.check_copy_chips(copy)
        now = self.snapshot(list(copy["outputs"]))
        if not overwrite and now[:2] != (copy["files"], copy["outputs"]):
            changed = changed_since(now, record, copy)
            if changed:
                raise Refused(f"the board changed since the run cut short left it at {record['left']['when']}: "
                              f"{', '.join(changed)}; nothing put back: the copy saved at {copy['when']} stays in "
                              f"{self.saved_path}: scripts/test --board {self.file.path} --restore --overwrite puts "
                              "it back over those changes, scripts/test --board "
                              f"{self.file.path} --discard drops it")
        self.put_back(copy, record)
        _remove(self.saved_path)
        return copy["when"]

    def check_same_board(self, record):
        now = self.identity()
        theirs = record.get("board", "")
        same = theirs == now if theirs or now else record.get("address") == self.file.address
        if not same:
            raise Refused(f"the saved copy {self.saved_path} is another board's: {record.get('address')} "
                          f"({theirs or 'no hardware address'}), saved at {record.get('saved')}; this board is "
                          f"{self.file.address} ({now or 'no hardware address'}): nothing put back, the copy stays; "
                          f"put it back on its own board, or drop it with scripts/test --board {self.file.path} "
                          "--discard")

    def check_copy_chips(self, copy):
        drop = f"or drop the copy with scripts/test --board {self.file.path} --discard"
        for chip in copy["outputs"]:
            if chip not in self.file.pwm_chips:
                raise Refused(f"the saved copy {self.saved_path} holds the output of PWM chip {chip}, which the "
                              f"board file no longer lists: nothing put back, the copy stays; list it in "
                              f"pwm_chips again to put the copy back, {drop}")
        script = "; ".join(f"[ -d {PWM}/pwmchip{c} ] || echo {c}" for c in copy["outputs"])
        missing = self.check(script + "; true").split() if script else []
        if missing:
            chip = int(missing[0])
            raise Refused(f"the saved copy {self.saved_path} holds the output of PWM chip {chip}, which the "
                          f"board no longer has ({PWM}/pwmchip{chip} missing): nothing put back, the copy stays; "
                          f"put the board back by hand, {drop}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def reachable(self):
        """The web address answers, and takes the board file's password
        for the programs (or asks none)."""
        try:
            raw = web_get(self.file, "/", timeout=ANSWER_TIMEOUT)
            if raw.startswith(b"HTTP/1."):
                raw = self.http(PASSWORD_PROBE, timeout=ANSWER_TIMEOUT)
        except OSError as e:
            reason = e.strerror or str(e) or type(e).__name__
            raise BoardError(f"the board's web address {self.file.address} does not answer: {reason}") from e
        if not raw.startswith(b"HTTP/1."):
            raise BoardError(f"the board's web address {self.file.address} answers with no HTTP: {raw[:40]!r}")
        if raw.split(b"\r\n", 1)[0].split(b" ")[1:2] == [b"401"]:
            if self.file.user is None:
                raise Refused(f"the board's web server asks a password for {PASSWORD_PROBE} (401): name its user "
                              f'in the board file (user = "admin") and give the password in ${PASSWORD_VARIABLE} '
                              "or a password_file")
            raise Refused(f"the board's web server refuses user {self.file.user!r} with the password given "
                          f"(401 for {PASSWORD_PROBE}): mend ${PASSWORD_VARIABLE} or the password_file")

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

    def check_paths(self, programs=True, hardware=True):
        """Every production path the tests use, with HARDWARE every chip and
        channel the board file names, and, with PROGRAMS, the installed
        programs."""
        needs = [
            (f"grep -q ' {FLASH} ' /proc/mounts", f"{FLASH} is not mounted: mount the flash there"),
            (f"[ -d {shell_quote(IIO)} ]", f"{IIO} missing: no ADC driver bound"),
            (f"[ -d {PWM} ]", f"{PWM} missing: the kernel has no PWM sysfs"),
        ]
        needs += [(f"[ -e {shell_quote(value_file(c))} ]",
                   f"the board file names ADC channel {c}, but {value_file(c)} does not exist")
                  for c in self.file.adc_channels if hardware]
        needs += [(f"[ -d {PWM}/pwmchip{c} ]",
                   f"the board file names PWM chip {c}, but {PWM}/pwmchip{c} does not exist")
                  for c in self.file.pwm_chips if hardware]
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
        """Runs SCRIPT; while the run is saved, what it leaves on the board
        is noted in the copy, by a trap that outlives any exit of SCRIPT
        (on the same first line, which keeps the shell's line numbers)."""
        if self.agent is None:
            raise LineGone("the agent's line is closed")
        tracking = self.tracking
        if tracking:
            chips = list(self.saved["outputs"])
            prefix = (f"__left() {{ printf '\\000@@left\\n'; {snapshot_script(chips)}; }}; "
                      "trap '__left >&2' EXIT; ")
            script = prefix.encode() + (script.encode() if isinstance(script, str) else script)
        try:
            r = self.agent.sh(script, timeout, self.clock)
        except AgentError as e:
            raise LineGone(str(e)) from e
        at = r.stderr.rfind(LEFT_MARK) if tracking else -1
        if at >= 0:
            found = parse_snapshot(r.stderr[at + len(LEFT_MARK):].decode(errors="replace"), chips)
            r.stderr = r.stderr[:at]
            if found is not None and self.tracking:
                self.note_left(found)
        return r

    def http(self, target, timeout=60):
        return web_get(self.file, target, timeout)

    def web_socket(self, timeout):
        return web_connection(self.file, timeout)

    def get_request(self, target):
        return get_request(target, self.host, self.file.authorization)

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

    def restore_flash(self, copy):
        """The flash folder as COPY's tar holds it, and nothing else, dot
        files included; each file whole at any moment, as it was or as
        saved: the tar is unpacked beside the files on the same flash and
        checked, each file then goes into place by a rename, and only then
        goes what the copy does not hold. A failure before the renames
        leaves the folder as it was."""
        blob = base64.b64encode(copy["flash"]).decode()
        stage = f"{FLASH}/{STAGING}"
        self.check("rm -f /tmp/flash-restore.b64")
        for i in range(0, len(blob), 32768):
            self.check(f"echo {blob[i:i + 32768]} >> /tmp/flash-restore.b64")
        r = self.sh(f"rm -rf {stage} && mkdir {stage} && base64 -d /tmp/flash-restore.b64 | tar -xf - -C {stage}"
                    f" && rm /tmp/flash-restore.b64 && cd {stage} && find . -type f -exec sha256sum {{}} + &&"
                    f" echo @@found && cd {FLASH} && find . -path ./{STAGING} -prune -o ! -name . -print")
        staged, _, found = r.stdout.decode(errors="replace").partition("@@found\n")
        staged = parse_snapshot(staged + "@@outputs\n", [])
        if r.status or staged is None or staged[0] != copy["files"]:
            self.sh(f"rm -rf {stage}")
            why = r.stderr.decode(errors="replace").strip() or "its files' sha256 differ from the copy's"
            raise BoardError(f"the copy could not be unpacked on the flash, which is left as it was: {why}")
        keep = set(copy["members"])
        script = ["set -e", "sync", f"cd {FLASH}"]
        for name in copy["members"]:
            q = shell_quote(name)
            if name not in copy["folders"]:
                # mv would put a file into a folder that stands in its place.
                script.append(f"if [ -d {q} ] && [ ! -L {q} ]; then rm -rf {q}; fi; mv -f {STAGING}/{q} {q}")
            else:
                script.append(f"mkdir -p {q}")
        script.append("sync")
        self.under_way()
        extra = sorted((os.path.normpath(n) for n in found.splitlines() if n),
                       key=lambda n: -n.count("/"))
        script += [f"rm -rf {shell_quote(n)}" for n in extra if n not in keep]
        script += [f"rm -rf {STAGING}", "sync"]
        self.check("\n".join(script))

    def under_way(self):
        """Notes in the saved copy, before the put-back changes anything on
        the board, that it is under way: one cut short leaves each file and
        output as it was or as saved, and the next one takes both."""
        record = self.putting_back
        if not record["left"].get("putting_back"):
            record["left"]["putting_back"] = True
            write_copy(self.saved_path, record)

    def put_back(self, copy, record):
        """The flash folder and the outputs as COPY holds them, each tried
        whatever became of the other, and the run's leftovers in /tmp
        removed; a stop signal waits for the end of the step under way
        (self.done says which are done). RECORD, the saved copy's, notes
        that the put-back is under way before it changes anything. Raises
        BoardError naming what failed; LineGone when the line went and
        could not be opened again."""
        failed = []
        self.done = []
        self.putting_back = record

        def outputs():
            self.under_way()
            set_outputs(self, copy["outputs"])
        steps = [("the flash folder", lambda: self.restore_flash(copy)),
                 ("the PWM outputs", outputs),
                 ("the run's files in /tmp", lambda: self.check(f"rm -rf {' '.join(LEFTOVERS)}"))]
        for what, step in steps:
            for attempt in (1, 2):
                try:
                    with held():
                        if self.line is None:
                            self.reopen()
                        step()
                        self.done.append(what)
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
            self.tracking = False
            try:
                self.put_back(self.saved, self.record)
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
            self.let_go()

    def flash_listing(self):
        """The names in the saved flash folder, for a report."""
        with tarfile.open(fileobj=io.BytesIO(self.saved["flash"])) as tar:
            return sorted(os.path.normpath(m.name) for m in tar.getmembers() if m.name not in (".", "./"))


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(prog="python3 -m harness.remote",
                                     description="Checks a board file and the board it names, as "
                                     "scripts/test --board does before any test; one line on what is wrong "
                                     "(status 2 for the file or what is refused, 1 for the board).")
    parser.add_argument("board_file")
    parser.add_argument("--stage", metavar="DIR", help="an installed package whose programs the board must hold")
    parser.add_argument("--file-only", action="store_true", help="only the board file, not the board")
    parser.add_argument("--restore", action="store_true",
                        help="put back the copy of the flash folder and PWM outputs that a run cut short left "
                        "beside the board file, through the agent alone")
    parser.add_argument("--overwrite", action="store_true",
                        help="with --restore: put the copy back even over changes made since the run was cut short")
    parser.add_argument("--discard", action="store_true", help="drop that copy, leaving the board as it is")
    args = parser.parse_args(argv)
    try:
        file = load(args.board_file)
    except BoardError as e:
        print(f"board: {e}", file=sys.stderr)
        return 2
    if args.file_only:
        return 0
    if args.restore or args.discard:
        return restore_or_discard(file, args.discard, args.overwrite)
    try:
        with RemoteBoard(file, stage_dir=args.stage) as b:
            print(f"board: {b.file.address} and its agent on {b.line.name} answer; paths, "
                  f"{len(b.file.adc_channels)} ADC channels and {len(b.file.pwm_chips)} PWM chips there"
                  + ("; the programs are this build's" if args.stage else ""))
    except BoardError as e:
        print(f"board: {e}", file=sys.stderr)
        return 2 if isinstance(e, Refused) else 1
    return 0


def _say(line, stream=None):
    """LINE on STREAM (stdout), or nowhere once the terminal is gone (SIGHUP)."""
    try:
        print(line, file=stream or sys.stdout, flush=True)
    except OSError:
        pass


def restore_or_discard(file, discard, overwrite):
    """--restore or --discard: one line, and the status; a stop signal lets
    the step under way end, then ends it with 128 + the signal."""
    path = saved_copy_path(file.path)
    catch_stop_signals()
    b = None
    try:
        if not os.path.exists(path):
            _say(f"board: no copy left by a run cut short ({path}): nothing to " + ("drop" if discard else "put back"))
            return 0
        if discard:
            lock = take_lock(file.path)
            try:
                with held():
                    _remove(path)
            finally:
                os.close(lock)
            _say(f"board: {path} dropped; the board is left as it is")
            return 0
        b = RemoteBoard.for_restore(file)
        try:
            when = b.put_back_left_copy(overwrite=overwrite)
        finally:
            b.let_go()
        _say(f"board: the flash folder and the PWM outputs put back as saved at {when}; {path} removed")
        return 0
    except Interrupted as e:
        done = b.done if b else []
        if len(done) == 3:
            _remove(path)
        if os.path.exists(path):
            said = (f"{', '.join(done)} put back, the rest not; " if done else "nothing put back; ") + \
                   f"the copy stays in {path}"
        else:
            said = f"{path} removed" if not discard else f"{path} dropped"
        _say(f"board: stopped by {e}: {said}", sys.stderr)
        return 128 + e.signum
    except BoardError as e:
        stays = "" if isinstance(e, Refused) or discard else f"; the copy stays in {path}"
        _say(f"board: {e}{stays}", sys.stderr)
        return 2 if isinstance(e, Refused) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
