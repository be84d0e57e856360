"""state's bounds in the simulated board: a client that stops reading, the
cap on streams at once and the slots that hold it, whatever happens to
their folder. Minutes of waiting, apart from test_state.py so that the two
run side by side."""

import fcntl
import os
import select
import shutil
import stat
import subprocess
import time
import unittest

from harness.simboard import TIMEOUT, BoardTest, write_file
from harness.replies import (STREAM_BUSY, STREAM_NO_SLOT, STREAM_SLOT_FAILED, STREAM_SLOTS, STREAM_START, exported,
                             state_json)
from test_state import ADC, SLOT_DIR, Stream, set_output

# A stream whose client took no event for this long ends.
STALL_SECONDS = 30


def stream_request(board):
    """(stdout, stderr, status) of a stream request that the test expects
    refused; one that starts a stream instead is ended as soon as its
    start shows (status -9), not left to run its minutes."""
    proc = board.start("state", "stream=1")
    out = b""
    deadline = time.monotonic() + TIMEOUT
    while STREAM_START not in out:
        ready, _, _ = select.select([proc.stdout], [], [], max(deadline - time.monotonic(), 0))
        data = os.read(proc.stdout.fileno(), 65536) if ready else b""
        if not data:
            break
        out += data
    if STREAM_START in out:
        proc.kill()
    rest, err = proc.communicate(timeout=TIMEOUT)
    return out + rest, err, proc.returncode


