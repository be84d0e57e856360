"""Power cuts on a board of one's own ($BOARD_FILE), by the board file's
power commands: uart's settings file and port copies must hold a whole
record, one that was sent or was there before, after each cut. Without
power commands it says so on one line and passes.

    BOARD_FILE=board.toml power_cut_remote.py [--cycles N] [--seed S]

Each cycle sends uart requests through the web server, two at a time,
random ports 1 to 10, cuts the power at a random moment of the stream,
powers on, waits for the agent and the web server, and checks the flash.
The flash folder is put back as it was found at the end."""

import argparse
import os
import random
import sys
import threading
import time

from harness import remote
from harness.cases import FLASH, SETTINGS, uart_copy, uart_query, uart_record


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=3)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    try:
        b = remote.RemoteBoard(remote.load(os.environ["BOARD_FILE"]))
    except remote.BoardError as e:
        print(f"board: {e}", file=sys.stderr)
        return 2
    with b:
        if not b.has_power:
            print("skipped: the power-cut test (the board file gives no [power] commands)")
            return 0
        seed = args.seed if args.seed is not None else random.randrange(1 << 32)
        rng = random.Random(seed)
        print(f"power cuts on {b.file.address}: {args.cycles} cycles, seed {seed}", flush=True)
        b.check(f"rm -rf {FLASH}/* && sync")
        # What each file may hold: what it held before, or a record sent to it.
        allowed = {SETTINGS: {None}} | {uart_copy(p): {None} for p in range(1, 11)}
        damaged = 0
        for cycle in range(args.cycles):
            stop = threading.Event()

            def send(worker):
                wrng = random.Random(seed * 100 + cycle * 10 + worker)
                while not stop.is_set():
                    port, baud = wrng.randint(1, 10), wrng.randint(0, 999999)
                    allowed[SETTINGS].add(uart_record(port=port, baud=baud))
                    allowed[uart_copy(port)].add(uart_record(port=port, baud=baud))
                    try:
                        b.cgi("uart", uart_query(port=port, baud=baud))
                    except (OSError, remote.BoardError):
                        return  # the board went down under the request

            workers = [threading.Thread(target=send, args=(w,)) for w in range(2)]
            for w in workers:
                w.start()
            time.sleep(rng.uniform(0.2, 3.0))
            b.cut()
            stop.set()
            for w in workers:
                w.join()
            b.power_on()
            # A temporary copy a cut left is no damage: the next request
            # writes over it.
            files = {path: data for path, data in b.files(FLASH).items() if not path.endswith(".tmp")}
            wrong = [f"{path}: {data[:40]!r}" for path, data in files.items()
                     if path not in allowed or data not in allowed[path]]
            print(f"cycle {cycle}: {len(files)} files, " + (f"damaged: {wrong}" if wrong else "each one whole"),
                  flush=True)
            damaged += bool(wrong)
            for path, data in files.items():
                if path in allowed:
                    allowed[path] = {data}
            for path in allowed:
                if path not in files:
                    allowed[path] = {None}
        print(f"{args.cycles} cuts, {damaged} left a damaged file")
        return 1 if damaged else 0


if __name__ == "__main__":
    sys.exit(main())
