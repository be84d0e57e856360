"""The test harness of both boards, for the tests (CTest puts tests/ on
PYTHONPATH), the benches and scripts/emuboard (through tests/python):

    cases     the board's facts (board.json), paths, query builders, a run's result
    replies   the programs' reply texts
    simboard  the sandbox: the installed programs in bwrap over folders
    emuboard  the emulated board under qemu-system-arm
    agent     the host's side of board-agent on any line, and what both boards offer through it
    remote    a board of one's own from a TOML board file (scripts/test --board)
"""
