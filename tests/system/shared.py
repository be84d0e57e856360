"""One board for every test module of a run. Without $BOARD_FILE, the
emulated board: booted on first use with a new, erased flash, stopped
cleanly when the run ends. With $BOARD_FILE, the board that file names
(harness/remote.py), checked first, its flash folder's files put back when
the run ends; $STAGE_DIR, when set, is the package its programs must match.

    from shared import board, emulator_only
    b = board()          # an emuboard.Board or a remote.RemoteBoard

    @emulator_only("sets ADC values")   # skipped on a board of one's own
    self.addCleanup(put_back, b, outputs(b, chips))   # PWM outputs put back as found
"""

import atexit
import os
import unittest

from harness import cases, emuboard, remote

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


def outputs(b, chips):
    """{chip: (enable, period, duty_cycle) of output 0, or None when not exported}."""
    script = "; ".join(f"(cd {cases.PWM}/pwmchip{c}/pwm0 2>/dev/null && echo $(cat enable period duty_cycle)"
                       f" || echo none)" for c in chips)
    rows = b.check(script).decode().splitlines()
    return {c: None if row == "none" else tuple(int(n) for n in row.split()) for c, row in zip(chips, rows)}


def put_back(b, before):
    """Each output as BEFORE had it: unexported, or its state written back
    in an order the kernel accepts from any other."""
    script = []
    for chip, state in before.items():
        base = f"{cases.PWM}/pwmchip{chip}"
        if state is None:
            script.append(f"[ ! -d {base}/pwm0 ] || echo 0 > {base}/unexport")
        else:
            enable, period, duty = state
            script.append(f"echo 0 > {base}/pwm0/duty_cycle; echo {period} > {base}/pwm0/period;"
                          f" echo {duty} > {base}/pwm0/duty_cycle; echo {enable} > {base}/pwm0/enable")
    b.check("\n".join(script))
