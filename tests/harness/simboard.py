"""A simulated board for running the installed CGI programs as the web server would.

Each test builds a board in a temporary directory of its own:

    ROOT/flash/          mounted at /mnt/mtdblock0 (the settings files)
    ROOT/iio/            mounted at /sys/bus/iio/devices/iio:device0 (in_voltage<N>_raw)
    ROOT/pwm/            mounted at /sys/class/pwm (pwmchip<N>/export, pwmchip<N>/pwm0/...)
    ROOT/tmp/            mounted at /tmp (state's stream slots: the board's own)

and runs a program from $STAGE_DIR/www/cgi-bin inside bubblewrap, which lays
those directories over the fixed paths the programs use, with a clean
environment (PATH, QUERY_STRING when given, and HTTP_SEC_FETCH_SITE, the
browser's Sec-Fetch-Site as a web server passes it, and other variables of
the request, such as HTTP_ORIGIN, when given), under
$EMULATOR when set.

    board = Board(tmpdir, adc={3: b"17\\n"}, pwm_chips=(0,))
    r = board.run("adc", adc_query(channel=3))
    r.status, r.stdout, r.stderr, r.files[value_file(3)]

The result and the paths are those of cases.py, shared with the emulated
board (emuboard.py).

BoardTest is a unittest base class that makes a board per call, removes it
after the test and fails a run whose stderr holds a sanitizer report.
Environment (set by add_stage_test): STAGE_DIR, EMULATOR, BUILD_KIND, BUILD_DIR.
Standard library only; needs root for bwrap and for the full-flash mount.
"""

import concurrent.futures
import ctypes
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from .cases import FLASH, IIO, LOCK_WAIT_SECONDS, PWM, Result

CLONE_NEWNS = 0x00020000

STAGE_DIR = os.environ.get("STAGE_DIR", "")
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
BUILD_KIND = os.environ.get("BUILD_KIND", "host")
BUILD_DIR = os.environ.get("BUILD_DIR", "")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def in_sight(*paths):
    """The real folders of PATHS (empty ones left out), none inside another:
    what a sandbox binds again at its own path over the board's /tmp."""
    real = sorted({os.path.realpath(p) for p in paths if p})
    kept = []
    for path in real:
        if not any(path == k or path.startswith(k + "/") for k in kept):
            kept.append(path)
    return kept


# Status of a run that a sanitizer ended; never one of the programs' own.
SANITIZER_STATUS = 86
SANITIZER_REPORT = re.compile(rb"Sanitizer|runtime error:")

# Execs its arguments with SIGCHLD ignored, as some web servers start CGI
# programs; Python's own ignored SIGPIPE and SIGXFSZ are set back first.
IGNORE_SIGCHLD = ("import os, signal, sys; "
                  "[signal.signal(s, signal.SIG_DFL) for s in (signal.SIGPIPE, signal.SIGXFSZ)]; "
                  "signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.execvp(sys.argv[1], sys.argv[1:])")

# Programs get a few seconds each; qemu-arm and sanitizers are slow, not stuck.
TIMEOUT = 60

# The calls that a run with trace=True records.
OPEN_CALLS = ("open", "openat", "creat")


def cgi_path(prog):
    """The installed program PROG (uart, adc, dutyprobe, state)."""
    return os.path.join(STAGE_DIR, "www", "cgi-bin", prog)


_private = False


def private_mounts():
    """Makes the mounts this process makes from here on its own: bwrap binds
    the whole host tree into each sandbox, mount by mount, and fails when
    one goes away meanwhile, as another test's full flash does when that
    test ends. This process and the sandboxes it starts still see them.
    Left as it is where it cannot be had (a process with threads)."""
    global _private
    if not _private:
        if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNS) == 0:
            subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        _private = True


