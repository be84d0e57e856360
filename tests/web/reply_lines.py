"""Prints the lines of the programs' reply table (replies.py) as one JSON
object for the pages' parser test, reply.test.mjs: each name with its bytes
as Latin-1 text, a line that is a printf format filled with the sample
values below, and QUERY_LINE, the line each reply starts with."""
import json
import sys

import replies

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
    json.dump(lines, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
