"""The emulated board, booted under qemu-system-arm, for tests and for
scripts/emuboard boot.

    with Board(flash="build/run/flash.img") as b:
        r = b.sh("cat /sys/class/pwm/pwmchip0/pwm0/period")  # r.status, r.stdout, r.stderr
        r = b.run("uart", uart_query(port=5))                 # as the sandbox's: r.files[SETTINGS]
        out = b.cgi("adc", "period=100&duty=50&channel=3")    # the program's stdout, exactly
        raw = b.http("/index.html")                           # the whole HTTP response
        b.set_adc(4, 100)
        b.cut()                                                # pull the plug: no sync

Leaving the with-block stops the board cleanly: the flash is synced and
remounted read-only, then the board restarts, which ends the emulator.

The board boots from an image folder (emuboard/README.md): the one given,
else $EMUBOARD_DIR, else build/board-musl/emuboard/. The console log (kernel
and init messages) is in the run folder's console.log. Commands reach the board over its second serial port,
where emuboard/rootfs/sbin/board-agent runs them. The web server is reached
on 127.0.0.1:PORT, through Forward and the emulator's own forward from
another port of 127.0.0.1; the board reaches nothing else. Results, paths
and query builders are tests/cases.py's, shared with the sandbox
(tests/simboard.py). Standard library only.
"""

import argparse
import base64
import ctypes
import io
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

from .cases import FLASH, Result

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

IMAGE_DIR = os.environ.get("EMUBOARD_DIR") or os.path.join(REPO, "build", "board-musl", "emuboard")
FLASH_SIZE = 64 << 20
CGI_DIR = "/usr/local/www/cgi-bin"
ADC_VALUES = "/sys/module/adc_sim/parameters/values"

# Boot takes a few seconds of emulated time; a loaded machine may take longer.
BOOT_TIMEOUT = 120
COMMAND_TIMEOUT = 120


class BoardError(Exception):
    pass


def erased_flash(path):
    """Creates PATH as a 64 MiB NOR flash that was never written (all 0xFF)."""
    with open(path, "wb") as f:
        block = b"\xff" * (1 << 20)
        for _ in range(FLASH_SIZE >> 20):
            f.write(block)


def die_with_parent():
    """In the child before exec: SIGKILL when the parent ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Forward:
    """127.0.0.1:PORT to the board's web server, in front of the emulator's
    own forward on 127.0.0.1:INNER.

    The emulator's user-mode network listens for its forward with a queue
    of one connection, fixed in its source, and takes one connection off it
    per turn of its main loop. The host's kernel turns away, or parks behind
    a SYN cookie, what a burst brings beyond that, and the emulator then
    never opens some of those connections to the board. Here the queue is
    the host's usual one, and each connection is handed on only once the
    emulator has taken the one before it.
    """

    BACKLOG = 128
    # Should the emulator stall, a connection goes on after this anyway.
    TAKE_TIMEOUT = 5

    def __init__(self, port, inner):
        self.inner = inner
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(self.BACKLOG)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                board = socket.create_connection(("127.0.0.1", self.inner))
            except OSError:
                client.close()
                continue
            self._wait_taken()
            threading.Thread(target=self._relay, args=(client, board), daemon=True).start()

    def _wait_taken(self):
        """Until the emulator's listening socket has no connection waiting."""
        local = "0100007F:%04X" % self.inner
        deadline = time.monotonic() + self.TAKE_TIMEOUT
        while time.monotonic() < deadline:
            with open("/proc/net/tcp") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    # A listening socket's rx_queue is its accept queue.
                    if fields[1] == local and fields[3] == "0A":
                        if int(fields[4].split(":")[1], 16) == 0:
                            return
                        break
                else:
                    return
            time.sleep(0.001)

    @staticmethod
    def _relay(client, board):
        """Copies both ways until both sides have ended their sending."""
        peer = {client: board, board: client}
        with client, board:
            while peer:
                ready, _, _ = select.select(list(peer), [], [])
                for src in ready:
                    try:
                        data = src.recv(65536)
                        if data:
                            peer[src].sendall(data)
                            continue
                        peer[src].shutdown(socket.SHUT_WR)
                    except OSError:
                        return
                    del peer[src]


