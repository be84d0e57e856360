"""Requests at the same moment on the board: conflicting dutyprobe
requests for one chip, and uart's first settings file on an erased flash
written by requests for every port at once. The programs are started from
the board's shell, all released together, so each run's status and
standard error are seen too.

Run alone for more rounds of conflicting dutyprobe requests (booting a
board of its own), with the counts printed:

  python3 tests/system/test_concurrency.py --rounds 100
"""

import argparse
import random
import sys
import unittest

from shared import OnTheBoard, board, hardware, output, reading, set_outputs
from harness import emuboard
from harness.cases import (EMPTY_FLASH, FLASH, PWM_CHIPS, SETTINGS, Result, duty_query, output_level, uart_copy, uart_query,
                           uart_record)
from harness.replies import DUTY_ECHO, UART_OK, head, uart_echo

RUN_DIR = "/tmp/at-once"
AT_ONCE = 4


def run_at_once(b, prog, queries):
    """Runs PROG once per query on the board, all released at the same
    moment; a Result (status, stdout, stderr) for each, in order."""
    # Opened read-write here, the fifo never blocks an open: each run waits
    # in its read for a line, written when every run has been started.
    script = [f"rm -rf {RUN_DIR} && mkdir {RUN_DIR} && mkfifo {RUN_DIR}/go", f"exec 3<> {RUN_DIR}/go",
              f"cd {emuboard.CGI_DIR}"]
    for i, q in enumerate(queries):
        out = f"{RUN_DIR}/{i}"
        script.append(f"(read _ < {RUN_DIR}/go; QUERY_STRING={emuboard.shell_quote(q)} ./{prog}"
                      f" > {out}.out 2> {out}.err; echo $? > {out}.status) &")
    script += ["sleep 1", "printf '%s' >&3" % ("\\n" * len(queries)), "wait"]
    b.check("\n".join(script))
    files = b.files(RUN_DIR)
    b.check(f"rm -rf {RUN_DIR}")  # a board of one's own keeps nothing of the run outside its flash
    return [Result(status=int(files[f"{RUN_DIR}/{i}.status"]), stdout=files[f"{RUN_DIR}/{i}.out"],
                   stderr=files[f"{RUN_DIR}/{i}.err"])
            for i in range(len(queries))]


def read_back(chip):
    """The ADC channel a request for CHIP reads, and the value it must read
    with the output at (period, duty): the output's level within the
    board's tolerance where the channel is wired to the chip, else any."""
    _, channels, tolerance, wiring = hardware()
    if chip not in wiring:
        return channels[0], lambda got, period, duty: True
    return wiring[chip], lambda got, period, duty: abs(got - output_level(period, duty)) <= tolerance


def wired_query(chip, period, duty):
    """A request for CHIP that reads back the channel wired to it."""
    return duty_query(pwm_ch=chip, period=period, duty=duty, adc_ch=read_back(chip)[0])


def reply_faults(chip, q, period, duty, r):
    """What is wrong with R, the result of request Q for CHIP at (period, duty)."""
    channel, near = read_back(chip)
    got = reading(r.stdout, head("dutyprobe", q) + DUTY_ECHO % (chip, period, duty, channel))
    if (r.status, r.stderr) != (0, b"") or got is None or not near(got, period, duty):
        return [f"reply to {q}: status {r.status}, {r.stdout[-120:]!r}, {r.stderr!r}"]
    return []


def conflicting_states(rng):
    """AT_ONCE different states for one output, which need different write
    orders from one another's state: a period above and below each other's
    duty cycles."""
    states = set()
    while len(states) < AT_ONCE:
        period = rng.choice((1000, 2000, 5000, 100000, 1000000))
        states.add((period, rng.randint(0, period)))
    return sorted(states)


def conflict_round(b, chip, states):
    """Sends one request per state for CHIP at once. Returns the faults seen:
    a reply other than its own request's success (the ADC value of the
    loop-back of its own state), and an end state that is no request's."""
    queries = [wired_query(chip, p, d) for p, d in states]
    faults = []
    for (period, duty), q, r in zip(states, queries, run_at_once(b, "dutyprobe", queries)):
        faults += reply_faults(chip, q, period, duty, r)
    end = output(b, chip)
    if end not in [(1, p, d) for p, d in states]:
        faults.append(f"chip {chip} ended at {end}, requested {states}")
    return faults


class Dutyprobe(OnTheBoard):
    def test_conflicting_requests_on_one_chip(self):
        # From a fresh output (all four export at once) and then from
        # whatever the round before left, on each chip twice.
        b = self.b
        set_outputs(b, dict.fromkeys(self.chips))
        rng = random.Random(16)
        for round_ in range(2 * len(self.chips)):
            chip = self.chips[round_ % len(self.chips)]
            states = conflicting_states(rng)
            with self.subTest(round=round_, chip=chip, states=states):
                self.assertEqual(conflict_round(b, chip, states), [])

    def test_requests_on_different_chips_at_once(self):
        b = self.b
        set_outputs(b, dict.fromkeys(self.chips))
        states = dict(zip(self.chips, [(1000, 900), (2000, 100), (4000, 4000), (1000000, 1)]))
        queries = [wired_query(chip, p, d) for chip, (p, d) in states.items()]
        for (chip, (p, d)), q, r in zip(states.items(), queries, run_at_once(b, "dutyprobe", queries)):
            with self.subTest(chip=chip):
                self.assertEqual(reply_faults(chip, q, p, d, r), [])
                self.assertEqual(output(b, chip), (1, p, d))


class Uart(unittest.TestCase):
    def test_first_settings_file_from_every_port_at_once(self):
        # Ten first requests on an erased flash: one creates the settings
        # file whole, the others write over it; no request fails, and each
        # port copy holds its own request's record.
        b = board()
        b.check(f"{EMPTY_FLASH} && sync")
        queries = {port: uart_query(port=port, baud=9600 + port) for port in range(1, 11)}
        records = {port: uart_record(port=port, baud=9600 + port) for port in queries}
        results = run_at_once(b, "uart", list(queries.values()))
        for (port, q), r in zip(queries.items(), results):
            with self.subTest(port=port):
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (0, head("uart", q) + uart_echo(port=port, baud=9600 + port) + UART_OK, b""))
        files = b.files(FLASH)
        self.assertIn(files.pop(SETTINGS), records.values())
        self.assertEqual(files, {uart_copy(port): rec for port, rec in records.items()})
        self.assertEqual(b.check(f"stat -c %a {SETTINGS} {uart_copy(1)}"), b"644\n644\n")


def main():
    parser = argparse.ArgumentParser(description="Rounds of conflicting dutyprobe requests on the emulated board.")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    print(f"seed {seed}", flush=True)
    b = board()
    set_outputs(b, dict.fromkeys(range(PWM_CHIPS)))
    faulty = 0
    for round_ in range(args.rounds):
        faults = conflict_round(b, round_ % 4, conflicting_states(rng))
        if faults:
            faulty += 1
            print(f"round {round_}:", *faults, sep="\n  ", flush=True)
    print(f"{args.rounds} rounds of {AT_ONCE} conflicting requests on one chip: {faulty} with a fault, "
          f"{args.rounds - faulty} ended in one request's state with every reply its own")
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
