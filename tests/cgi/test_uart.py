"""uart in the simulated board: reply, settings record, port copies, failures."""

import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from simboard import BoardTest  # noqa: E402
from replies import (ABSENT, INVALID, MISSING, SETTINGS, UART_COPY, UART_ECHO, UART_OK,  # noqa: E402
                     UART_OPEN_FAILED, UART_TOO_LONG, UART_WRITE_FAILED, head)


def query(port=2, baud=115200, data=8, parity=0, stop=1, flow=0, r485=0):
    return f"ur_port={port}&ur_baud={baud}&ur_data={data}&ur_parity={parity}&ur_stop={stop}&ur_flow={flow}&ur_485={r485}"


def echo(port, baud, data, parity, stop, flow):
    return UART_ECHO % (port, baud, data, parity, stop, flow)


def record(text):
    return text.encode().ljust(30, b"\0")


def copy_path(port):
    return UART_COPY % port


class Store(BoardTest):
    def test_normal_query(self):
        board = self.board()
        q = query()
        r = self.run_on(board, "uart", q)
        self.assertEqual(r.stdout, head("uart", q) + echo(2, 115200, 8, 0, 1, 0) + UART_OK)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        rec = b"2,115200,8,0,1,0,0" + b"\0" * 12
        self.assertEqual(r.files, {SETTINGS: rec, copy_path(2): rec})
        mode = stat.S_IMODE(os.stat(os.path.join(board.flash, "uart.ini")).st_mode)
        self.assertEqual(mode, 0o644)

    def test_records_and_copies(self):
        # (name, query fields, record text, port copy or None)
        cases = [
            ("port_1", dict(port=1), "1,115200,8,0,1,0,0", 1),
            ("port_10", dict(port=10), "10,115200,8,0,1,0,0", 10),
            ("port_010_is_decimal", dict(port="010"), "10,115200,8,0,1,0,0", 10),
            ("port_0", dict(port=0), "0,115200,8,0,1,0,0", None),
            ("port_11", dict(port=11), "11,115200,8,0,1,0,0", None),
            ("port_minus_1", dict(port=-1), "-1,115200,8,0,1,0,0", None),
            ("negative_baud", dict(baud=-1), "2,-1,8,0,1,0,0", 2),
            ("485_is_seventh_number", dict(port=3, r485=1), "3,115200,8,0,1,0,1", 3),
            ("twenty_nine_characters", dict(port=10, baud=-2147483648, data=-8, parity=-2, stop=-2, flow=-1, r485=-1),
             "10,-2147483648,-8,-2,-2,-1,-1", 10),
        ]
        for name, fields, text, port in cases:
            with self.subTest(name):
                board = self.board()
                r = self.run_on(board, "uart", query(**fields))
                self.assertTrue(r.stdout.endswith(UART_OK), r.stdout)
                self.assertEqual(r.status, 0)
                expected = {SETTINGS: record(text)}
                if port is not None:
                    expected[copy_path(port)] = record(text)
                self.assertEqual(r.files, expected)

    def test_longer_file_keeps_its_tail(self):
        old = bytes(range(64))
        board = self.board(flash_files={"uart.ini": old})
        r = self.run_on(board, "uart", query(port=5))
        new = record("5,115200,8,0,1,0,0") + old[30:]
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {SETTINGS: new, copy_path(5): new})

    def test_oversize_record_changes_nothing(self):
        old = {"uart.ini": b"previous settings".ljust(30, b"\0"), "uart10.ini": b"old copy"}
        board = self.board(flash_files=old)
        before = board.files()
        q = query(port=10, baud=-2147483648, data=-8, parity=-2, stop=-2, flow=-1, r485=-10)
        r = self.run_on(board, "uart", q)
        self.assertEqual(r.stdout, head("uart", q) + echo(10, -2147483648, -8, -2, -2, -1) + UART_TOO_LONG)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.files, before)

    def test_invalid_requests_change_nothing(self):
        cases = [
            ("absent", None, MISSING),
            ("empty", "", INVALID),
            ("six_fields", "ur_port=2&ur_baud=9600&ur_data=8&ur_parity=0&ur_stop=1&ur_flow=0", INVALID),
            ("letters_in_485", query(r485="x"), INVALID),
            ("upper_case_keys", query().upper(), INVALID),
            ("out_of_range_baud", query(baud=4294967296), INVALID),
        ]
        for name, q, message in cases:
            with self.subTest(name):
                board = self.board(flash_files={"uart.ini": b"old".ljust(30, b"\0"), "uart2.ini": b"copy"})
                before = board.files()
                r = self.run_on(board, "uart", q, trace=True)
                line = ABSENT if q is None else q
                self.assertEqual(r.stdout, head("uart", line) + message)
                self.assertEqual(r.status, 0)
                self.assertEqual(r.opens, [])
                self.assertEqual(r.files, before)


class Failures(BoardTest):
    def test_open_failure(self):
        # (name, board, stderr, board files opened)
        cases = [
            ("read_only_flash", dict(flash="ro", flash_files={"uart.ini": b"old"}), b"SPI: Read-only file system\n",
             [SETTINGS]),
            ("read_only_erased_flash", dict(flash="ro"), b"SPI: Read-only file system\n", [SETTINGS]),
            ("missing_flash", dict(flash="missing"), b"SPI: No such file or directory\n", []),
        ]
        for name, kwargs, perror, opened in cases:
            with self.subTest(name):
                board = self.board(**kwargs)
                before = board.files()
                q = query()
                r = self.run_on(board, "uart", q, trace=True)
                self.assertEqual(r.stdout, head("uart", q) + echo(2, 115200, 8, 0, 1, 0) + UART_OPEN_FAILED)
                self.assertEqual(r.stderr, perror)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, before)
                # No cp ran.
                self.assertEqual([path for path, _, _ in r.opens], opened)

    def test_write_failure_is_reported_and_not_copied(self):
        board = self.board(flash="full")
        q = query()
        r = self.run_on(board, "uart", q)
        self.assertEqual(r.stdout, head("uart", q) + echo(2, 115200, 8, 0, 1, 0) + UART_OK + UART_WRITE_FAILED)
        self.assertEqual(r.stderr, b"SPI: No space left on device\n")
        self.assertEqual(r.status, 1)
        # A first settings file appears whole or not at all.
        self.assertEqual(r.files, {})


class Concurrent(BoardTest):
    def test_each_port_copy_holds_its_own_record(self):
        board = self.board()
        # Two requests per port, each with a baud rate of its own.
        requests = [(port, 1000 * round_ + port) for round_ in (1, 2) for port in range(1, 11)]
        procs = [board.start("uart", query(port=port, baud=baud)) for port, baud in requests]
        results = [board.collect(p) for p in procs]
        for r in results:
            self.assert_no_sanitizer_report(r)
            self.assertEqual(r.status, 0, r.stderr)
            self.assertTrue(r.stdout.endswith(UART_OK))
        records = {port: {record(f"{port},{baud},8,0,1,0,0") for p, baud in requests if p == port}
                   for port in range(1, 11)}
        files = board.files()
        self.assertIn(files.pop(SETTINGS), set().union(*records.values()))
        self.assertEqual(sorted(files), sorted(copy_path(p) for p in range(1, 11)))
        for port in range(1, 11):
            self.assertIn(files[copy_path(port)], records[port], f"port copy {port}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
