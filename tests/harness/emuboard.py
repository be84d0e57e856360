"""The emulated board, booted under qemu-system-arm, for tests and for
scripts/emuboard boot.

    with Board(flash="build/run/flash.img") as b:
        r = b.sh("cat /sys/class/pwm/pwmchip0/pwm0/period")  # r.status, r.stdout, r.stderr
        r = b.run("uart", uart_query(port=5))                 # as the sandbox's: r.files[SETTINGS]
        out = b.cgi("adc", "period=100&duty=50&channel=3")    # the program's stdout, exactly
        raw = b.http("/index.html")                           # the whole HTTP response
        b.set_adc(4, 100)
        b.pause(); b.resume()                                  # the emulated CPU stopped and let go
        b.power_off()                                          # pull the plug: no sync
        b.power_on()                                           # boots again on the same flash

Leaving the with-block stops the board cleanly: the flash is synced and
remounted read-only, then the emulator quits.

The emulator starts paused, with its monitor (QMP) on a UNIX socket that
this side listens on, as it does on the agent's serial port: both are in
place before the emulator runs, nothing is polled for, and the board runs
from the first instruction once `cont` is sent. The monitor also quits the
emulator and cuts the power.

Every wait here is given as on a quiet machine and stretched, where it is
waited for, by $EMUBOARD_TIMEOUT_SCALE (default 1): on a starved machine
one number makes every wait longer, the tests' and the benches' too.

The board boots from an image folder (emuboard/README.md): the one given,
else $EMUBOARD_DIR, else build/board-musl/emuboard/. The console log (kernel
and init messages) is in the run folder's console.log. Commands reach the board over its second serial port,
where emuboard/rootfs/sbin/board-agent runs them. The web server is reached
on 127.0.0.1:PORT, through Forward and the emulator's own forward from
another port of 127.0.0.1; the board reaches nothing else. Results, paths
and query builders are cases.py's, shared with the sandbox
(simboard.py) in this package. Standard library only.
"""

import argparse
import collections
import concurrent.futures
import ctypes
import errno
import json
import os
import queue
import re
import select
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from . import agent
from .agent import CGI_DIR, Agent, AgentError, BoardAccess, BoardError, Line, shell_quote  # noqa: F401 - the tests' names
from .cases import FLASH

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

IMAGE_DIR = os.environ.get("EMUBOARD_DIR") or os.path.join(REPO, "build", "board-musl", "emuboard")
FLASH_SIZE = 64 << 20
ADC_VALUES = "/sys/module/adc_sim/parameters/values"

# Boot takes a few seconds of emulated time; a loaded machine may take longer.
BOOT_TIMEOUT = 120
COMMAND_TIMEOUT = 120
# A monitor command answers at once unless the emulator is stuck.
MONITOR_TIMEOUT = 30


def _timeout_scale():
    text = os.environ.get("EMUBOARD_TIMEOUT_SCALE", "1")
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not 0 < value < float("inf"):
        raise SystemExit(f"emuboard: EMUBOARD_TIMEOUT_SCALE={text!r} is not a positive number")
    return value


TIMEOUT_SCALE = _timeout_scale()


def scaled(seconds):
    """SECONDS of a wait on a quiet machine, as long as this machine's
    waits are to be ($EMUBOARD_TIMEOUT_SCALE)."""
    return seconds * TIMEOUT_SCALE


def erased_flash(path):
    """Creates PATH as a 64 MiB NOR flash that was never written (all 0xFF)."""
    with open(path, "wb") as f:
        block = b"\xff" * (1 << 20)
        for _ in range(FLASH_SIZE >> 20):
            f.write(block)


def die_with_parent():
    """In the child before exec: SIGKILL when the thread that forked it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class _Spawner:
    """Starts every emulator from one thread that lives as long as the
    process. The kernel sends the death signal (die_with_parent) when the
    thread that forked the child ends, not the process: an emulator started
    from a worker thread would be killed with it, one started from here
    only when the process ends, however it ends."""

    def __init__(self):
        self.lock = threading.Lock()
        self.jobs = None

    def popen(self, *args, **kwargs):
        with self.lock:
            if self.jobs is None:
                self.jobs = queue.SimpleQueue()
                threading.Thread(target=self._run, name="emuboard-spawner", daemon=True).start()
        done = concurrent.futures.Future()
        self.jobs.put((args, kwargs, done))
        return done.result()

    def _run(self):
        while True:
            args, kwargs, done = self.jobs.get()
            try:
                done.set_result(subprocess.Popen(*args, **kwargs))
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                done.set_exception(e)


_spawner = _Spawner()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_load():
    """The host's load averages and cores, for the head of a log."""
    try:
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
    except OSError:
        load = "unknown"
    return f"load {load} on {os.cpu_count()} cores"


