"""uart in the simulated board: reply, settings record, port copies, failures."""

import os
import stat
import unittest

from harness.simboard import BoardTest
from harness.cases import RECORD_SIZE, SETTINGS, padded_record, uart_copy, uart_query, uart_record
from harness.replies import (ABSENT, INVALID, LOCK_WAITED_OUT, MISSING, OTHER_SITE_REFUSED, OTHER_SITE_REQUESTS,
                             UART_LOCK_FAILED, UART_OK, UART_OPEN_FAILED, UART_TOO_LONG, UART_WRITE_FAILED, head,
                             uart_echo)

# The C library's text for EIO, which a short write reports: musl's (the
# static build) is not glibc's.
EIO_TEXT = b"I/O error" if os.environ.get("LINKAGE") == "static" else b"Input/output error"


class Store(BoardTest):
    def test_normal_query(self):
        # Stored 0644 whatever the server's umask: with 0 a mode asked
        # for more widely would leave the settings writable by anyone.
        for umask in (0o022, 0o000):
            with self.subTest(umask=oct(umask)):
                board = self.board(umask=umask)
                q = uart_query()
                r = self.run_on(board, "uart", q)
                self.assertEqual(r.stdout, head("uart", q) + uart_echo() + UART_OK)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                rec = b"2,115200,8,0,1,0,0" + b"\0" * 12
                self.assertEqual(r.files, {SETTINGS: rec, uart_copy(2): rec})
                for name in ("uart.ini", "uart2.ini"):
                    mode = stat.S_IMODE(os.stat(os.path.join(board.flash, name)).st_mode)
                    self.assertEqual(oct(mode), oct(0o644), name)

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
                r = self.run_on(board, "uart", uart_query(**fields))
                self.assertTrue(r.stdout.endswith(UART_OK), r.stdout)
                self.assertEqual(r.status, 0)
                expected = {SETTINGS: padded_record(text)}
                if port is not None:
                    expected[uart_copy(port)] = padded_record(text)
                self.assertEqual(r.files, expected)

    def test_longer_file_keeps_its_tail(self):
        old = bytes(range(64))
        board = self.board(flash_files={"uart.ini": old})
        r = self.run_on(board, "uart", uart_query(port=5))
        new = uart_record(port=5) + old[RECORD_SIZE:]
        self.assertEqual(r.status, 0)
        self.assertEqual(r.files, {SETTINGS: new, uart_copy(5): new})

    def test_oversize_record_changes_nothing(self):
        old = {"uart.ini": b"previous settings".ljust(30, b"\0"), "uart10.ini": b"old copy"}
        board = self.board(flash_files=old)
        before = board.files()
        fields = dict(port=10, baud=-2147483648, data=-8, parity=-2, stop=-2, flow=-1, r485=-10)
        q = uart_query(**fields)
        r = self.run_on(board, "uart", q)
        self.assertEqual(r.stdout, head("uart", q) + uart_echo(**fields) + UART_TOO_LONG)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.files, before)

    def test_invalid_requests_change_nothing(self):
        cases = [
            ("absent", None, MISSING),
            ("empty", "", INVALID),
            ("six_fields", "ur_port=2&ur_baud=9600&ur_data=8&ur_parity=0&ur_stop=1&ur_flow=0", INVALID),
            ("letters_in_485", uart_query(r485="x"), INVALID),
            ("upper_case_keys", uart_query().upper(), INVALID),
            ("out_of_range_baud", uart_query(baud=4294967296), INVALID),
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
        # (name, board, reply after the echo line, stderr, board files opened)
        cases = [
            ("read_only_flash", dict(flash="ro", flash_files={"uart.ini": b"old"}), UART_OPEN_FAILED,
             b"SPI: Read-only file system\n", [SETTINGS]),
            ("read_only_erased_flash", dict(flash="ro"), UART_OPEN_FAILED, b"SPI: Read-only file system\n",
             [SETTINGS]),
            # The flash folder, which the request locks before it opens the
            # settings file, cannot be opened: the settings file is out of
            # reach as well, and the reply is that file's.
            ("missing_flash", dict(flash="missing"), UART_OPEN_FAILED, b"SPI: No such file or directory\n", []),
            ("flash_folder_is_a_file", dict(flash="file"), UART_OPEN_FAILED, b"SPI: Not a directory\n", []),
        ]
        for name, kwargs, failure, perror, opened in cases:
            with self.subTest(name):
                board = self.board(**kwargs)
                before = board.files()
                q = uart_query()
                r = self.run_on(board, "uart", q, trace=True)
                self.assertEqual(r.stdout, head("uart", q) + uart_echo() + failure)
                self.assertEqual(r.stderr, perror)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, before)
                # No cp ran.
                self.assertEqual([path for path, _, _ in r.opens], opened)

    def test_write_failure_is_reported_and_not_copied(self):
        # The old port copy stays, and a first settings file appears whole
        # or not at all.
        cases = [
            ("full_flash", dict(flash="full"), b"SPI: No space left on device\n"),
            # A limit below the record's size makes the write a short one.
            ("short_write", dict(file_size_limit=RECORD_SIZE - 10), b"SPI: " + EIO_TEXT + b"\n"),
        ]
        for name, kwargs, perror in cases:
            with self.subTest(name):
                board = self.board(flash_files={"uart2.ini": b"old copy"}, **kwargs)
                q = uart_query()
                r = self.run_on(board, "uart", q)
                self.assertEqual(r.stdout, head("uart", q) + uart_echo() + UART_OK + UART_WRITE_FAILED)
                self.assertEqual(r.stderr, perror)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.files, {uart_copy(2): b"old copy"})


