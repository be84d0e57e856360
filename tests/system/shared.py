"""One emulated board for every test module of a run: booted on first use
with a new, erased flash, stopped cleanly when the run ends.

    from shared import board
    b = board()          # an emuboard.Board
"""

import atexit

from harness import emuboard

_board = None


def board():
    global _board
    if _board is None:
        _board = emuboard.Board()
        atexit.register(_board.stop)
    return _board
