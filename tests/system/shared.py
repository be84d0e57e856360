"""One board for every test module of a run. Without $BOARD_FILE, the
emulated board: booted on first use with a new, erased flash, stopped
cleanly when the run ends. With $BOARD_FILE, the board that file names
(harness/remote.py), checked first, its flash folder's files put back when
the run ends; $STAGE_DIR, when set, is the package its programs must match.

    from shared import board, emulator_only
    b = board()          # an emuboard.Board or a remote.RemoteBoard

    @emulator_only("sets ADC values")   # skipped on a board of one's own
    chips, channels, tolerance, wiring = hardware()
    found = outputs(b, chips); ...; set_outputs(b, found)   # each output as found
    values(b, channels)  # {channel: raw value} from the value files

    class T(OnTheBoard):  # self.b, self.chips, ...; outputs put back after each test
        ... self.assertReading(reply, text, channel, around=(first, last))
"""

import atexit
import os
import re
import unittest

from harness import cases, emuboard, remote
from harness.agent import outputs, set_outputs  # noqa: F401 - the tests' names
from harness.cases import value_file
from harness.replies import ADC_OK

BOARD_FILE = os.environ.get("BOARD_FILE")
REMOTE = bool(BOARD_FILE)

_board = None


def board():
    global _board
    if _board is None:
        if REMOTE:
            _board = remote.RemoteBoard(remote.load(BOARD_FILE), stage_dir=os.environ.get("STAGE_DIR"),
                                        save=True)
            atexit.register(_board.close)
        else:
            _board = emuboard.Board()
            atexit.register(_board.stop)
    return _board


def emulator_only(reason):
    """Skips a test or class on a board of one's own, saying why in one line."""
    return unittest.skipIf(REMOTE, f"needs the emulated board: {reason}")


# The emulated board as hardware() gives it: every chip drives the channel
# of its number, exactly.
EMULATED = (tuple(range(cases.PWM_CHIPS)), tuple(range(cases.ADC_CHANNELS)), 0,
            {c: c for c in range(cases.PWM_CHIPS)})


def hardware():
    """(PWM chips, ADC channels, ADC tolerance, {chip: wired channel}): the
    board file's, or EMULATED."""
    if REMOTE:
        f = board().file
        return f.pwm_chips, f.adc_channels, f.adc_tolerance, f.wiring
    return EMULATED


def output(b, chip):
    """(enable, period, duty_cycle) of output 0 of CHIP, None when not exported."""
    return outputs(b, [chip])[chip]


def values(b, channels):
    """{channel: raw value} read from the value files in one go."""
    rows = b.check("; ".join(f"cat {value_file(c)}" for c in channels)).split()
    return dict(zip(channels, (int(v) for v in rows)))


# A reading at the end of adc's and dutyprobe's replies.
RESULT = re.compile(re.escape(ADC_OK) + rb"ADC conversion result = (\d+)\n")


def reading(reply, text):
    """The reading that REPLY ends with, when REPLY is TEXT and then one
    reading; else None (REPLY may be an exception a request ended with)."""
    m = RESULT.fullmatch(reply, len(text)) if isinstance(reply, bytes) and reply.startswith(text) else None
    return int(m.group(1)) if m else None


class OnTheBoard(unittest.TestCase):
    """A test on the board's own chips and channels (hardware()): self.b,
    self.chips, self.channels, self.tolerance, self.wiring. Each test's PWM
    outputs are put back as it found them."""

    def setUp(self):
        self.b = board()
        self.chips, self.channels, self.tolerance, self.wiring = hardware()
        self.addCleanup(set_outputs, self.b, outputs(self.b, self.chips))

    def assertWithin(self, got, around, what):
        """GOT within the tolerance of the values AROUND it."""
        low, high = min(around) - self.tolerance, max(around) + self.tolerance
        self.assertTrue(isinstance(got, int) and low <= got <= high, f"{what}: {got}, not within {low} to {high}")

    def assertReading(self, reply, text, channel, around, level=None):
        """REPLY must be TEXT, then one reading of CHANNEL within the
        tolerance of the value file's values AROUND it (read just before and
        after, or at the same moment) and of LEVEL, a wired output's, when
        given. Returns the reading."""
        got = reading(reply, text)
        self.assertIsNotNone(got, f"{reply!r} is not {text!r} and a reading")
        self.assertWithin(got, around, f"channel {channel} read, against its value file")
        if level is not None:
            self.assertWithin(got, (level,), f"channel {channel} read, against the level of the output wired to it")
        return got
