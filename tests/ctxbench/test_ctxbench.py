"""The installed ctxbench, run as a user runs it: the report line, the exit
status and, with the fault library preloaded, every failure path and the
report of a faked clock."""

import os
import re
import shlex
import shutil
import struct
import subprocess
import unittest

STAGE = os.environ["STAGE_DIR"]
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
KIND = os.environ["BUILD_KIND"]
STATIC = os.environ.get("LINKAGE") == "static"
FAULT_LIB = os.environ.get("CTXBENCH_FAULT_LIB", "")
PROGRAM = os.path.join(STAGE, "bin", "ctxbench")

# qemu-arm runs the board binary several times slower.
TIMEOUT = 60 if EMULATOR else 20

REPORT = re.compile(r"2000  thread context switches in (\d+)ns \((\d+\.\d)ns/ctxsw\)\n")


def asan_runtime():
    """ASan must come first among the loaded libraries, and takes malloc before
    any preloaded library: in the sanitizer build the fault library follows it
    and cannot fail an allocation."""
    ldd = subprocess.run(["ldd", PROGRAM], capture_output=True, text=True).stdout
    return re.search(r"libasan\.so\S* => (\S+)", ldd).group(1)


def run(*args, fault=None):
    env = dict(os.environ)
    env.pop("CTXBENCH_FAULT", None)
    cmd = [PROGRAM, *args]
    if fault is not None:
        env["CTXBENCH_FAULT"] = fault
        if EMULATOR:
            # Into the guest only: qemu itself must not load a board library.
            cmd = ["-E", "LD_PRELOAD=" + FAULT_LIB] + cmd
        elif KIND == "sanitize":
            env["LD_PRELOAD"] = asan_runtime() + ":" + FAULT_LIB
        else:
            env["LD_PRELOAD"] = FAULT_LIB
    return subprocess.run(EMULATOR + cmd, env=env, capture_output=True, text=True, timeout=TIMEOUT)


def single(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class Run(unittest.TestCase):
    def check_report(self, proc):
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stderr, "")
        m = REPORT.fullmatch(proc.stdout)
        self.assertIsNotNone(m, "not one report line: %r" % proc.stdout)
        elapsed = int(m.group(1))
        self.assertGreater(elapsed, 0)
        # Below 2^53 the int converts exactly, so this is the program's
        # single-precision division.
        self.assertEqual(m.group(2), "%.1f" % single(single(elapsed) / 2000))

    def test_complete_run(self):
        self.check_report(run())

    def test_arguments_are_ignored(self):
        self.check_report(run("-h", "--count=5", "10"))

    @unittest.skipUnless(KIND == "host" and shutil.which("valgrind"), "valgrind runs the host build")
    def test_clean_under_valgrind(self):
        proc = subprocess.run(
            ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
             "--errors-for-leak-kinds=definite,indirect", PROGRAM],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "")
        self.assertRegex(proc.stdout, REPORT)


@unittest.skipIf(STATIC, "a static program takes no preloaded library")
class Report(unittest.TestCase):
    """The report line from two faked clock readings."""

    CASES = [
        # start ns, end ns, report line
        (1765800000950000000, 1765800001050000100,
         "2000  thread context switches in 100000100ns (50000.0ns/ctxsw)\n"),
        (1765800000000000000, 1765800000001234567,
         "2000  thread context switches in 1234567ns (617.3ns/ctxsw)\n"),
        (1765800000999999999, 1765800001000000000,
         "2000  thread context switches in 1ns (0.0ns/ctxsw)\n"),
        # The clock set back by one second: the elapsed time wraps modulo 2^64.
        (1765800001000000000, 1765800000000000000,
         "2000  thread context switches in 18446744072709551616ns (9223372474941440.0ns/ctxsw)\n"),
    ]

    def test_report_line(self):
        for start, end, line in self.CASES:
            with self.subTest(elapsed=end - start):
                proc = run(fault="clock_ns=%d,%d" % (start, end))
                self.assertEqual((proc.stdout, proc.stderr, proc.returncode), (line, "", 0))


@unittest.skipIf(STATIC, "a static program takes no preloaded library")
class Failure(unittest.TestCase):
    CASES = [
        # fault, standard output
        ("affinity=1", "Set CPU affinity failue, ERROR:Invalid argument\n"),
        # The partner's pinning fails: the run ends at once instead of hanging
        # (the timeout of run() bounds the wait), and nothing looks measured.
        ("affinity=2", "Set CPU affinity failue, ERROR:Invalid argument\n"),
        ("malloc", "futex is nullptr.\n"),
        ("create", "pthread_create is error.\n"),
        ("clock=1", ""),
        ("clock=2", ""),
    ]

    def test_failure(self):
        for fault, out in self.CASES:
            with self.subTest(fault=fault):
                if fault == "malloc" and KIND == "sanitize":
                    self.skipTest("ASan's allocator cannot be made to fail")
                proc = run(fault=fault)
                self.assertEqual((proc.stdout, proc.stderr, proc.returncode), (out, "", 1))


@unittest.skipUnless(KIND == "board", "the board build's binary")
class BoardBinary(unittest.TestCase):
    def test_armv5te_soft_float_executable(self):
        file = subprocess.run(["file", "-L", PROGRAM], capture_output=True, text=True).stdout
        self.assertIn("ELF 32-bit LSB", file)
        self.assertIn("ARM, EABI5", file)
        attrs = subprocess.run(["readelf", "-A", PROGRAM], capture_output=True, text=True).stdout
        self.assertRegex(attrs, r"Tag_CPU_arch: v5TE\n")
        self.assertNotRegex(attrs, r"Tag_(FP|VFP|Advanced_SIMD|MVE)_arch")
        self.assertNotRegex(attrs, r"Tag_ABI_VFP_args")


@unittest.skipIf(KIND == "sanitize", "the sanitizer runtimes bring their own libraries")
class Linkage(unittest.TestCase):
    def test_needs_the_c_library_only(self):
        dyn = subprocess.run(["readelf", "-d", PROGRAM], capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dyn)
        self.assertEqual([n for n in needed if not n.startswith(("libc.so", "ld-linux"))], [])
        if STATIC:
            self.assertEqual(needed, [])
            headers = subprocess.run(["readelf", "-l", PROGRAM], capture_output=True, text=True).stdout
            self.assertNotIn("Requesting program interpreter", headers)


if __name__ == "__main__":
    unittest.main()
