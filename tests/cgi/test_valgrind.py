"""The installed CGI programs under valgrind memcheck, in the simulated board
(host build): a table of requests for each program, from the ordinary one to
its failures. Each run must give the reply, standard error and status of a
run without valgrind, with no memory error and no leak; what is still in use
at exit must not grow with the query (a 120 KiB query keeps what a short one
keeps). The shells that uart and dutyprobe start are not traced. ctxbench's
run under valgrind is in tests/ctxbench."""

import os
import re
import shutil
import subprocess
import unittest

from harness.simboard import BUILD_KIND, TIMEOUT, BoardTest
from harness.cases import FULL_SCALE, adc_query, duty_query, uart_query
from harness.replies import ADC_QUERY, DUTY_QUERY, UART_QUERY, untimed

# Never a status of the programs' own.
VALGRIND_STATUS = 99
VALGRIND = ["valgrind", f"--error-exitcode={VALGRIND_STATUS}", "--leak-check=full",
            "--show-leak-kinds=definite,indirect,possible",
            "--errors-for-leak-kinds=definite,indirect,possible"]
IN_USE = re.compile(r"in use at exit: ([\d,]+) bytes in ([\d,]+) blocks")
ERRORS = re.compile(r"ERROR SUMMARY: (\d+) errors")

LONG_TAIL = "&x=" + "%s%n<b>" * (120 * 1024 // 7)

# (program, name, query, board options); each program's first case is the
# short query that the LONG case must match in memory kept at exit.
CASES = [
    ("uart", "stored", UART_QUERY, {}),
    ("uart", "stored_long", UART_QUERY + LONG_TAIL, {}),
    ("uart", "absent", None, {}),
    ("uart", "invalid", "ur_port=2&ur_baud=x", {}),
    ("uart", "too_long_for_record", uart_query(baud=-2147483648, r485=-2147483648), {}),
    ("uart", "open_fails", UART_QUERY, dict(flash="ro")),
    ("uart", "write_fails", UART_QUERY, dict(flash="full")),
    ("adc", "read", ADC_QUERY, {}),
    ("adc", "read_long", ADC_QUERY + LONG_TAIL, {}),
    ("adc", "absent", None, {}),
    ("adc", "channel_outside_table", adc_query(1, 2, 6), {}),
    ("adc", "open_fails", adc_query(1, 2, 4), {}),
    # Nothing read: no byte of the buffer may count.
    ("adc", "empty_value_file", ADC_QUERY, dict(adc={3: b""})),
    ("dutyprobe", "read", DUTY_QUERY, {}),
    ("dutyprobe", "read_long", DUTY_QUERY + LONG_TAIL, {}),
    ("dutyprobe", "invalid", "pwm_ch=0&period=", {}),
    ("dutyprobe", "open_fails", duty_query(adc_ch=12), {}),
    ("dutyprobe", "refused_state", duty_query(duty=2000000), {}),
    ("dutyprobe", "missing_chip", duty_query(pwm_ch=4), {}),
    ("state", "snapshot", None, {}),
    ("state", "refused_long", "stream=1" + LONG_TAIL, {}),
    ("state", "flash_missing", "", dict(flash="missing")),
    ("state", "settings_damaged", "", dict(flash_files={"uart.ini": b"2,9600"}, adc={3: b""})),
]


@unittest.skipUnless(BUILD_KIND == "host", "valgrind runs the host build")
@unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
class Memcheck(BoardTest):
    def make_board(self, options):
        return self.board(**{"adc": {3: b"%d\n" % FULL_SCALE}, "pwm_chips": (0,), **options})

    def memcheck(self, prog, query, options):
        """Runs PROG under valgrind on a board; (Result, in-use bytes at exit)."""
        board = self.make_board(options)
        log = os.path.join(board.root, "valgrind.log")
        argv, env = board.command(prog, query)
        cut = argv.index("--") + 1
        argv = argv[:cut] + VALGRIND + [f"--log-file={log}"] + argv[cut:]
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, umask=board.umask)
        result = board.collect(proc)
        with open(log) as f:
            report = f.read()
        self.assertNotEqual(result.status, VALGRIND_STATUS, report)
        self.assertEqual(ERRORS.search(report).group(1), "0", report)
        return result, IN_USE.search(report).group(1)

    def test_requests(self):
        kept = {}
        for prog, name, query, options in CASES:
            with self.subTest(prog=prog, case=name):
                plain = self.run_on(self.make_board(options), prog, query)
                r, in_use = self.memcheck(prog, query, options)
                # state's object leads with the time it was read at.
                self.assertEqual((untimed(r.stdout), r.stderr, r.status),
                                 (untimed(plain.stdout), plain.stderr, plain.status))
                self.assertEqual(r.files, plain.files)
                if name.endswith("_long"):
                    self.assertEqual(in_use, kept[prog], "memory kept at exit grows with the query")
                kept.setdefault(prog, in_use)


if __name__ == "__main__":
    unittest.main(verbosity=2)
