"""The host's side of board-agent (emuboard/rootfs/sbin/board-agent), on
whatever line reaches it: a serial device, a stream socket or a command's
standard input and output. Both boards, the emulated one (emuboard.py) and a
board of one's own (remote.py), speak to it through this module.

    agent = Agent(Line.connect_socket("/run/agent.sock"))
    r = agent.sh("cat /proc/loadavg")     # Result: status, stdout, stderr

Each request is one line "ID SCRIPT" with SCRIPT in base64; the answer is
one line "@@,ID,STATUS,STDOUT,STDERR", the outputs in base64. Anything else
on the line (a console's chatter, answers to requests given up on) is
skipped. Standard library only.
"""

import base64
import contextlib
import io
import os
import secrets
import select
import signal
import socket
import subprocess
import tarfile
import termios
import threading

from .cases import FLASH, PWM, Result

CGI_DIR = "/usr/local/www/cgi-bin"
# What a user sends to stop a run: Ctrl-C, kill, a terminal closed.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class BoardError(Exception):
    """What is wrong with a board, the emulated one or one's own, or with
    its board file: one line a board maker can act on."""


class AgentError(Exception):
    pass


class Interrupted(KeyboardInterrupt):
    """A stop signal, raised where the run was (a KeyboardInterrupt, so that
    unittest lets it through instead of counting it as one test's error)."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class _Stops:
    holding = 0        # held() sections open
    pending = None     # a signal that came during one
    noted = None       # the first signal, once stops only are noted
    noting = False
    note = None        # called with each signal noted


def on_stop_signal(signum, frame):
    """The handler of STOP_SIGNALS (catch_stop_signals): Interrupted, or,
    inside held(), Interrupted at its end; once note_stop_signals() is
    called, only noted."""
    if _Stops.noting:
        _Stops.noted = _Stops.noted or signum
        if _Stops.note:
            _Stops.note(signum)
        return
    if _Stops.holding:
        _Stops.pending = _Stops.pending or signum
        return
    raise Interrupted(signum)


def catch_stop_signals():
    for signum in STOP_SIGNALS:
        signal.signal(signum, on_stop_signal)


def note_stop_signals(note=None):
    """From now on a stop signal stops nothing (the board is being put
    back): NOTE(signum) is called and stop_signal() tells the first."""
    _Stops.noting, _Stops.note = True, note


def stop_signal():
    """The first stop signal that came while only noted, or None."""
    return _Stops.noted


@contextlib.contextmanager
def held():
    """A stop signal that comes inside waits for the end of it."""
    _Stops.holding += 1
    try:
        yield
    finally:
        _Stops.holding -= 1
        if not _Stops.holding and _Stops.pending and not _Stops.noting:
            signum, _Stops.pending = _Stops.pending, None
            raise Interrupted(signum)


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


class Line:
    """A byte stream both ways, over file descriptors: READ_FD and WRITE_FD
    (the same one for a socket or a tty); CLOSE ends it."""

    def __init__(self, read_fd, write_fd, close, name):
        self.read_fd, self.write_fd, self._close, self.name = read_fd, write_fd, close, name
        self.last_words = lambda: None

    @classmethod
    def over_socket(cls, sock, name="socket"):
        """A connected socket, which the caller keeps and closes."""
        return cls(sock.fileno(), sock.fileno(), lambda: None, name)

    @classmethod
    def connect_socket(cls, address, timeout=10):
        """A UNIX socket (a path) or TCP (host, port)."""
        if isinstance(address, str):
            sock = socket.socket(socket.AF_UNIX)
            name = address
        else:
            sock = socket.socket(socket.AF_INET6 if ":" in address[0] else socket.AF_INET)
            name = f"{address[0]}:{address[1]}"
        sock.settimeout(timeout)
        try:
            sock.connect(address)
        except OSError as e:
            sock.close()
            raise AgentError(f"cannot connect to the agent's socket {name}: {e.strerror or e}") from e
        sock.settimeout(None)
        return cls(sock.fileno(), sock.fileno(), sock.close, name)

    @classmethod
    def open_serial(cls, device, speed):
        """DEVICE in raw mode at SPEED baud, 8N1, no flow control."""
        rate = getattr(termios, f"B{speed}", None)
        if rate is None:
            raise AgentError(f"serial speed {speed} is not one this host's termios offers")
        try:
            fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        except OSError as e:
            raise AgentError(f"cannot open the agent's serial device {device}: {e.strerror}") from e
        try:
            attrs = termios.tcgetattr(fd)
        except termios.error as e:
            os.close(fd)
            raise AgentError(f"{device} is not a serial device: {e.args[-1]}") from e
        iflag, oflag, cflag, lflag, _, _, cc = attrs
        iflag = 0
        oflag = 0
        lflag = 0
        cflag = (cflag & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB | getattr(termios, "CRTSCTS", 0))
                 ) | termios.CS8 | termios.CREAD | termios.CLOCAL
        cc[termios.VMIN], cc[termios.VTIME] = 1, 0
        termios.tcsetattr(fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, rate, rate, cc])
        termios.tcflush(fd, termios.TCIOFLUSH)
        return cls(fd, fd, lambda: os.close(fd), f"{device} at {speed} baud")

    @classmethod
    def start_command(cls, argv):
        """ARGV's standard input and output (ssh root@board /sbin/board-agent).
        Its standard error is read and kept, not shown: ssh says there why it
        gave up, in many lines (a changed host key), and the agent's stty
        complains of a line that is no terminal; last_words() gives its last
        line, for the one line a failure is told in. In a session of its
        own: a Ctrl-C or a closed terminal reaches the run, which still
        needs the line to put the board back, and not the line."""
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True)
        except OSError as e:
            raise AgentError(f"cannot start the agent's command {argv[0]}: {e.strerror}") from e
        said = []

        def listen():
            with proc.stderr:
                for text in proc.stderr:
                    text = text.decode(errors="replace").strip()
                    if text:
                        said[:] = [text]

        listener = threading.Thread(target=listen, name="agent-command-stderr", daemon=True)
        listener.start()

        def last_words(wait=5):
            # Whatever the command still writes as it ends.
            listener.join(wait)
            return said[-1] if said else None

        def close():
            proc.stdin.close()
            proc.stdout.close()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

        line = cls(proc.stdout.fileno(), proc.stdin.fileno(), close, " ".join(argv))
        line.proc = proc
        line.last_words = last_words
        return line

    def send(self, data, timeout=60):
        """DATA whole or not at all as far as a signal goes: a request cut
        off half-way would leave a prefix of a script on the line for the
        agent to run. A line that takes nothing for TIMEOUT seconds is
        given up on."""
        view = memoryview(data)
        with held():
            while view:
                _, ready, _ = select.select([], [self.write_fd], [], timeout)
                if not ready:
                    raise AgentError(f"the agent's line {self.name} took nothing for {timeout} s")
                try:
                    n = os.write(self.write_fd, view)
                except (BrokenPipeError, ConnectionResetError) as e:
                    raise AgentError(f"the agent's line {self.name} closed") from e
                view = view[n:]

    def recv(self, timeout):
        """What came, b"" at the end of the stream, None after TIMEOUT seconds."""
        ready, _, _ = select.select([self.read_fd], [], [], max(0.0, timeout))
        if not ready:
            return None
        try:
            return os.read(self.read_fd, 65536)
        except ConnectionResetError:
            return b""

    def close(self):
        if self._close:
            close, self._close = self._close, None
            close()


def get_request(target, host, authorization=None):
    """The bytes of GET TARGET, with AUTHORIZATION (the header's value) when
    the board asks a password."""
    auth = b"Authorization: %s\r\n" % authorization.encode() if authorization else b""
    return b"GET %s HTTP/1.0\r\nHost: %s\r\n%s\r\n" % (target.encode(), host.encode(), auth)


def http_get(host, port, target, timeout=60, host_header=None, authorization=None):
    """The whole HTTP response to GET TARGET from HOST:PORT, as bytes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(get_request(target, host_header or host, authorization))
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


class Agent:
    """Scripts run by board-agent on LINE. ALIVE, called while an answer is
    awaited, raises when the board is known to be gone (the emulator ended)."""

    def __init__(self, line, alive=None):
        self.line = line
        self.alive = alive or (lambda: None)
        # Not from 1: a board's agent outlives a client, and an answer to a
        # request that an earlier client gave up on must not pass for ours.
        self.next_id = secrets.randbelow(1 << 30) + 1
        self.buffer = b""
        # Bytes that were no answer: a wrong speed shows as these.
        self.noise = 0

    def sh(self, script, timeout, clock):
        """Runs SCRIPT with the board's shell; its Result. CLOCK is
        time.monotonic or a stand-in; TIMEOUT in its seconds, already scaled."""
        if isinstance(script, str):
            script = script.encode()
        rid = self.next_id
        self.next_id += 1
        self.line.send(b"%d %s\n" % (rid, base64.b64encode(script)))
        deadline = clock() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                fields = line.strip(b"\r").split(b",")
                if len(fields) == 5 and fields[0] == b"@@":
                    if fields[1] == b"%d" % rid:
                        try:
                            return Result(status=int(fields[2]), stdout=base64.b64decode(fields[3]),
                                          stderr=base64.b64decode(fields[4]))
                        except ValueError:
                            self.noise += len(line)
                    continue
                self.noise += len(line) + 1
            left = deadline - clock()
            if left <= 0:
                raise TimeoutError(f"no answer from the board to: {script[:200]!r}")
            self.alive()
            data = self.line.recv(min(left, 1.0))
            if data is None:
                continue
            if not data:
                self.alive()
                raise AgentError(f"the agent's line {self.line.name} closed")
            self.buffer += data


class BoardAccess:
    """What a board offers through its agent and its web server, on top of
    sh(script, timeout) and http(target, timeout), and its power switch, on
    top of power_off() (no sync) and power_on() (returns once the agent and
    the web server answer): the same calls on the emulated board and on a
    board of one's own."""

    # Whether power_off() and power_on() can be used.
    has_power = True

    def get_request(self, target):
        """The bytes of GET TARGET as this board's web server takes it, for
        a test that keeps the connection open (a stream)."""
        return get_request(target, "board")

    def power_cycle(self):
        """The power cut, with no sync, and back on: once the board is up."""
        self.power_off()
        self.power_on()

    def web_socket(self, timeout):
        """A connection to the board's web server, for a request sent by
        hand (a board served over https gives one through TLS)."""
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def check(self, script, timeout=None):
        """Runs SCRIPT and returns its stdout; raises when it fails."""
        r = self.sh(script) if timeout is None else self.sh(script, timeout)
        if r.status != 0:
            raise BoardError(f"{script!r} failed with status {r.status}: {r.stderr.decode(errors='replace')}")
        return r.stdout

    def files(self, directory=FLASH):
        """{board path: bytes} of everything below DIRECTORY on the board,
        read in one round trip; None for what is not a regular file (a
        folder and the like). A file with two names is listed under both."""
        data = self.check(f"tar -cf - -C {shell_quote(directory)} .")
        found = {}
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            for m in tar.getmembers():
                name = os.path.normpath(m.name)
                if name == ".":
                    continue
                path = os.path.join(directory, name)
                found[path] = tar.extractfile(m).read() if m.isfile() or m.islnk() else None
        return found

    def cgi(self, prog, query):
        """PROG's reply to QUERY through the board's web server: the
        program's standard output as it wrote it (httpd sends it unchanged
        after its status line)."""
        raw = self.http(f"/cgi-bin/{prog}?{query}")
        status_line, sep, rest = raw.partition(b"\r\n")
        if not sep or not status_line.startswith(b"HTTP/1."):
            raise BoardError(f"not an HTTP response: {raw[:200]!r}")
        return rest

    def run(self, prog, query=None):
        """Runs PROG on the board's shell as the web server would, with
        QUERY_STRING set to QUERY (unset when None); its result, with the
        files of the flash after the run."""
        env = "unset QUERY_STRING" if query is None else f"export QUERY_STRING={shell_quote(query)}"
        r = self.sh(f"{env}; cd {CGI_DIR} && ./{prog}")
        r.files = self.files(FLASH)
        return r


def outputs(b, chips):
    """{chip: (enable, period, duty_cycle) of output 0, or None when not
    exported}, on board B (a BoardAccess)."""
    return {c: state and state[:3] for c, state in output_states(b, chips).items()}


def output_states(b, chips):
    """{chip: (enable, period, duty_cycle, polarity) of output 0, or None
    when not exported}, on board B (a BoardAccess); polarity is None where the
    kernel has no polarity file."""
    rows = b.check(output_states_script(chips)).decode().splitlines()
    return parse_output_states(chips, rows)


def output_states_script(chips):
    """A script that prints one row for each of CHIPS, as parse_output_states takes them."""
    return "; ".join(f"(cd {PWM}/pwmchip{c}/pwm0 2>/dev/null && echo $(cat enable period duty_cycle)"
                     f" $(cat polarity 2>/dev/null || echo -) || echo none)" for c in chips)


def parse_output_states(chips, rows):
    return {c: _state(row) for c, row in zip(chips, rows)}


def _state(row):
    if row == "none":
        return None
    enable, period, duty, polarity = row.split()
    return int(enable), int(period), int(duty), None if polarity == "-" else polarity


def set_outputs(b, states):
    """Gives each output of STATES ({chip: (enable, period, duty_cycle[,
    polarity]), or None}) that state from whatever state it is in, then
    reads it back: None unexported (stopped first: an output keeps running
    through unexport), else exported if need be and stopped while the rest
    is written, polarity too when given. The kernel takes no period 0 once
    one was set: an output to be put back with period 0 keeps its period,
    stopped with duty cycle 0, as it was. Raises when an output does not
    end in its state."""
    script = []
    for chip, state in states.items():
        base = f"{PWM}/pwmchip{chip}"
        # Writes refused while the period is 0 (stopping, duty cycle 0)
        # are ones that change nothing then.
        if state is None:
            script.append(f"[ ! -d {base}/pwm0 ] || {{ echo 0 2>/dev/null > {base}/pwm0/enable;"
                          f" echo 0 > {base}/unexport; }} || exit 1")
        else:
            enable, period, duty = state[:3]
            polarity = state[3] if len(state) > 3 else None
            steps = [f"[ -d {base}/pwm0 ] || echo 0 > {base}/export || exit 1",
                     f"cd {base}/pwm0 || exit 1",
                     "[ \"$(cat enable)\" = 0 ] || echo 0 2>/dev/null > enable || :",
                     "echo 0 2>/dev/null > duty_cycle || :"]
            if period:
                steps.append(f"echo {period} > period || exit 1")
            if polarity:
                steps.append(f"[ \"$(cat polarity)\" = {polarity} ] || echo {polarity} > polarity || exit 1")
            if period:
                steps.append(f"echo {duty} > duty_cycle || exit 1")
                if enable:
                    steps.append(f"echo {enable} > enable || exit 1")
            script.append("(" + "\n".join(steps) + "\n) || exit 1")
    if not script:
        return
    r = b.sh("\n".join(script))
    after = output_states(b, list(states))
    wrong = [f"pwmchip{chip} {_said(after[chip])}, not {_said(state)}"
             for chip, state in states.items() if not _same(after[chip], state)]
    if r.status or wrong:
        raise BoardError("the PWM outputs could not all be put back in their states: "
                      + ("; ".join(wrong) or r.stderr.decode(errors="replace").strip().replace("\n", "; ")))


def _same(now, wanted):
    if now is None or wanted is None:
        return now is wanted
    enable, period, duty = wanted[:3]
    polarity = wanted[3] if len(wanted) > 3 else None
    return (now[0] == enable and now[2] == duty and (now[1] == period or not period)
            and (polarity is None or now[3] == polarity))


def _said(state):
    if state is None:
        return "not exported"
    said = f"enable {state[0]}, period {state[1]}, duty_cycle {state[2]}"
    return said + (f", polarity {state[3]}" if len(state) > 3 and state[3] else "")