class OtherSite(BoardTest):
    def test_only_the_boards_own_pages_and_non_browsers_store(self):
        old = {"uart.ini": b"old".ljust(RECORD_SIZE, b"\0"), "uart2.ini": b"old copy"}
        for name, request, refused in OTHER_SITE_REQUESTS:
            with self.subTest(name):
                board = self.board(flash_files=old)
                before = board.files()
                q = uart_query()
                r = self.run_on(board, "uart", q, trace=True, request_env=request)
                if refused:
                    self.assertEqual((r.stdout, r.stderr, r.status), (OTHER_SITE_REFUSED, b"", 1))
                    self.assertEqual(r.opens, [])
                    self.assertEqual(r.files, before)
                else:
                    self.assertEqual((r.stdout, r.stderr, r.status), (head("uart", q) + uart_echo() + UART_OK, b"", 0))
                    self.assertEqual(r.files, {SETTINGS: uart_record(), uart_copy(2): uart_record()})


class Concurrent(BoardTest):
    def test_each_port_copy_holds_its_own_record(self):
        board = self.board()
        # Two requests per port, each with a baud rate of its own. Under
        # qemu-arm on a busy machine the last may wait out the lock's bound;
        # they then store nothing.
        requests = [(port, 1000 * round_ + port) for round_ in (1, 2) for port in range(1, 11)]
        queries = [uart_query(port=port, baud=baud) for port, baud in requests]
        stored = []
        for (port, baud), q, (r, took) in zip(requests, queries, self.run_at_once(board, "uart", queries)):
            reply = head("uart", q) + uart_echo(port=port, baud=baud)
            if self.assert_done_or_refused(r, took, (reply + UART_OK, b"", 0),
                                           (reply + UART_LOCK_FAILED, LOCK_WAITED_OUT % b"SPI", 1)):
                stored.append((port, baud))
        records = {port: {uart_record(port=port, baud=baud) for p, baud in stored if p == port}
                   for port in range(1, 11)}
        files = board.files()
        self.assertIn(files.pop(SETTINGS), set().union(*records.values()))
        self.assertEqual(sorted(files), sorted(uart_copy(p) for p in range(1, 11) if records[p]))
        for port in range(1, 11):
            if records[port]:
                self.assertIn(files[uart_copy(port)], records[port], f"port copy {port}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
