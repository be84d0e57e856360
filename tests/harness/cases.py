"""What the tests of both boards share: the programs' fixed paths, the
board's facts (board.json), the queries and the settings record, and the
shape of a run. The sandbox (simboard.py) and the emulated board
(emuboard.py) answer in the same shape, so a case reads the same on
either:

    q = uart_query(port=5)
    r = board.run("uart", q)
    r.status, r.stdout, r.stderr           # the program's own
    r.files[SETTINGS] == uart_record(port=5) and r.files[uart_copy(5)] == r.files[SETTINGS]

files maps board paths to bytes: on the sandbox every file of its flash,
IIO and PWM folders, on the emulated board every file of the flash (sysfs
there is the kernel's). Standard library only.
"""

import dataclasses
import json
import os

FLASH = "/mnt/mtdblock0"
# The flash folder emptied whole: `*` alone leaves dot files.
EMPTY_FLASH = f"rm -rf {FLASH}/* {FLASH}/.[!.]* {FLASH}/..?*"
IIO = "/sys/bus/iio/devices/iio:device0"
PWM = "/sys/class/pwm"
SETTINGS = f"{FLASH}/uart.ini"

# The board's facts: the board description, the one place for the board's
# drivers, the programs, the pages and the tests. The build under test names
# its own in BOARD_JSON (ctest sets it); board.json at the root otherwise.
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOARD_JSON = os.environ.get("BOARD_JSON") or os.path.join(REPO, "board.json")
with open(BOARD_JSON) as _f:
    _BOARD = json.load(_f)
ADC_CHANNELS = _BOARD["adc"]["channels"]
FULL_SCALE = _BOARD["adc"]["full_scale"]
# What each channel reads at boot where no PWM output drives it.
ADC_AT_BOOT = tuple(_BOARD["adc"]["at_boot"])
PWM_CHIPS = _BOARD["pwm"]["chips"]
# The limits the programs keep, from the same file (the build makes board.h
# of them): how long uart and dutyprobe wait for a lock that another request
# holds, the streams state serves at once, the settings record's size.
LOCK_WAIT_SECONDS = _BOARD["programs"]["lock_wait_seconds"]
STREAM_SLOTS = _BOARD["programs"]["stream_slots"]
RECORD_SIZE = _BOARD["programs"]["uart_record_size"]

# The emulated board's command that loads its simulated PWM chips and ADC
# anew: every output unexported, every channel as after boot.
RELOAD_HARDWARE = "/sbin/sim-hardware reload"



@dataclasses.dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    files: dict = None  # board path -> bytes after the run (None: not a regular file)
    opens: list = None  # (board path, open flags, succeeded): sandbox runs with trace=True


def output_level(period, duty):
    """What an ADC channel reads while the PWM output wired to it runs: the
    output's mean level, rounded down."""
    return duty * FULL_SCALE // period


def uart_copy(port):
    """The port copy of PORT's settings."""
    return f"{FLASH}/uart{port}.ini"


def value_file(channel):
    return f"{IIO}/in_voltage{channel}_raw"


def pwm_file(chip, name):
    """NAME (export, pwm0/period, ...) of pwmchip CHIP."""
    return f"{PWM}/pwmchip{chip}/{name}"


def uart_query(port=2, baud=115200, data=8, parity=0, stop=1, flow=0, r485=0):
    return f"ur_port={port}&ur_baud={baud}&ur_data={data}&ur_parity={parity}&ur_stop={stop}&ur_flow={flow}&ur_485={r485}"


def uart_record(port=2, baud=115200, data=8, parity=0, stop=1, flow=0, r485=0):
    """The record that uart_query with the same settings stores."""
    return padded_record(f"{port},{baud},{data},{parity},{stop},{flow},{r485}")


def padded_record(text):
    """TEXT as a record: NUL bytes up to its size."""
    return text.encode().ljust(RECORD_SIZE, b"\0")


def adc_query(period=100, duty=50, channel=3):
    return f"period={period}&duty={duty}&channel={channel}"


def duty_query(pwm_ch=0, period=1000000, duty=500000, adc_ch=3):
    return f"pwm_ch={pwm_ch}&period={period}&duty={duty}&adc_ch={adc_ch}"
