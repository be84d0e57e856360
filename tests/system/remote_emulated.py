"""The system tests on a board of one's own (scripts/test --board), proven on
the emulated board reached only as a real board is reached: its web
address behind the password of the shipped httpd.conf, its agent over ssh
(the board file's command line as tests/board.example.toml writes it, to
the board's own ssh server) or on a UNIX socket, and a power switch
(scripts/emuboard power off|on). First, board files that must each stop
the run with one line before any test: a wrong address, an agent line that
answers only noise (a wrong speed, on a pseudo-terminal), a channel the
board lacks, a password the board refuses, a host key that changed, a key
the board refuses. Then a run stopped by Ctrl-C a few seconds into its
tests, and an agent's answer that no client reads, after each of which the
board must be as found; two agents at once (the serial line's and one over
ssh), each answered with its own output; and a put-back cut by a power cut after its first
rename, which must leave every settings file whole, and which --restore
then ends. Then the whole run over ssh, as scripts/test --board runs it:
run.py with $BOARD_FILE and $STAGE_DIR, this build's programs installed
stripped.

    remote_emulated.py CMAKE BUILD_DIR    # $EMUBOARD_DIR: the image to boot
"""

import base64
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from harness import emuboard, remote
from harness.agent import http_get, outputs
from harness.cases import ADC_CHANNELS, EMPTY_FLASH, FLASH, IIO, PWM_CHIPS, duty_query, uart_query

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EMUBOARD = os.path.join(REPO, "scripts", "emuboard")
IMAGE = os.environ.get("EMUBOARD_DIR", emuboard.IMAGE_DIR)
# The board's user on cgi-bin/ (its password is made anew for each run).
USER = "admin"


