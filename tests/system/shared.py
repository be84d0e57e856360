"""One board for every test module of a run. Without $BOARD_FILE, the
emulated board: booted on first use with a new, erased flash, stopped
cleanly when the run ends. With $BOARD_FILE, the board that file names
(harness/remote.py), checked first, its flash folder's files put back when
the run ends; $STAGE_DIR, when set, is the package its programs must match.

    from shared import board, emulator_only
    b = board()          # an emuboard.Board or a remote.RemoteBoard

    @emulator_only("sets ADC values")   # skipped on a board of one's own
    chips, channels, tolerance, wiring = hardware()
    found = outputs(b, chips); ...; put_back(b, found)
    values(b, channels)  # {channel: raw value} from the value files

    class T(OnTheBoard):  # self.b, self.chips, ...; outputs put back after each test
        ... self.assertReading(reply, text, channel, around=(first, last))
"""

import atexit
import os
import re
import unittest

from harness import cases, emuboard, remote
from harness.agent import outputs, put_back  # noqa: F401 - the tests' names
from harness.cases import value_file
from harness.replies import ADC_OK

BOARD_FILE = os.environ.get("BOARD_FILE")
REMOTE = bool(BOARD_FILE)

_board = None


def board():
    global _board
    if _board is None:
        if REMOTE:
            _board = remote.RemoteBoard(remote.load(BOARD_FILE), stage_dir=os.environ.get("STAGE_DIR"))
            atexit.register(_board.close)
        else:
            _board = emuboard.Board()
            atexit.register(_board.stop)
    return _board


def emulator_only(reason):
    """Skips a test or class on a board of one's own, saying why in one line."""
    return unittest.skipIf(REMOTE, f"needs the emulated board: {reason}")


def hardware():
    """(PWM chips, ADC channels, ADC tolerance, {chip: wired channel}): the
    board file's, or the emulated board's, where each chip's output drives
    the channel of its number exactly."""
    if REMOTE:
        f = board().file
        return f.pwm_chips, f.adc_channels, f.adc_tolerance, f.wiring
    return (tuple(range(cases.PWM_CHIPS)), tuple(range(cases.ADC_CHANNELS)), 0,
            {c: c for c in range(cases.PWM_CHIPS)})


def output(b, chip):
    """(enable, period, duty_cycle) of output 0 of CHIP, None when not exported."""
    return outputs(b, [chip])[chip]


def values(b, channels):
    """{channel: raw value} read from the value files in one go."""
    rows = b.check("; ".join(f"cat {value_file(c)}" for c in channels)).split()
    return dict(zip(channels, (int(v) for v in rows)))


# A reading at the end of adc's and dutyprobe's replies.
RESULT = re.compile(re.escape(ADC_OK) + rb"ADC conversion result = (\d+)\n")


class OnTheBoard(unittest.TestCase):
    """A test on the board's own chips and channels (hardware()): self.b,
    self.chips, self.channels, self.tolerance, self.wiring. Each test's PWM
    outputs are put back as it found them."""

    def setUp(self):
        self.b = board()
        self.chips, self.channels, self.tolerance, self.wiring = hardware()
        self.addCleanup(put_back, self.b, outputs(self.b, self.chips))

    def assertReading(self, reply, text, channel, around, level=None):
        """REPLY must be TEXT, then one reading of CHANNEL within the
        tolerance of the value file's values AROUND it (read just before and
        after, or at the same moment) and of LEVEL, a wired output's, when
        given. Returns the reading."""
        m = RESULT.fullmatch(reply, len(text)) if reply.startswith(text) else None
        self.assertTrue(m, f"{reply!r} is not {text!r} and a reading")
        got = int(m.group(1))
        low, high = min(around) - self.tolerance, max(around) + self.tolerance
        self.assertTrue(low <= got <= high, f"channel {channel} read {got}, its value file {low} to {high}")
        if level is not None:
            self.assertLessEqual(abs(got - level), self.tolerance,
                                 f"channel {channel} read {got}, the level of the output wired to it {level}")
        return got