class Monitor:
    """The emulator's QMP monitor, one command at a time from any thread."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(scaled(MONITOR_TIMEOUT))
        self.file = sock.makefile("rb")
        self.lock = threading.Lock()
        self._read()  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        """The answer to command NAME; raises BoardError when it failed or
        the monitor went away."""
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        with self.lock:
            try:
                self.sock.sendall(json.dumps(message).encode() + b"\n")
                while True:
                    answer = self._read()
                    if "return" in answer:
                        return answer["return"]
                    if "error" in answer:
                        raise BoardError(f"the emulator refused {name}: {answer['error'].get('desc')}")
            except OSError as e:
                raise BoardError(f"the emulator's monitor: {e}") from e

    def _read(self):
        # Events come between the answers; they are skipped.
        line = self.file.readline()
        if not line:
            raise BoardError("the emulator's monitor closed")
        return json.loads(line)

    def close(self):
        self.file.close()
        self.sock.close()


class Forward:
    """127.0.0.1:PORT to the board's web server, in front of the emulator's
    own forward on 127.0.0.1:INNER.

    The emulator's user-mode network listens for its forward with a queue
    of one connection, fixed in its source, and takes one connection off it
    per turn of its main loop. The host's kernel turns away, or parks behind
    a SYN cookie, what a burst brings beyond that, and the emulator then
    never opens some of those connections to the board. Here the queue is
    the host's usual one: every connection is accepted at once and waits in
    line, and one loop hands the oldest on, with a connect that does not
    block, whenever the emulator's queue is empty, never before. A stalled
    emulator makes the line longer and nothing else: the loop goes on
    accepting. A connection that waited longer than SLOW from its accept
    to the emulator taking it is logged, so that a stall can be traced.

    The emulator's queue is read from /proc/net/tcp, whose listening
    sockets come first: the read stops before the other connections of the
    machine, and the looks back off from POLL_FIRST to POLL_LAST while the
    emulator keeps a connection waiting.
    """

    BACKLOG = 128
    SLOW = 1.0
    POLL_FIRST = 0.001
    POLL_LAST = 0.05

    def __init__(self, port, inner, log=None):
        self.inner = inner
        self.log = log or (lambda msg: print(f"emuboard: forward: {msg}", file=sys.stderr, flush=True))
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.listener.bind(("127.0.0.1", port))
            self.listener.listen(self.BACKLOG)
        except OSError:
            self.listener.close()
            raise
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.wake, self._waker = socket.socketpair()
        self.thread = None
        # For the benches: connections handed on slower than SLOW.
        self.slow = 0
        self._unlogged, self._logged_at = 0, -1.0

    def start(self):
        """Hands connections on from now; until then they wait in the
        listening socket's queue."""
        self.thread = threading.Thread(target=self._run, name="emuboard-forward", daemon=True)
        self.thread.start()

    def close(self):
        if self._waker is None:
            return
        self._waker.send(b"x")
        if self.thread is not None:
            self.thread.join()
        self.listener.close()
        self.wake.close()
        self._waker.close()
        self._waker = None

    def _run(self):
        waiting = collections.deque()  # (client, accepted at)
        connecting = None              # (board, client, accepted at)
        handed = None                  # accepted at, of the one the emulator has yet to take
        poll_at = poll_step = 0
        with selectors.DefaultSelector() as sel:
            sel.register(self.listener, selectors.EVENT_READ, "accept")
            sel.register(self.wake, selectors.EVENT_READ, "close")
            while True:
                timeout = max(0.0, poll_at - time.monotonic()) if handed is not None else None
                for key, _ in sel.select(timeout):
                    if key.data == "close":
                        self._flush_log()
                        for client, _ in waiting:
                            client.close()
                        if connecting:
                            connecting[0].close()
                            connecting[1].close()
                        return
                    if key.data == "accept":
                        self._accept(waiting)
                        continue
                    board, client, accepted = connecting
                    connecting = None
                    sel.unregister(board)
                    failed = board.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if failed:
                        self.log(f"the emulator's forward refused a connection: {os.strerror(failed)}")
                        board.close()
                        client.close()
                        continue
                    board.setblocking(True)
                    threading.Thread(target=self._relay, args=(client, board), daemon=True).start()
                    handed, poll_at, poll_step = accepted, time.monotonic(), self.POLL_FIRST
                if handed is not None and time.monotonic() >= poll_at:
                    if self._emulator_waiting():
                        poll_at = time.monotonic() + poll_step
                        poll_step = min(poll_step * 2, self.POLL_LAST)
                    else:
                        self._taken(handed, len(waiting))
                        handed = None
                if handed is None and connecting is None and waiting:
                    connecting = self._connect(*waiting.popleft())
                    if connecting:
                        sel.register(connecting[0], selectors.EVENT_WRITE, "connect")

    def _accept(self, waiting):
        while True:
            try:
                client, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                # Out of descriptors and the like: the rest wait in the
                # listening queue for the next turn.
                self.log(f"accept failed: {e}")
                return
            client.setblocking(True)
            waiting.append((client, time.monotonic()))

    def _connect(self, client, accepted):
        """(board, client, accepted) with a connect to the emulator under
        way, or None when it failed at once."""
        board = socket.socket()
        board.setblocking(False)
        failed = board.connect_ex(("127.0.0.1", self.inner))
        if failed in (0, errno.EINPROGRESS):
            return board, client, accepted
        self.log(f"cannot connect to the emulator's forward: {os.strerror(failed)}")
        board.close()
        client.close()
        return None

    def _taken(self, accepted, left):
        now = time.monotonic()
        took = now - accepted
        if took <= self.SLOW:
            return
        self.slow += 1
        # A stall holds up a whole line of connections: a line a second.
        self._unlogged += 1
        if now - self._logged_at >= 1:
            more = ""
            if self._unlogged > 1:
                more = f" (and {self._unlogged - 1} more over {self.SLOW:g} s since the last line)"
            self.log(f"a connection took {took:.1f} s from its accept to the emulator{more}; {left} waiting")
            self._unlogged, self._logged_at = 0, now

    def _flush_log(self):
        if self._unlogged:
            self.log(f"{self._unlogged} more connections over {self.SLOW:g} s from their accept to the emulator")
            self._unlogged = 0

    def _emulator_waiting(self):
        """Whether the emulator's listening socket holds a connection it
        has not taken yet."""
        local = b"0100007F:%04X" % self.inner
        with open("/proc/net/tcp", "rb", buffering=4096) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] != b"0A":
                    return False  # past the listening sockets: the emulator is not listening
                # A listening socket's rx_queue is its accept queue.
                if fields[1] == local:
                    return int(fields[4].split(b":")[1], 16) != 0
        return False

    @staticmethod
    def _relay(client, board):
        """Copies both ways until both sides have ended their sending."""
        peer = {client: board, board: client}
        with client, board, selectors.DefaultSelector() as sel:
            for s in peer:
                sel.register(s, selectors.EVENT_READ)
            while peer:
                for key, _ in sel.select():
                    src = key.fileobj
                    try:
                        data = src.recv(65536)
                        if data:
                            peer[src].sendall(data)
                            continue
                        peer[src].shutdown(socket.SHUT_WR)
                    except OSError:
                        return
                    sel.unregister(src)
                    del peer[src]