class Bounds(BoardTest):
    def test_stalled_client(self):
        # A client that stops reading without closing: the stream ends
        # within its 30-second stall bound, with status 0, also when an
        # event is larger than what a pipe takes at once (a write that
        # waits for room would wait for ever). The client's pipe holds one
        # page, so the small events fill it within seconds.
        small = self.board(adc=ADC)
        large = self.board(adc=ADC, pwm_chips=range(10000000, 10000064))
        for chip in range(10000000, 10000064):
            set_output(large, chip, {})
            os.makedirs(os.path.join(large.pwm, f"pwmchip{chip}", "pwm0"), exist_ok=True)
        error = exported(10000000, error="period: No such file or directory")
        self.assertGreater(64 * len(state_json(error)), 4096)
        runs = []
        for name, board in (("small_events", small), ("event_larger_than_a_pipe_page", large)):
            argv, env = board.command("state", "stream=1")
            read_end, write_end = os.pipe()
            self.addCleanup(os.close, read_end)
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                    stderr=subprocess.PIPE)
            os.close(write_end)
            self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
            start = b""
            while not start.endswith(STREAM_START):
                ready, _, _ = select.select([read_end], [], [], TIMEOUT)
                self.assertTrue(ready, start)
                start += os.read(read_end, len(STREAM_START) - len(start))
            runs.append((name, proc))
        for name, proc in runs:
            with self.subTest(name):
                # Events until the pipe is full, then the bound.
                try:
                    err = proc.communicate(timeout=STALL_SECONDS + TIMEOUT)[1]
                except subprocess.TimeoutExpired:
                    self.fail("the stream outlived its stall bound")
                self.assertEqual((err, proc.returncode), (b"", 0))

    def test_stream_cap(self):
        board = self.board(adc=ADC)
        streams = []
        for _ in range(STREAM_SLOTS):
            s = Stream(self, board)
            streams.append(s)
        for s in streams:
            s.read_until(STREAM_START)
        r = self.run_on(board, "state", "stream=1")
        self.assertEqual((r.stdout, r.stderr, r.status), (STREAM_BUSY, b"", 1))
        # A slot is free again as soon as its stream has ended.
        self.assertEqual(streams.pop().close(), 0)
        again = Stream(self, board)
        self.assertEqual(again.read_until(STREAM_START), STREAM_START)
        again.event()
        # The first stream made the slots' folder, for its user alone.
        st = os.lstat(os.path.join(board.tmp, SLOT_DIR))
        self.assertEqual((stat.S_ISDIR(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid), (True, 0o700, os.geteuid()))

    def test_stream_cap_whatever_the_folder_goes_through(self):
        # The slots' folder taken away while 20 streams hold slots in it (a
        # /tmp cleaner), put aside for another, or made again at once by
        # another process of the same user; 20 more streams asked for at
        # once then. Within seconds 20 run, no more, and the 41st is told
        # 503; every one that ended did so with status 0 (a stream that
        # lost its slot) or 1 (told 503).
        # The folder goes at once (a stream may look in the middle of a
        # removal), and a stream that looks first may make the new one.
        folder_path = None
        def gone():
            os.rename(folder_path, folder_path + ".gone")
            return folder_path + ".gone"
        def removed():
            shutil.rmtree(gone())
        def put_aside():
            gone()
            os.makedirs(folder_path, 0o700, exist_ok=True)
        def made_again():
            shutil.rmtree(gone())
            os.makedirs(folder_path, 0o700, exist_ok=True)
        for change in (removed, put_aside, made_again):
            with self.subTest(change.__name__):
                board = self.board(adc=ADC)
                folder_path = os.path.join(board.tmp, SLOT_DIR)
                streams = [Stream(self, board) for _ in range(STREAM_SLOTS)]
                for s in streams:
                    s.read_until(STREAM_START)
                    s.event()
                change()
                streams += [Stream(self, board) for _ in range(STREAM_SLOTS)]
                deadline = time.monotonic() + TIMEOUT
                running = streams
                while len(running) > STREAM_SLOTS and time.monotonic() < deadline:
                    time.sleep(0.2)
                    running = [s for s in streams if s.proc.poll() is None]
                # Those that run go on, each holding its slot for seconds.
                for s in running:
                    s.read_until(b"data: ")
                for s in running:
                    s.read_until(b"data: ")
                self.assertEqual(len([s for s in streams if s.proc.poll() is None]), STREAM_SLOTS)
                ended = {(s.proc.returncode, s.proc.stderr.read()) for s in streams if s not in running}
                self.assertEqual(ended - {(0, b""), (1, b"")}, set())
                self.assertEqual(stream_request(board), (STREAM_BUSY, b"", 1))
                for s in running:
                    s.proc.stdout.close()
                self.assertEqual({s.close() for s in running}, {0})

    def test_slot_that_cannot_be_made(self):
        # Only a folder of the server's user alone holds the slots: one that
        # another user made first, or may write, would let that user hold
        # them. Each failure is said as what it is, not as slots all taken.
        path = "/tmp/" + SLOT_DIR
        def make(mode=0o700, owner=None, entry=None):
            def lay(board):
                folder = os.path.join(board.tmp, SLOT_DIR)
                os.mkdir(folder)
                os.chmod(folder, mode)
                if owner is not None:
                    os.chown(folder, owner, owner)
                if entry:
                    os.mkdir(os.path.join(folder, entry))
            return lay
        def file_in_its_place(board):
            write_file(os.path.join(board.tmp, SLOT_DIR), b"")
        def symlink_in_its_place(board):
            # To a folder of the same user, which the checks of the folder
            # opened would pass: what it names stays empty.
            elsewhere = os.path.join(board.tmp, "elsewhere")
            os.mkdir(elsewhere, 0o700)
            os.symlink("/tmp/elsewhere", os.path.join(board.tmp, SLOT_DIR))
            return elsewhere
        def read_only_tmp(board):
            os.chmod(board.tmp, 0o555)
            board.tmp_read_only = True
        not_alone = b"owned by another user, or writable by others"
        # (name, fixture, path and reason on standard error)
        cases = [
            ("writable_by_the_group", make(0o770), (path, not_alone)),
            ("writable_by_others", make(0o703), (path, not_alone)),
            ("another_users", make(owner=65534), (path, not_alone)),
            ("file_in_its_place", file_in_its_place, (path, b"Not a directory")),
            ("symlink_in_its_place", symlink_in_its_place, (path, b"Not a directory")),
            ("tmp_read_only", read_only_tmp, (path, b"Read-only file system")),
            ("slot_file_a_folder", make(entry="0"), (path + "/0", b"Is a directory")),
        ]
        for name, lay, (where, why) in cases:
            with self.subTest(name):
                board = self.board(adc=ADC)
                untouched = lay(board)
                self.assertEqual(stream_request(board),
                                 (STREAM_NO_SLOT, STREAM_SLOT_FAILED % (where.encode(), why), 1))
                if untouched:
                    self.assertEqual(os.listdir(untouched), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