def http_get(port, target, timeout=60):
    """The whole HTTP response of the board's web server, forwarded to
    127.0.0.1:PORT, to GET TARGET, as bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET %s HTTP/1.0\r\nHost: board\r\n\r\n" % target.encode())
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


class Board:
    """One boot of the emulated board.

    flash: the flash image (created erased when missing; None: a new erased
    image in the run folder). port: host port forwarded to the board's port
    80 on 127.0.0.1 (None: a free one). image_dir: the image folder.
    """

    def __init__(self, flash=None, port=None, image_dir=IMAGE_DIR):
        for name in ("zImage", "versatile-pb.dtb", "rootfs.cpio.gz"):
            if not os.path.exists(os.path.join(image_dir, name)):
                raise BoardError(f"{image_dir}/{name} missing: run scripts/emuboard build")
        self.run_dir = tempfile.mkdtemp(prefix="emuboard-")
        self.flash = flash or os.path.join(self.run_dir, "flash.img")
        if not os.path.exists(self.flash):
            erased_flash(self.flash)
        self.port = port or free_port()
        self.forward = None
        self.console_log = os.path.join(self.run_dir, "console.log")
        self.next_id = 1
        self.buffer = b""
        self.proc = None
        self.sock = None
        agent_sock = os.path.join(self.run_dir, "agent.sock")
        inner_port = free_port()
        cmd = [
            "qemu-system-arm", "-M", "versatilepb", "-m", "128",
            "-kernel", os.path.join(image_dir, "zImage"),
            "-dtb", os.path.join(image_dir, "versatile-pb.dtb"),
            "-initrd", os.path.join(image_dir, "rootfs.cpio.gz"),
            "-append", "console=ttyAMA0 panic=-1",
            "-drive", f"if=pflash,format=raw,file={self.flash}",
            # virtio-net on the PCI bus: the on-board SMC91C111's model drops
            # frames in a burst. No option ROM: nothing boots from it.
            "-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{inner_port}-:80",
            "-device", "virtio-net-pci,netdev=net0,romfile=",
            "-display", "none", "-monitor", "none", "-no-reboot",
            # The board's sound chip plays to nothing.
            "-audiodev", "none,id=silent",
            "-serial", f"file:{self.console_log}",
            "-chardev", f"socket,id=agent,path={agent_sock},server=on,wait=off",
            "-serial", "chardev:agent",
        ]
        # Its own process group: a Ctrl-C meant for the caller must not cut
        # the board's power before the caller has stopped it cleanly. It
        # still dies with the caller, should the caller be killed outright.
        self.emulator_log = os.path.join(self.run_dir, "emulator.log")
        with open(self.emulator_log, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True, preexec_fn=die_with_parent)
        try:
            self._connect(agent_sock)
            self._wait_ready()
            self.forward = Forward(self.port, inner_port)
        except BaseException:
            self.cut()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _connect(self, path):
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            self._check_running()
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                self.sock = s
                return
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise BoardError("the emulator did not open its serial port")
                time.sleep(0.05)

    def _wait_ready(self):
        # The agent starts once the boot script is done, beside the web
        # server; until then a ping waits in the serial line, and its answer
        # comes later under its own id.
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            try:
                r = self.sh("netstat -ltn | grep -q ':80 '", timeout=2)
                if r.status == 0:
                    return
            except TimeoutError:
                pass
            if time.monotonic() > deadline:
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
        if isinstance(script, str):
            script = script.encode()
        rid = self.next_id
        self.next_id += 1
        self.sock.sendall(b"%d %s\n" % (rid, base64.b64encode(script)))
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                fields = line.strip(b"\r").split(b",")
                # Answers to earlier pings, and anything but answers, are skipped.
                if len(fields) == 5 and fields[0] == b"@@" and fields[1] == b"%d" % rid:
                    return Result(status=int(fields[2]), stdout=base64.b64decode(fields[3]),
                                  stderr=base64.b64decode(fields[4]))
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer from the board to: {script[:200]!r}")
            self._check_running()
            self.sock.settimeout(min(left, 1.0))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                self._check_running()
                raise BoardError("the board's serial line closed")
            self.buffer += data

    def check(self, script, timeout=COMMAND_TIMEOUT):
        """Runs SCRIPT and returns its stdout; raises when it fails."""
        r = self.sh(script, timeout)
        if r.status != 0:
            raise BoardError(f"{script!r} failed with status {r.status}: {r.stderr.decode(errors='replace')}")
        return r.stdout

    def read_file(self, path):
        """PATH's bytes on the board, or None when it does not exist."""
        r = self.sh(f"cat {shell_quote(path)}")
        return r.stdout if r.status == 0 else None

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

    def http(self, target, timeout=60):
        """The board's whole HTTP response to GET TARGET, as bytes."""
        return http_get(self.port, target, timeout)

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

    def set_adc(self, channel, value):
        """The value CHANNEL reads while no PWM output drives it."""
        values = self.check(f"cat {ADC_VALUES}").decode().strip().split(",")
        values[channel] = str(value)
        self.check(f"echo {','.join(values)} > {ADC_VALUES}")

    def stop(self, timeout=30):
        """Syncs the flash and restarts the board, which ends the emulator."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.sock.sendall(b"0 %s\n" % base64.b64encode(
                    f"sync; mount -o remount,ro {FLASH}; sync; echo b > /proc/sysrq-trigger".encode()))
                self.proc.wait(timeout)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.cut()

    def cut(self):
        """Pulls the plug: the emulator is killed outright, no sync."""
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.forward is not None:
            self.forward.close()
            self.forward = None
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        keep = os.environ.get("EMUBOARD_KEEP_RUN")
        if self.proc is not None and not keep:
            # The flash image stays when it is the caller's own.
            if os.path.dirname(os.path.abspath(self.flash)) == self.run_dir:
                shutil.rmtree(self.run_dir, ignore_errors=True)
            else:
                for name in ("console.log", "emulator.log", "agent.sock"):
                    try:
                        os.unlink(os.path.join(self.run_dir, name))
                    except OSError:
                        pass
                os.rmdir(self.run_dir)
        self.proc = None


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def port_number(text):
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number (1 to 65535)")
    return int(text)


def boot_options():
    parser = argparse.ArgumentParser(
        prog="scripts/emuboard boot",
        description="Boots an image folder (scripts/emuboard build) and serves the board's pages on "
        "127.0.0.1 until Ctrl-C or SIGTERM, then syncs the flash and stops the board.")
    parser.add_argument("--port", type=port_number, default=8080, metavar="N",
                        help="the host port forwarded to the board's web server (default: %(default)s)")
    parser.add_argument("--flash", default=os.path.join(REPO, "build", "run", "flash.img"), metavar="FILE",
                        help="the flash image, kept between boots; a new one starts erased "
                        "(default: build/run/flash.img)")
    parser.add_argument("--image", default=IMAGE_DIR, metavar="DIR",
                        help="the image folder to boot (default: $EMUBOARD_DIR, else build/board-musl/emuboard)")
    return parser


def boot_and_serve(args):
    port, flash = args.port, args.flash
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            print(f"emuboard: port {port} on 127.0.0.1 is in use (choose another with --port)", file=sys.stderr)
            return 1
    os.makedirs(os.path.dirname(os.path.abspath(flash)), exist_ok=True)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGHUP, lambda *_: stopping.append(1))
    print("emuboard: booting the emulated board", flush=True)
    try:
        board = Board(flash=flash, port=port, image_dir=args.image)
    except BoardError as e:
        print(f"emuboard: {e}", file=sys.stderr)
        return 1
    try:
        r = board.sh("uname -srm; /usr/local/bin/ctxbench")
        print(f"emuboard: board up: {r.stdout.decode().splitlines()[0]}")
        print(f"board (emulated ARM926EJ-S): {r.stdout.decode().splitlines()[-1]}", flush=True)
        print(f"The emulated board serves http://127.0.0.1:{port}/ (flash: {os.path.abspath(flash)}). Ctrl-C stops it.", flush=True)
        while not stopping and board.proc.poll() is None:
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    finally:
        ended = board.proc.poll() is not None
        board.stop()
    if ended and not stopping:
        print("emuboard: the board stopped by itself", file=sys.stderr)
        return 1
    print("emuboard: stopped (flash synced)")
    return 0


if __name__ == "__main__":
    parser = boot_options()
    if sys.argv[1:2] != ["boot"]:
        parser.error("the only command is boot")
    sys.exit(boot_and_serve(parser.parse_args(sys.argv[2:])))