def check_password_hash(text):
    """TEXT when it is a crypt hash as busybox httpd -m prints it; it goes
    on the kernel's command line and into the board's httpd.conf."""
    if not re.fullmatch(r"[A-Za-z0-9./$]+", text):
        raise ValueError(f"{text!r} is no password hash (busybox httpd -m PASSWORD prints one)")
    return text


def qemu_command(image_dir, flash, inner_port, run_dir, console_log, by_hand=False, ssh_port=None,
                 password_hash=None):
    """The emulator's command line for the board in IMAGE_DIR on FLASH, its
    web server forwarded from 127.0.0.1:INNER_PORT, its ssh server from
    127.0.0.1:SSH_PORT if given; with PASSWORD_HASH, its web server asks
    for that password on cgi-bin/ (etc/rc). As the harness runs it:
    paused, its monitor and agent line on sockets in RUN_DIR that the
    harness listens on, the console appended to CONSOLE_LOG. BY_HAND: for a
    person at a terminal: it runs at once, the console on standard output,
    and the emulator listens on both sockets itself, for a client such as
    socat to connect when it likes."""
    monitor, agent = os.path.join(run_dir, "monitor.sock"), os.path.join(run_dir, "agent.sock")
    listen = ",server=on,wait=off" if by_hand else ""
    forwards = f"hostfwd=tcp:127.0.0.1:{inner_port}-:80"
    if ssh_port:
        forwards += f",hostfwd=tcp:127.0.0.1:{ssh_port}-:22"
    append = "console=ttyAMA0 panic=-1"
    if password_hash is not None:
        append += f" emuboard.password_hash={check_password_hash(password_hash)}"
    return [
        "qemu-system-arm", "-M", "versatilepb", "-m", "128",
        "-kernel", os.path.join(image_dir, "zImage"),
        "-dtb", os.path.join(image_dir, "versatile-pb.dtb"),
        "-initrd", os.path.join(image_dir, "rootfs.cpio.gz"),
        "-append", append,
        "-drive", f"if=pflash,format=raw,file={flash}",
        # virtio-net on the PCI bus: the on-board SMC91C111's model drops
        # frames in a burst. No option ROM: nothing boots from it.
        "-netdev", f"user,id=net0,restrict=on,{forwards}",
        "-device", "virtio-net-pci,netdev=net0,romfile=",
        # The host's randomness, for the board's ssh server and its keys.
        "-device", "virtio-rng-pci,romfile=",
        "-display", "none", "-monitor", "none", "-no-reboot",
        # The board's sound chip plays to nothing.
        "-audiodev", "none,id=silent",
    ] + ([] if by_hand else [
        # Paused until the monitor says cont.
        "-S",
    ]) + [
        "-chardev", f"socket,id=monitor,path={monitor}{listen}",
        "-mon", "chardev=monitor,mode=control",
    ] + (["-serial", "stdio"] if by_hand else [
        # The console log is appended to: it starts with the lines written
        # here, and holds every boot of one Board.
        "-chardev", f"file,id=console,path={console_log},append=on",
        "-serial", "chardev:console",
    ]) + [
        "-chardev", f"socket,id=agent,path={agent}{listen}",
        "-serial", "chardev:agent",
    ]