def board_file(path, address, agent, password_file, power=None, channels=range(ADC_CHANNELS)):
    """Writes a board file for the emulated board as a board maker might:
    a tolerance, as a real converter needs, and the wiring of only the
    first two chips (each drives the channel of its number), so that both
    the unwired and the wired checks run; the user, and PASSWORD_FILE
    for the password."""
    lines = [f'address = "{address}"', f'user = "{USER}"',
             f"password_file = {json.dumps(password_file)}", "[agent]", agent]
    if power:
        lines += ["[power]", f"off = {power[0]!r}", f"on = {power[1]!r}"]
    lines += ["[board]", f"pwm_chips = {list(range(PWM_CHIPS))}", f"adc_channels = {list(channels)}",
              "adc_tolerance = 2", "wiring = [{ pwm = 0, adc = 0 }, { pwm = 1, adc = 1 }]"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def ssh_agent(work, name, port, identity, host_key):
    """The board file's agent line over ssh, as tests/board.example.toml
    writes it, to the emulated board's ssh server on 127.0.0.1:PORT: only
    the board's address differs, an ssh configuration (-F) naming it, with
    IDENTITY as the key and HOST_KEY as the one known for the board."""
    with open(os.path.join(REPO, "tests", "board.example.toml")) as f:
        written = re.search(r'^# command = "(ssh .*)"$', f.read(), re.M).group(1)
    argv = shlex.split(written)
    address = next(a for a in argv if a.startswith("root@"))
    argv[argv.index(address)] = "root@board"
    known_hosts, config = os.path.join(work, f"{name}.known_hosts"), os.path.join(work, f"{name}.ssh_config")
    with open(known_hosts, "w") as f:
        f.write(f"board {host_key}\n")
    with open(config, "w") as f:
        f.write(f"Host board\n  HostName 127.0.0.1\n  Port {port}\n  HostKeyAlias board\n"
                f"  IdentityFile {identity}\n  IdentitiesOnly yes\n  UserKnownHostsFile {known_hosts}\n"
                "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n")
    argv[1:1] = ["-F", config]
    return argv


def new_key(work, name):
    """A key pair made now, which the board knows nothing of: its private
    key's path and its public key (type and base64)."""
    path = os.path.join(work, name)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
    with open(path + ".pub") as f:
        return path, " ".join(f.read().split()[:2])


def run(board, stage=None):
    """run.py against BOARD; (status, stdout, stderr)."""
    env = dict(os.environ, BOARD_FILE=board)
    if stage:
        env["STAGE_DIR"] = stage
    r = subprocess.run([sys.executable, os.path.join(HERE, "run.py")], env=env, capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


def noise_line(stop):
    """A pseudo-terminal whose other end sends what a line at the wrong speed
    brings: bytes that never make an answer. Its device path."""
    master, slave = os.openpty()
    path = os.ttyname(slave)

    def chatter():
        while not stop.is_set():
            try:
                os.write(master, b"\xf8\x80\x1e\xfe\x00\xe0\x78" * 4)
            except OSError:
                return
            time.sleep(0.2)
        os.close(master)
        os.close(slave)

    threading.Thread(target=chatter, daemon=True).start()
    return path


def boot(work, password_hash):
    """The emulated board, booted with its agent on a socket, its ssh server
    forwarded, its power switch on a pid file and the password of
    PASSWORD_HASH on cgi-bin/; (process, address, socket, ssh port, power
    commands)."""
    port, ssh_port = emuboard.free_port(), emuboard.free_port()
    sock, pidfile = os.path.join(work, "agent.sock"), os.path.join(work, "board.pid")
    proc = subprocess.Popen([EMUBOARD, "boot", "--image", IMAGE, "--port", str(port), "--ssh-port", str(ssh_port),
                             "--flash", os.path.join(work, "flash.img"), "--agent-socket", sock,
                             "--pidfile", pidfile, "--password-hash", password_hash],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in proc.stdout:
        print(line, end="", flush=True)
        if "Its agent:" in line:
            break
    else:
        sys.exit(f"remote_emulated: the emulated board did not start (status {proc.wait()})")
    # Its later lines (power off, power on) go on to our output.
    threading.Thread(target=lambda: [print(f"  {line}", end="", flush=True) for line in proc.stdout],
                     daemon=True).start()
    power = (f"{EMUBOARD} power off {pidfile}", f"{EMUBOARD} power on {pidfile}")
    return proc, f"http://127.0.0.1:{port}/", sock, ssh_port, power


def as_found(path):
    """What a run must leave as it found it: the flash folder's files and
    every PWM output's state."""
    with remote.RemoteBoard(remote.load(path)) as b:
        return b.files(FLASH), outputs(b, range(PWM_CHIPS))


def stopped_runs(good, stage, sock, before):
    """Runs stopped by Ctrl-C: one a few seconds into its tests, which must
    end with status 130 and the board as found; and an answer its agent
    sends to a client that went (as one stopped while saving leaves), which
    must not stop the emulated board: its web address still answers.
    What failed."""
    failed = []
    env = dict(os.environ, BOARD_FILE=good, STAGE_DIR=stage)
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "run.py")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    # The line that says the board is saved, then a few seconds of tests.
    proc.stdout.readline()
    time.sleep(3)
    try:
        os.killpg(proc.pid, signal.SIGINT)
    except ProcessLookupError:
        pass  # ended already: its status tells why
    try:
        out, err = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    last = err.strip().splitlines()[-1:]
    ok = (proc.returncode == 130 and last == [f"board: the flash folder and the PWM outputs put back as found; "
                                              f"{remote.saved_copy_path(good)} removed"]
          and as_found(good) == before)
    print(f"{'ok' if ok else 'FAILED'}: a run stopped by SIGINT: status {proc.returncode}, {last}", flush=True)
    if not ok:
        failed.append(f"a run stopped by SIGINT: status {proc.returncode}, stderr {err[-800:]!r}")

    with socket.socket(socket.AF_UNIX) as client:
        client.connect(sock)
        client.sendall(b"1 " + base64.b64encode(b"head -c 300000 /dev/zero") + b"\n")
    time.sleep(3)
    try:
        host, port = remote.load(good).host, remote.load(good).port
        answered = http_get(host, port, "/", timeout=10).startswith(b"HTTP/1.")
    except OSError as e:
        answered = e
    print(f"{'ok' if answered is True else 'FAILED'}: the web address answers after an agent's answer no one "
          f"read: {answered}", flush=True)
    if answered is not True:
        failed.append(f"an agent's answer no one read stopped the board's web server: {answered}")
    return failed


def agents_at_once(sock, ssh):
    """Two agents at once, the serial line's (on SOCK) and one over ssh
    (the command line SSH): a script on the ssh one while the serial one's
    sleeps, and each answered with its own output. What failed."""
    def request(rid, script):
        return b"%d %s\n" % (rid, base64.b64encode(script))

    def answer(rid, data):
        for line in data.split(b"\n"):
            fields = line.strip(b"\r").split(b",")
            if len(fields) == 5 and fields[:2] == [b"@@", b"%d" % rid]:
                return base64.b64decode(fields[3])
        return None

    with socket.socket(socket.AF_UNIX) as serial:
        serial.connect(sock)
        serial.settimeout(60)
        serial.sendall(request(7001, b"echo serial; sleep 3"))
        time.sleep(1)
        over_ssh = answer(7002, subprocess.run(ssh, input=request(7002, b"echo ssh"), capture_output=True,
                                               timeout=60).stdout)
        data = b""
        while answer(7001, data) is None:
            chunk = serial.recv(65536)
            if not chunk:
                break
            data += chunk
    seen = (answer(7001, data), over_ssh)
    ok = seen == (b"serial\n", b"ssh\n")
    print(f"{'ok' if ok else 'FAILED'}: two agents at once, each with its own output: {seen}", flush=True)
    return [] if ok else [f"two agents at once answered {seen}, not (b'serial\\n', b'ssh\\n')"]


def power_cut_during_put_back(good):
    """A run's put-back cut by a power cut (no sync) after its first rename
    of a settings file: after the board is on again, every settings file is
    whole, as the run left it or as saved, none missing; then --restore
    ends the put-back and the flash is as saved. What failed."""
    b = remote.RemoteBoard(remote.load(good), save=True)
    saved = b.files(FLASH)
    b.check(f"{EMPTY_FLASH} && for i in 1 2 3 4 5 6; do echo run-$i > {FLASH}/uart$i.ini; done && sync")
    left = b.files(FLASH)
    real_check = b.check

    def cut(script, timeout=None):
        if "mv -f" not in script:
            return real_check(script, timeout)
        lines = script.split("\n")
        first = next(i for i, line in enumerate(lines) if "mv -f" in line)
        b.sh("\n".join(lines[:first + 1]))
        b.power_off()
        raise remote.LineGone("the power cut")

    b.check = cut
    b.putting_back = b.record
    try:
        b.restore_flash(b.saved)
    except remote.LineGone:
        pass
    # The run is gone with the power: nothing more is noted in its copy.
    b.tracking = False
    b.let_go()
    b.check = real_check
    b.power_on()
    b.let_go()
    failed = []
    with remote.RemoteBoard(remote.load(good)) as look:
        now = {p: data for p, data in look.files(FLASH).items() if not p.startswith(f"{FLASH}/{remote.STAGING}")}
    broken = sorted(p for p in set(now) | set(saved) | set(left) if now.get(p) not in (saved.get(p), left.get(p)))
    moved = sorted(p for p in now if now[p] == saved.get(p) != left.get(p))
    ok = not broken and moved
    print(f"{'ok' if ok else 'FAILED'}: a power cut during a put-back: files neither as left nor as saved: "
          f"{broken}, put back before the cut: {moved}", flush=True)
    if not ok:
        failed.append(f"a power cut during a put-back left {now}; saved {saved}, left {left}")
    r = subprocess.run([sys.executable, "-m", "harness.remote", "--restore", good], capture_output=True, text=True)
    with remote.RemoteBoard(remote.load(good)) as look:
        after = look.files(FLASH)
    ok = r.returncode == 0 and after == saved
    print(f"{'ok' if ok else 'FAILED'}: --restore after it: status {r.returncode}, {r.stdout.strip()!r}", flush=True)
    if not ok:
        failed.append(f"--restore after a power cut during a put-back: status {r.returncode}, {r.stderr!r}, "
                      f"the flash {after}, saved {saved}")
    return failed


def main(cmake, build_dir):
    work = os.path.join(build_dir, "system-remote")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    stage = os.path.join(work, "stage")
    subprocess.run([cmake, "--install", build_dir, "--prefix", stage, "--strip"], check=True,
                   stdout=subprocess.DEVNULL)
    password = secrets.token_urlsafe(12)
    password_file = os.path.join(work, "board.pw")
    with open(os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(password + "\n")
    wrong_password = os.path.join(work, "wrong.pw")
    with open(wrong_password, "w") as f:
        f.write(password[::-1] + "\n")
    password_hash = subprocess.run(["busybox", "httpd", "-m", password], capture_output=True, text=True,
                                   check=True).stdout.strip()
    proc, address, sock, ssh_port, power = boot(work, password_hash)
    stop_noise = threading.Event()
    failed = []
    try:
        closed = emuboard.free_port()
        noisy = noise_line(stop_noise)
        with open(os.path.join(IMAGE, "host_key.pub")) as f:
            host_key = f.read().strip()
        root_key = os.path.join(IMAGE, "root_key")
        ssh = ssh_agent(work, "board", ssh_port, root_key, host_key)
        changed = ssh_agent(work, "changed", ssh_port, root_key, new_key(work, "other_host_key")[1])
        refused = ssh_agent(work, "refused", ssh_port, new_key(work, "unknown_key")[0], host_key)
        # Each: the board file, and the one line that must stop the run.
        wrong = [
            ("a wrong address", board_file(os.path.join(work, "wrong-address.toml"), f"http://127.0.0.1:{closed}/",
                                           f'socket = "{sock}"', password_file),
             re.escape(f"board: the board's web address http://127.0.0.1:{closed}/ does not answer: "
                       "Connection refused")),
            ("an agent at the wrong speed", board_file(os.path.join(work, "wrong-agent.toml"), address,
                                                       f'serial = "{noisy}"\nspeed = 115200', password_file),
             re.escape(f"board: the agent on {noisy} at 115200 baud answered ") + r"\d+"
             + re.escape(" bytes that are no answer in 10 s: a wrong speed, or something else on that line?")),
            ("a channel the board lacks", board_file(os.path.join(work, "wrong-channel.toml"), address,
                                                     f'socket = "{sock}"', password_file,
                                                     channels=range(ADC_CHANNELS + 1)),
             re.escape(f"board: the board file names ADC channel {ADC_CHANNELS}, but "
                       f"{IIO}/in_voltage{ADC_CHANNELS}_raw does not exist")),
            ("a password the board refuses", board_file(os.path.join(work, "wrong-password.toml"), address,
                                                        f'socket = "{sock}"', wrong_password),
             re.escape(f"board: the board's web server refuses user {USER!r} with the password given (401 for "
                       f"{remote.PASSWORD_PROBE}): mend ${remote.PASSWORD_VARIABLE} or the password_file")),
            # ssh in BatchMode: refused at once, nothing waits for a password.
            ("a host key that changed", board_file(os.path.join(work, "changed-host-key.toml"), address,
                                                   f"command = {json.dumps(shlex.join(changed))}", password_file),
             re.escape(f"board: the agent on {' '.join(changed)} closed without an answer: "
                       "Host key verification failed.")),
            ("a key the board refuses", board_file(os.path.join(work, "refused-key.toml"), address,
                                                   f"command = {json.dumps(shlex.join(refused))}", password_file),
             re.escape(f"board: the agent on {' '.join(refused)} closed without an answer: "
                       "root@127.0.0.1: Permission denied (publickey).")),
        ]
        for what, path, line in wrong:
            status, out, err = run(path)
            ok = (status == 2 and out == "" and re.fullmatch(line + "\n", err)
                  and not os.path.exists(remote.saved_copy_path(path)))
            print(f"{'ok' if ok else 'FAILED'}: {what}: status {status}, {err.strip()!r}", flush=True)
            if not ok:
                failed.append(f"{what}: status {status}, stdout {out[-500:]!r}, stderr {err[-500:]!r}")

        good = board_file(os.path.join(work, "board.toml"), address, f"command = {json.dumps(shlex.join(ssh))}",
                          password_file, power)
        # Settings stored and an output running before the run, as on a
        # board in use.
        host, port = address[len("http://"):].rstrip("/").split(":")
        for target in (f"/cgi-bin/uart?{uart_query(port=5, baud=4800)}",
                       f"/cgi-bin/dutyprobe?{duty_query(pwm_ch=PWM_CHIPS - 1, period=1000000, duty=100000)}"):
            http_get(host, int(port), target, authorization=remote.load(good).authorization)
        before = as_found(good)
        failed += stopped_runs(good, stage, sock, before)
        failed += agents_at_once(sock, ssh)
        failed += power_cut_during_put_back(good)
        print(f"the portable tests on {address}, its agent over ssh ({shlex.join(ssh)}), power by "
              "scripts/emuboard power", flush=True)
        env = dict(os.environ, BOARD_FILE=good, STAGE_DIR=stage)
        status = subprocess.run([sys.executable, os.path.join(HERE, "run.py")], env=env).returncode
        if status:
            failed.append(f"run.py on the board file ended with status {status}")
        after = as_found(good)
        print(f"{'ok' if after == before else 'FAILED'}: the flash's {sorted(before[0])} and the outputs "
              f"{before[1]} as found", flush=True)
        if after != before:
            failed.append(f"the run left the flash and outputs {after}, found {before}")
    finally:
        stop_noise.set()
        proc.terminate()
        proc.wait()
    for f in failed:
        print(f"FAILED: {f}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
