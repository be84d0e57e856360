"""Prints the lines of the programs' reply table (replies.py) as one JSON
object for the pages' parser test, reply.test.mjs: each name with its bytes
as Latin-1 text, a line that is a printf format filled with the sample
values below, QUERY_LINE, the line each reply starts with, and the state
program's objects of STATES, as it writes them."""
import json
import sys

from harness import replies
from harness.cases import ADC_AT_BOOT
from harness.replies import exported, state_json, state_object, unexported

# Sample values of the lines that are printf formats.
SAMPLES = {
    "UART_ECHO": (3, 9600, 7, 2, 2, 1),
    "UART_COPY_FAILED": (3,),
    "UART_SYNC_FAILED": (3,),
    "ADC_ECHO": (20000, 5000, 5),
    "ADC_RESULT": (4095,),
    "DUTY_ECHO": (1, 1000, 2000, 5),
    "DUTY_SET_FAILED": (1, b"pwm0/duty_cycle", 2000),
    "DUTY_LOCK_FAILED": (1,),
    "LOCK_WAITED_OUT": (b"SPI",),
    "STREAM_SLOT_FAILED": (b"/tmp/state-streams.0", b"Read-only file system"),
}

STATES = {
    "STATE": state_object(
        adc=(ADC_AT_BOOT[0], "Device or resource busy") + ADC_AT_BOOT[2:],
        pwm=[unexported(0), exported(1, 1000000, 250000, 1), exported(2, 100000, 0, 0),
             exported(3, error="Permission denied")],
        uart=[("uart.ini", (3, 9600, 7, 2, 2, 1, 1)), ("uart3.ini", (3, 9600, 7, 2, 2, 1, 1)),
              ("uart4.ini", "damaged", "not a settings record"), ("uart5.ini", "unreadable", "Permission denied")]),
    "STATE_LOCKED": state_object(adc=ADC_AT_BOOT,
                                 uart_error="Resource temporarily unavailable"),
}


def main():
    lines = {}
    for name, value in vars(replies).items():
        if not name.isupper() or not isinstance(value, bytes):
            continue
        if name in SAMPLES:
            value %= SAMPLES[name]
        elif b"%" in value:
            sys.exit(f"reply_lines.py: {name} is a format: give it sample values in SAMPLES")
        lines[name] = value.decode("latin-1")
    head = replies.head("uart", replies.UART_QUERY)
    lines["QUERY_LINE"] = head[len(replies.HEADERS["uart"]):].decode("latin-1")
    for name, obj in STATES.items():
        lines[name] = state_json(obj).decode("latin-1")
    json.dump(lines, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