def http_get(port, target, timeout=60):
    """The whole HTTP response of the board's web server, forwarded to
    127.0.0.1:PORT, to GET TARGET, as bytes. TIMEOUT is scaled."""
    return agent.http_get("127.0.0.1", port, target, scaled(timeout), host_header="board")


class Board(BoardAccess):
    """One boot of the emulated board.

    flash: the flash image (created erased when missing; None: a new erased
    image in the run folder). port: host port forwarded to the board's port
    80 on 127.0.0.1 (None: a free one). image_dir: the image folder.
    qemu_args: more arguments for the emulator, after the board's own (with
    -S among them the board waits, without a deadline, for a debugger to let
    it run). ssh_port: a host port on 127.0.0.1 forwarded to the board's ssh
    server (the emulator's own forward), as root with the image folder's
    root_key. password_hash: the web server serves the package's
    etc/httpd.conf filled in with this hash on cgi-bin/ (cgi() then gets
    401).
    """

    # Where its web server is reached, through the forward on PORT.
    host = "127.0.0.1"

    def __init__(self, flash=None, port=None, image_dir=IMAGE_DIR, qemu_args=(), ssh_port=None, password_hash=None):
        if password_hash is not None:
            check_password_hash(password_hash)
        for name in ("zImage", "versatile-pb.dtb", "rootfs.cpio.gz"):
            if not os.path.exists(os.path.join(image_dir, name)):
                raise BoardError(f"{image_dir}/{name} missing: run scripts/emuboard build")
        self.proc = self.sock = self.monitor = self.forward = None
        self.run_dir = tempfile.mkdtemp(prefix="emuboard-")
        self.flash = flash or os.path.join(self.run_dir, "flash.img")
        self.console_log = os.path.join(self.run_dir, "console.log")
        self.emulator_log = os.path.join(self.run_dir, "emulator.log")
        self.agent = None
        self.image_dir, self.qemu_args = image_dir, list(qemu_args)
        self.ssh_port, self.password_hash = ssh_port, password_hash
        self.port = port or 0
        try:
            if not os.path.exists(self.flash):
                erased_flash(self.flash)
            self.power_on()
        except BaseException:
            self._end()
            raise
        # A power on after a power off takes the same port: the board's address.
        self.port = self.forward.port

    def power_on(self):
        """Boots the board on its flash; returns once its agent and web
        server answer. The web server's port refuses connections until then."""
        if self.proc is not None:
            return
        inner_port = free_port()
        try:
            # The port is held from the start: one in use fails before a boot.
            self.forward = Forward(self.port, inner_port)
        except OSError as e:
            raise BoardError(f"port {self.port} on 127.0.0.1 is in use ({e.strerror}); choose another") from e
        try:
            self._start(inner_port)
            self.forward.start()
        except BaseException:
            self.power_off()
            raise

    def _start(self, inner_port):
        agent = self._listen("agent.sock")
        monitor = self._listen("monitor.sock")
        cmd = qemu_command(self.image_dir, self.flash, inner_port, self.run_dir, self.console_log,
                           ssh_port=self.ssh_port, password_hash=self.password_hash) + self.qemu_args
        # Its own process group: a Ctrl-C meant for the caller must not cut
        # the board's power before the caller has stopped it cleanly. It
        # still dies with the caller, should the caller be killed outright.
        with open(self.emulator_log, "wb") as log:
            self.proc = _spawner.popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True, preexec_fn=die_with_parent)
        with monitor, agent:
            self.monitor = Monitor(self._accept(monitor))
            self.sock = self._accept(agent)
        self.agent = Agent(Line.over_socket(self.sock, "the agent's serial port"), alive=self._check_running)
        version = self.monitor.command("query-version")
        qemu = version["qemu"]
        with open(self.console_log, "a") as f:
            f.write(f"emuboard: QEMU {qemu['major']}.{qemu['minor']}.{qemu['micro']} {version.get('package', '')}"
                    f"\nemuboard: host {host_load()}, timeout scale {TIMEOUT_SCALE:g}\n")
        debugger = "-S" in self.qemu_args
        if debugger:
            print(f"emuboard: the board waits for a debugger to let it run (QEMU -S); console: {self.console_log}",
                  file=sys.stderr, flush=True)
        else:
            self.monitor.command("cont")
        self._wait_ready(deadline=None if debugger else time.monotonic() + scaled(BOOT_TIMEOUT))

    def _listen(self, name):
        path = os.path.join(self.run_dir, name)
        if os.path.exists(path):
            os.unlink(path)  # an earlier boot's
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.listen(1)
        return s

    def _accept(self, listener):
        """The emulator's connection to LISTENER, which it makes as it starts."""
        deadline = time.monotonic() + scaled(BOOT_TIMEOUT)
        listener.settimeout(0.2)
        while True:
            try:
                conn, _ = listener.accept()
                conn.settimeout(None)
                return conn
            except socket.timeout:
                self._check_running()
                if time.monotonic() > deadline:
                    raise BoardError("the emulator did not connect to " + listener.getsockname())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _wait_ready(self, deadline):
        # The agent starts once the boot script is done, beside the web
        # server; until then a ping waits in the serial line, and its answer
        # comes later under its own id. A board whose flash did not mount
        # serves nothing (etc/rc), and says so at once. The ssh server, when
        # forwarded, is waited for too, and the kernel's random pool, which
        # dropbear's first answer waits for (filled from the host's, by
        # virtio-rng).
        listening = "netstat -ltn | grep -q ':80 '"
        if self.ssh_port:
            listening += " && netstat -ltn | grep -q ':22 ' && head -c 1 /dev/random >/dev/null"
        while True:
            try:
                r = self.sh(f"grep -q ' {FLASH} jffs2 ' /proc/mounts || exit 2; {listening}", timeout=2)
                if r.status == 2:
                    raise BoardError(f"the board's flash did not mount; see {self.console_log}:\n"
                                     f"{self.console()[-3000:]}")
                if r.status == 0:
                    return
            except TimeoutError:
                pass
            if deadline is not None and time.monotonic() > deadline:
                raise BoardError(f"the board did not come up; see {self.console_log}:\n{self.console()[-3000:]}")

    def _check_running(self):
        if self.proc.poll() is not None:
            with open(self.emulator_log, "rb") as f:
                emulator = f.read().decode(errors="replace")
            raise BoardError(f"the emulator ended (status {self.proc.returncode}):\n{emulator[-2000:]}\n"
                             f"console:\n{self.console()[-3000:]}")

    def console(self):
        """What the board wrote to its console so far."""
        try:
            with open(self.console_log, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def sh(self, script, timeout=COMMAND_TIMEOUT):
        """Runs SCRIPT with the board's shell; its output and status."""
        try:
            return self.agent.sh(script, scaled(timeout), time.monotonic)
        except AgentError as e:
            raise BoardError("the board's serial line closed") from e

    def http(self, target, timeout=60):
        """The board's whole HTTP response to GET TARGET, as bytes."""
        return http_get(self.port, target, timeout)

    def set_adc(self, channel, value):
        """The value CHANNEL reads while no PWM output drives it."""
        values = self.check(f"cat {ADC_VALUES}").decode().strip().split(",")
        values[channel] = str(value)
        self.check(f"echo {','.join(values)} > {ADC_VALUES}")

    def pause(self):
        """Stops the emulated CPU where it is, as a starved host would."""
        self.monitor.command("stop")

    def resume(self):
        self.monitor.command("cont")

    def stop(self, timeout=30):
        """Syncs the flash, remounts it read-only, quits the emulator and
        removes the run folder."""
        if self.proc is None:
            self._end()
            return
        if self.proc.poll() is None:
            try:
                self.sh(f"sync; mount -o remount,ro {FLASH}; sync", timeout)
                self.monitor.command("quit")
                self.proc.wait(scaled(timeout))
            except (OSError, BoardError, TimeoutError, subprocess.TimeoutExpired):
                pass
        self._end()

    def _end(self):
        self.power_off()
        if not os.environ.get("EMUBOARD_KEEP_RUN") and os.path.isdir(self.run_dir):
            self._remove_run_dir()

    def power_off(self):
        """Pulls the plug: the emulated CPU stops at once, no sync, and the
        emulator ends; the web server's port refuses connections, as a board
        without power does not answer."""
        if self.proc is not None and self.proc.poll() is None:
            try:
                # Stopped, the board writes nothing more to its flash; what
                # it wrote so far is in the image, as on a real one.
                self.monitor.command("stop")
                self.monitor.command("quit")
                self.proc.wait(scaled(MONITOR_TIMEOUT))
            except (AttributeError, BoardError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.wait()
        for part in ("forward", "monitor", "sock"):
            if getattr(self, part) is not None:
                getattr(self, part).close()
                setattr(self, part, None)
        self.proc = self.agent = None

    def _remove_run_dir(self):
        # The flash image stays when it is the caller's own.
        if os.path.dirname(os.path.abspath(self.flash)) == self.run_dir:
            shutil.rmtree(self.run_dir, ignore_errors=True)
            return
        for name in ("console.log", "emulator.log", "agent.sock", "monitor.sock"):
            try:
                os.unlink(os.path.join(self.run_dir, name))
            except OSError:
                pass
        os.rmdir(self.run_dir)


def port_number(text):
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number (1 to 65535)")
    return int(text)


def password_hash(text):
    try:
        return check_password_hash(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from e


def boot_options():
    parser = argparse.ArgumentParser(
        prog="scripts/emuboard boot",
        usage="%(prog)s [-h] [--port N] [--ssh-port N] [--password-hash HASH] [--flash FILE] [--image DIR] "
        "[--agent-socket PATH] [--pidfile FILE] [--print-command] [-- QEMU_ARGS...]",
        description="Boots an image folder (scripts/emuboard build) and serves the board's pages on "
        "127.0.0.1 until Ctrl-C or SIGTERM, then syncs the flash and stops the board.",
        epilog="Arguments after -- go to qemu-system-arm after the board's own: -- -s -S opens a gdb "
        "server on port 1234 and holds the board at its first instruction until gdb lets it run. "
        "Waits are stretched by $EMUBOARD_TIMEOUT_SCALE (default 1) on a busy machine.")
    parser.add_argument("--port", type=port_number, default=8080, metavar="N",
                        help="the host port forwarded to the board's web server (default: %(default)s)")
    parser.add_argument("--ssh-port", type=port_number, metavar="N",
                        help="also forward this host port to the board's ssh server, where root logs in with the "
                        "image folder's root_key (its host key: host_key.pub)")
    parser.add_argument("--password-hash", type=password_hash, metavar="HASH",
                        help="serve the package's etc/httpd.conf filled in as a board maker fills it in, with this "
                        "hash of the password of its user on cgi-bin/ (busybox httpd -m PASSWORD prints one)")
    parser.add_argument("--flash", default=os.path.join(REPO, "build", "run", "flash.img"), metavar="FILE",
                        help="the flash image, kept between boots; a new one starts erased "
                        "(default: build/run/flash.img)")
    parser.add_argument("--image", default=IMAGE_DIR, metavar="DIR",
                        help="the image folder to boot (default: $EMUBOARD_DIR, else build/board-musl/emuboard)")
    parser.add_argument("--agent-socket", metavar="PATH",
                        help="also offer the board's agent line on a UNIX socket at PATH, one client at a time, "
                        "as a board of one's own offers it (tests/board.example.toml)")
    parser.add_argument("--pidfile", metavar="FILE",
                        help="write the process id to FILE and its power state to FILE.state, and take power "
                        "off and on from scripts/emuboard power")
    parser.add_argument("--print-command", action="store_true",
                        help="print the emulator's command line for these options and boot nothing: run by hand, "
                        "it serves the pages on --port directly (the harness puts a forward in front), the "
                        "console on the terminal, the agent line and the monitor (QMP) on the sockets "
                        "agent.sock and monitor.sock in the flash image's folder (which a boot creates)")
    return parser


def print_command(args, qemu_args=()):
    run_dir = os.path.dirname(os.path.abspath(args.flash))
    cmd = qemu_command(args.image, os.path.abspath(args.flash), args.port, run_dir, None, by_hand=True,
                       ssh_port=args.ssh_port, password_hash=args.password_hash)
    print(shlex.join(cmd + list(qemu_args)))
    return 0


class AgentRelay:
    """The board's agent line, for one client at a time, on a UNIX socket
    at PATH: what a board of one's own offers on a serial-to-network
    adapter. While a client is connected, nothing else here uses the line.
    While none is, what the board sends is dropped, as a serial line with
    no one at its other end drops it: left unread, an answer to a client
    that went (a run stopped half-way) fills the socket, and the emulator,
    blocked writing its serial port, stops the whole board, web server
    included, until a next client reads it."""

    def __init__(self, path):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(4)
        self.board = None
        self.closing = False
        self.thread = threading.Thread(target=self._run, name="emuboard-agent-relay", daemon=True)
        self.thread.start()

    def _run(self):
        while not self.closing:
            board = self.board
            line = board.sock if board is not None else None
            try:
                ready, _, _ = select.select([self.listener] + ([line] if line else []), [], [], 0.2)
            except (OSError, ValueError):
                continue  # the line closed under us: the power went off
            if line in ready:
                try:
                    line.recv(65536)
                except OSError:
                    pass
            if self.listener not in ready:
                continue
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            # A client that stops reading must not hold the relay, and with
            # it the board's stop, for ever.
            client.settimeout(10)
            with client:
                board = self.board
                if board is None or board.sock is None:
                    continue  # the power is off: the line says nothing
                with board.sock.dup() as line:
                    self._relay(client, line)

    def _relay(self, client, line):
        # The line is the board's: a client that ends leaves it open.
        peer = {client: line, line: client}
        with selectors.DefaultSelector() as sel:
            for s in peer:
                sel.register(s, selectors.EVENT_READ)
            while not self.closing:
                for key, _ in sel.select(0.2):
                    try:
                        data = key.fileobj.recv(65536)
                        if not data:
                            return
                        peer[key.fileobj].sendall(data)
                    except OSError:
                        return

    def close(self):
        # The line is the board's alone again once this returns: a read
        # here after that would take an answer from under the board's own
        # (the stop's sync), which then waits for ever.
        self.closing = True
        self.thread.join()
        self.listener.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def boot_and_serve(args, qemu_args=()):
    port, flash = args.port, args.flash
    os.makedirs(os.path.dirname(os.path.abspath(flash)), exist_ok=True)
    stopping = []
    # Power switch requests from scripts/emuboard power: "off" cuts the
    # board as a pulled plug does, "on" boots it again on the same flash.
    power = queue.SimpleQueue()
    board = None

    def stop(*_):
        stopping.append(1)
        if board is None and not args.pidfile:
            # Still booting, or waiting for a debugger: given up at once.
            raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    relay = AgentRelay(args.agent_socket) if args.agent_socket else None
    if args.pidfile:
        signal.signal(signal.SIGUSR1, lambda *_: power.put("off"))
        signal.signal(signal.SIGUSR2, lambda *_: power.put("on"))
        with open(args.pidfile, "w") as f:
            f.write(f"{os.getpid()}\n")

    def say_power(state):
        if args.pidfile:
            with open(args.pidfile + ".state", "w") as f:
                f.write(state + "\n")

    def boot():
        print("emuboard: booting the emulated board", flush=True)
        say_power("booting")
        b = Board(flash=flash, port=port, image_dir=args.image, qemu_args=qemu_args, ssh_port=args.ssh_port,
                  password_hash=args.password_hash)
        say_power("on")
        return b

    try:
        board = boot()
        powered = True
    except BoardError as e:
        print(f"emuboard: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    try:
        r = board.sh("uname -srm; /usr/local/bin/ctxbench")
        print(f"emuboard: board up: {r.stdout.decode().splitlines()[0]}")
        print(f"board (emulated ARM926EJ-S): {r.stdout.decode().splitlines()[-1]}", flush=True)
        print(f"The emulated board serves http://127.0.0.1:{port}/ (flash: {os.path.abspath(flash)}). Ctrl-C stops it.", flush=True)
        if args.ssh_port:
            print(f"Its ssh server: ssh -p {args.ssh_port} -i {os.path.join(args.image, 'root_key')} root@127.0.0.1 "
                  f"(host key: {os.path.join(args.image, 'host_key.pub')})", flush=True)
        if relay:
            # Only now: the relay drops what the line brings while no client
            # is connected, and the answer above was ours.
            relay.board = board
            print(f"Its agent: {relay.path}", flush=True)
        while not stopping and (not powered or board.proc.poll() is None):
            try:
                switch = power.get(timeout=0.2)
            except queue.Empty:
                continue
            if switch == "off" and powered:
                if relay:
                    relay.board = None
                board.power_off()
                powered = False
                say_power("off")
                print("emuboard: power off (cut, no sync)", flush=True)
            elif switch == "on" and not powered:
                print("emuboard: booting the emulated board", flush=True)
                say_power("booting")
                board.power_on()
                powered = True
                say_power("on")
                if relay:
                    relay.board = board
                print("emuboard: power on: board up", flush=True)
    except KeyboardInterrupt:
        pass
    except BoardError as e:
        print(f"emuboard: {e}", file=sys.stderr)
        return 1
    finally:
        if relay:
            relay.close()
        ended = powered and board.proc is not None and board.proc.poll() is not None
        # A second Ctrl-C while the flash is synced would leave it half
        # stopped: the stop takes a few seconds, and runs to its end.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if board is not None:
            board.stop()
        if args.pidfile:
            for name in (args.pidfile, args.pidfile + ".state"):
                try:
                    os.unlink(name)
                except OSError:
                    pass
    if ended and not stopping:
        print("emuboard: the board stopped by itself", file=sys.stderr)
        return 1
    print("emuboard: stopped (flash synced)")
    return 0


if __name__ == "__main__":
    parser = boot_options()
    if sys.argv[1:2] != ["boot"]:
        parser.error("the only command is boot")
    argv = sys.argv[2:]
    ours, qemu = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv else (argv, [])
    args = parser.parse_args(ours)
    sys.exit(print_command(args, qemu) if args.print_command else boot_and_serve(args, qemu))
