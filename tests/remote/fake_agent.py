"""A stand-in for board-agent on its standard input and output, for the
board file's checks without a board. It runs each script with the host's
sh, the board's absolute paths (/sys, /proc/mounts, /usr/local,
/mnt/mtdblock0, /tmp) moved under ROOT, a small tree the test builds.

    fake_agent.py ROOT [good|silent|garbage|no-base64|closes]

silent answers nothing, garbage answers bytes that are no answer (as a
wrong speed does), no-base64 answers as board-agent does on a busybox
without that applet (status 0, no output), closes ends at once, as does
any while ROOT/agent-gone exists (a line that cannot be opened again).

Two files under ROOT act at a script that holds a line they name: with
ROOT/cut-at ("TEXT"), the script runs up to and with that line and the
agent ends without an answer, for good, as at a power cut; with
ROOT/signal-at ("TEXT SIGNAL PGID"), the signal goes to that process group
as the script starts (once: the file is removed)."""

import base64
import os
import re
import signal
import subprocess
import sys

root, mode = sys.argv[1], sys.argv[2]
if mode == "closes" or os.path.exists(os.path.join(root, "agent-gone")):
    sys.exit(0)
# In one pass: ROOT itself may lie under /tmp.
PATHS = re.compile(r"(/sys/|/proc/mounts|/usr/local|/mnt/mtdblock0|/tmp/)")
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    rid, _, script = line.strip().partition(b" ")
    if mode == "silent":
        continue
    if mode == "garbage":
        out.write(b"\xf0\x1f\x80 \x00\xfe" * 8 + b"\r\n")
        out.flush()
        continue
    if mode == "no-base64":
        out.write(b"@@,%s,0,,\n" % rid)
        out.flush()
        continue
    text = PATHS.sub(lambda m: root + m.group(1), base64.b64decode(script).decode())
    cut = None
    if os.path.exists(os.path.join(root, "cut-at")):
        with open(os.path.join(root, "cut-at")) as f:
            mark = f.read().strip()
        lines = text.split("\n")
        at = [i for i, line in enumerate(lines) if mark in line]
        if at:
            text, cut = "\n".join(lines[:at[0] + 1]), True
    if os.path.exists(os.path.join(root, "signal-at")):
        with open(os.path.join(root, "signal-at")) as f:
            mark, signum, group = f.read().rsplit(" ", 2)
        if mark in text:
            os.remove(os.path.join(root, "signal-at"))
            os.killpg(int(group), getattr(signal, signum))
    r = subprocess.run(["sh", "-c", text], stdin=subprocess.DEVNULL, capture_output=True)
    if cut:
        open(os.path.join(root, "agent-gone"), "w").close()
        sys.exit(0)
    out.write(b"@@,%s,%d,%s,%s\n" % (rid, r.returncode, base64.b64encode(r.stdout), base64.b64encode(r.stderr)))
    out.flush()