class Board:
    """A board directory tree under ROOT.

    flash: "rw" (the default), "ro" (bound read-only), "missing" (no
    /mnt/mtdblock0 at all), "file" (an empty file in the folder's place) or
    "full" (a tmpfs of 4 KiB for each of
    flash_files, filled to the last byte; call close() to unmount it).
    flash_files: {name: bytes} present in the flash before the run.
    adc: {channel: bytes} value files in_voltage<channel>_raw.
    adc_readonly: channels whose value file the program may read, not write.
    pwm_chips: chip numbers with export and pwm0/{enable,period,duty_cycle},
    all empty files.
    umask: the web server's umask, which the programs start with.
    file_size_limit: bytes the programs may write into a file
    (RLIMIT_FSIZE), None for no limit.
    boot_id: a file whose text the programs read as the kernel's boot id
    (another boot's), None for the host's own; may be set at any time.
    """

    def __init__(self, root, flash="rw", flash_files=None, adc=None,
                 adc_readonly=(), pwm_chips=(), umask=0o022, file_size_limit=None):
        self.root = root
        self.umask = umask
        self.file_size_limit = file_size_limit
        self.flash_mode = flash
        self.flash = os.path.join(root, "flash")
        # The device folder inside a folder of its own, as the kernel's is
        # in /sys/bus/iio/devices: a test can take it away and bring it back.
        self.iio = os.path.join(root, "iio", os.path.basename(IIO))
        self.pwm = os.path.join(root, "pwm")
        self.adc_readonly = tuple(adc_readonly)
        self.tmp = os.path.join(root, "tmp")
        self.mounted = False
        os.makedirs(self.iio)
        os.makedirs(self.pwm)
        # As a board's /tmp: every program on the board shares it (state's
        # stream slots are there), no other board does.
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.tmp_read_only = False
        self.boot_id = None
        if flash == "file":
            write_file(self.flash, b"")
        elif flash != "missing":
            os.makedirs(self.flash)
        if flash == "full":
            private_mounts()
            # A page for each file it holds, then filled up.
            size = 4096 * max(1, len(flash_files or {}))
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755",
                            "board-flash", self.flash], check=True)
            self.mounted = True
        for name, data in (flash_files or {}).items():
            write_file(os.path.join(self.flash, name), data)
        if flash == "full":
            fill_up(os.path.join(self.flash, "fill"))
        for channel, data in (adc or {}).items():
            write_file(os.path.join(self.iio, f"in_voltage{channel}_raw"), data)
        for chip in pwm_chips:
            base = os.path.join(self.pwm, f"pwmchip{chip}")
            for name in ("export", "pwm0/enable", "pwm0/period", "pwm0/duty_cycle"):
                write_file(os.path.join(base, name), b"")

    def close(self):
        """Unmounts the full flash; the directory tree stays."""
        if self.mounted:
            subprocess.run(["umount", self.flash], check=True)
            self.mounted = False

    def sandbox_args(self):
        """The bwrap options that lay this board over the real paths."""
        # The board's folder, the repository and the build stay in sight
        # where they are, should they be in the host's /tmp: the programs
        # run from there, and tools in the sandbox write their logs there.
        args = ["bwrap", "--dev-bind", "/", "/", "--die-with-parent", "--bind", self.tmp, "/tmp"]
        for path in in_sight(self.root, REPO, BUILD_DIR, STAGE_DIR):
            args += ["--bind", path, path]
        if self.tmp_read_only:
            args += ["--remount-ro", "/tmp"]
        if self.boot_id:
            args += ["--ro-bind", self.boot_id, "/proc/sys/kernel/random/boot_id"]
        args += ["--tmpfs", "/mnt"]
        if self.flash_mode in ("ro", "file"):
            args += ["--ro-bind", self.flash, FLASH]
        elif self.flash_mode != "missing":
            args += ["--bind", self.flash, FLASH]
        args += ["--tmpfs", "/sys", "--bind", os.path.dirname(self.iio), os.path.dirname(IIO),
                 "--bind", self.pwm, PWM]
        for channel in self.adc_readonly:
            path = f"in_voltage{channel}_raw"
            args += ["--ro-bind", os.path.join(self.iio, path), f"{IIO}/{path}"]
        return args

    def command(self, prog, query=None, trace_file=None, sigchld_ignored=False, trace_calls=OPEN_CALLS,
                fetch_site=None, request_env=None):
        """argv and environment that run PROG on this board; with
        SIGCHLD_IGNORED, PROG starts with SIGCHLD ignored; FETCH_SITE, when
        not None, is the request's HTTP_SEC_FETCH_SITE, and REQUEST_ENV more
        of the request's variables ({name: value}). With TRACE_FILE,
        strace writes TRACE_CALLS there, from PROG and every process it
        starts, each file descriptor shown with its path (-y)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if query is not None:
            env["QUERY_STRING"] = query
        if fetch_site is not None:
            env["HTTP_SEC_FETCH_SITE"] = fetch_site
        env.update(request_env or {})
        if BUILD_KIND == "sanitize":
            # A report must not pass for the programs' own status 1; leak
            # checks cannot run while strace holds the process.
            leaks = 0 if trace_file else 1
            env["ASAN_OPTIONS"] = f"exitcode={SANITIZER_STATUS}:detect_leaks={leaks}"
            env["UBSAN_OPTIONS"] = f"exitcode={SANITIZER_STATUS}:halt_on_error=1:print_stacktrace=1"
        # Ignored inside the sandbox: bwrap waits for its child through SIGCHLD.
        ignore = [sys.executable, "-c", IGNORE_SIGCHLD] if sigchld_ignored else []
        argv = self.sandbox_args() + ["--"] + ignore + EMULATOR + [cgi_path(prog)]
        if self.file_size_limit is not None:
            argv = ["prlimit", f"--fsize={self.file_size_limit}", "--"] + argv
        if trace_file:
            argv = ["strace", "-f", "-qq", "-y", "-o", trace_file,
                    "-e", "trace=" + ",".join(trace_calls)] + argv
        return argv, env

    def start(self, prog, query=None, trace_file=None, sigchld_ignored=False, trace_calls=OPEN_CALLS,
              fetch_site=None, request_env=None):
        """Starts PROG; for runs that must overlap. Finish with collect()."""
        argv, env = self.command(prog, query, trace_file, sigchld_ignored, trace_calls, fetch_site, request_env)
        return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                umask=self.umask)

    def collect(self, proc):
        """Waits for a run that start() began; its Result (files as now)."""
        out, err = proc.communicate(timeout=TIMEOUT)
        return Result(status=proc.returncode, stdout=out, stderr=err, files=self.files())

    def run(self, prog, query=None, trace=False, sigchld_ignored=False, fetch_site=None, request_env=None):
        """Runs PROG with QUERY_STRING=QUERY (unset when None) and waits.

        With trace, Result.opens lists every open of a board file by the
        program and the shells and commands it started, in order.
        """
        trace_file = os.path.join(self.root, "strace.log") if trace else None
        result = self.collect(self.start(prog, query, trace_file, sigchld_ignored, fetch_site=fetch_site,
                                         request_env=request_env))
        if trace:
            with open(trace_file) as f:
                result.opens = parse_opens(f.read())
            os.unlink(trace_file)
        return result

    def files(self, directory=None):
        """{board path: bytes} of every file of the board as it is now, or
        of those below the board folder DIRECTORY (FLASH, IIO, PWM)."""
        found = {}
        for host, board in ((self.flash, FLASH), (self.iio, IIO), (self.pwm, PWM)):
            if directory not in (None, board) or not os.path.isdir(host):
                continue
            for dirpath, _, names in os.walk(host):
                for name in names:
                    path = os.path.join(dirpath, name)
                    if path == os.path.join(self.flash, "fill") and self.flash_mode == "full":
                        continue
                    # A FIFO or a device node in a test's flash is no file
                    # with contents: reading it could wait for ever.
                    if not os.path.isfile(path):
                        continue
                    # Requests still running beside this one may rename
                    # their temporary copies away between listing and reading.
                    try:
                        with open(path, "rb") as f:
                            found[board + path[len(host):]] = f.read()
                    except FileNotFoundError:
                        continue
        return found


OPEN_LINE = re.compile(r'^\d+\s+(?:open|openat|creat)\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)", ([A-Z_|]+).*\) = (-?\d+)')


def parse_opens(log):
    """(path, flags, succeeded) of the opens of board files in an strace -f log.

    O_LARGEFILE is left out: a 32-bit C library adds it to every open.
    """
    opens = []
    for line in log.splitlines():
        m = OPEN_LINE.match(line)
        if m and m.group(1).startswith((FLASH + "/", IIO + "/", PWM + "/")):
            flags = "|".join(f for f in m.group(2).split("|") if f != "O_LARGEFILE")
            opens.append((m.group(1), flags, int(m.group(3)) >= 0))
    return opens


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def fill_up(path):
    """Writes PATH until its file system has no byte left."""
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 512)
        except OSError:
            pass


class BoardTest(unittest.TestCase):
    """Base class: self.board(...) makes a board that the test cleans up,
    self.run_on(board, ...) runs a program there and fails on sanitizer reports."""

    def board(self, **kwargs):
        root = tempfile.mkdtemp(prefix="simboard-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        b = Board(root, **kwargs)
        self.addCleanup(b.close)
        return b

    def run_on(self, board, prog, query=None, trace=False, sigchld_ignored=False, fetch_site=None, request_env=None):
        r = board.run(prog, query, trace, sigchld_ignored, fetch_site, request_env)
        self.assert_no_sanitizer_report(r)
        return r

    def run_at_once(self, board, prog, queries, at_once=None):
        """Runs PROG on BOARD for each of QUERIES, AT_ONCE at a time (all
        at once when None); (Result, seconds it took) of each, in order."""
        def one(q):
            started = time.monotonic()
            r = board.collect(board.start(prog, q))
            return r, time.monotonic() - started
        with concurrent.futures.ThreadPoolExecutor(at_once or len(queries)) as pool:
            return list(pool.map(one, queries))

    def assert_done_or_refused(self, r, took, done, refused):
        """R, a run that took TOOK seconds, is (stdout, stderr, status)
        DONE, or REFUSED after the whole of the lock's wait: requests that
        queue for a lock, under qemu-arm on a busy machine, may wait out
        its bound. Whether it was done."""
        self.assert_no_sanitizer_report(r)
        if (r.stdout, r.stderr, r.status) == refused:
            self.assertGreaterEqual(took, LOCK_WAIT_SECONDS, "refused before the wait was over")
            return False
        self.assertEqual((r.stdout, r.stderr, r.status), done)
        return True

    def assert_no_sanitizer_report(self, r):
        self.assertNotEqual(r.status, SANITIZER_STATUS, r.stderr.decode(errors="replace"))
        self.assertIsNone(SANITIZER_REPORT.search(r.stderr), r.stderr.decode(errors="replace"))
