"""One emulated board for every test module of a run: booted on first use
with a new, erased flash, stopped cleanly when the run ends.

    from shared import board
    b = board()          # an emuboard.Board
"""

import atexit
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "emuboard"))
sys.path.insert(0, os.path.join(HERE, ".."))
import emuboard  # noqa: E402

_board = None


def board():
    global _board
    if _board is None:
        _board = emuboard.Board()
        atexit.register(_board.stop)
    return _board
