"""Runs the test modules of this folder (test_*.py), or the tests NAME...
names, against one board (shared.board): the emulated board, booted for the
run and then stopped, or with $BOARD_FILE the board it names, checked
before any test runs and put back as found however the run ends: tests
failed, the agent's line lost, or stopped by SIGINT (Ctrl-C), SIGTERM or
SIGHUP (its terminal closed), which end it with status 128 + the signal.

    run.py [NAME...]
"""

import signal
import sys


def stopped_early(signum, frame):
    """A stop signal before main() takes them over: the board is not opened
    yet, so nothing on it changed; one line, not a traceback from whatever
    module was being imported."""
    try:
        print(f"board: stopped by {signal.Signals(signum).name}, before anything on the board changed",
              file=sys.stderr, flush=True)
    except OSError:
        pass
    sys.exit(128 + signum)


# First thing: the imports below and the harness's take a good part of a
# second on a slow machine.
for _signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signum, stopped_early)

import os  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# How long requests of the run still in flight (a test's threads) may take
# to end before the board is put back.
THREADS_END = 60


class Tolerant:
    """A stream whose failed writes are dropped: once the terminal is closed
    (SIGHUP) every write to it fails, and the put-back must not stop at a
    line it cannot show."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        try:
            return self.stream.write(text)
        except OSError:
            return len(text)

    def flush(self):
        try:
            self.stream.flush()
        except OSError:
            pass

    def __getattr__(self, name):
        return getattr(self.stream, name)


def say(text):
    print(f"board: {text}", file=sys.stderr, flush=True)


class Result(unittest.TextTestResult):
    """Stops the run once the agent's line is gone: every later test would
    fail on it too."""

    def addError(self, test, err):
        super().addError(test, err)
        if issubclass(err[0], LineGone):
            say(f"the agent's line went in {test.id()}: the run stops there")
            self.stop()


def end_threads():
    """Waits, within THREADS_END, for threads a stopped test left sending
    requests that could change the board after its put-back."""
    deadline = time.monotonic() + THREADS_END
    for t in threading.enumerate():
        if t is not threading.main_thread() and not t.daemon:
            t.join(max(0.0, deadline - time.monotonic()))


def main(names):
    sys.stdout, sys.stderr = Tolerant(sys.stdout), Tolerant(sys.stderr)
    catch_stop_signals()
    b = None
    status = 1
    try:
        if shared.REMOTE:
            # Nothing runs against a half-working board: one line on what to mend.
            try:
                b = shared.board()
            except BoardError as e:
                say(str(e))
                return 2
            if b.left_copy:
                say(f"a run cut short had left its saved copy of {b.left_copy} in {b.saved_path}: put back first")
            print(f"board: {b.file.address}, agent on {b.line.name}; "
                  + ("its programs are this build's (sha256 of each under /usr/local)"
                     if os.environ.get("STAGE_DIR") else "its programs not compared with a build")
                  + f"; the flash folder's {len(b.flash_listing())} files and the outputs of PWM chips "
                  f"{', '.join(map(str, b.file.pwm_chips)) or '(none)'} saved in {b.saved_path}, "
                  "put back after the run", flush=True)
        loader = unittest.defaultTestLoader
        suite = (loader.loadTestsFromNames(names) if names
                 else loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE))
        result = unittest.TextTestRunner(stream=sys.stderr, verbosity=2, resultclass=Result).run(suite)
        status = 0 if result.wasSuccessful() else 1
    except Interrupted as e:
        status = 128 + e.signum
        say(f"stopped by {e}" + (": putting the board back" if b
                                 else ", " + getattr(e, "said", "before anything on the board changed")))
    finally:
        if b is not None:
            # A second Ctrl-C must not leave the put-back half-done.
            note_stop_signals(lambda signum: say(f"{signal.Signals(signum).name}: the board is being put back, "
                                                 "which goes on"))
            end_threads()
            try:
                b.close()
                say(f"the flash folder and the PWM outputs put back as found; {b.saved_path} removed")
            except BoardError as e:
                say(str(e))
                status = status or 1
            if stop_signal():
                status = status or 128 + stop_signal()
    return status


if __name__ == "__main__":
    import shared
    from harness.agent import Interrupted, catch_stop_signals, note_stop_signals, stop_signal
    from harness.remote import BoardError, LineGone
    sys.exit(main(sys.argv[1:]))
