"""Runs the test modules of this folder (test_*.py) against one board
(shared.board): the emulated board, booted for the run and then stopped,
or with $BOARD_FILE the board it names, checked before any test runs."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    import shared
    from harness.remote import BoardError
    if shared.REMOTE:
        # Nothing runs against a half-working board: one line on what to mend.
        try:
            b = shared.board()
        except BoardError as e:
            print(f"board: {e}", file=sys.stderr)
            sys.exit(2)
        print(f"board: {b.file.address}, agent on {b.line.name}; "
              + ("its programs are this build's (sha256 of each under /usr/local)" if os.environ.get("STAGE_DIR")
                 else "its programs not compared with a build")
              + f"; the flash folder's {len(b.flash_listing())} files are put back after the run", flush=True)
    suite = unittest.defaultTestLoader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
