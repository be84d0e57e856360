"""The programs through the web servers that board makers use, each on the
configuration the package ships (etc/httpd.conf, etc/lighttpd.conf), in the
simulated board's sandbox (scripts/board-sim --server NAME): the documented
reply bytes for valid, invalid, percent-encoded and failing requests, the
same from both servers; the password and the allowed network; no program
ever served as a file; the programs' standard error kept; the stream's
events, its 20 slots and the 21st told 503; a stream's program ended when
its client goes. lighttpd answers over HTTPS, with a key and certificate
that the package's bin/board-certificate makes for this test, checked
against that certificate; its plain http only sends clients on to https.

Runs in a network namespace of its own (lo only), so that the stream slots,
abstract socket names, are this test's alone. Needs root, bwrap, busybox
and lighttpd; EMUBOARD_TIMEOUT_SCALE stretches every wait."""

import base64
import ctypes
import hashlib
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness.cases import ADC_AT_BOOT, ADC_CHANNELS, FLASH, IIO, SETTINGS, adc_query, duty_query, uart_copy, uart_query, uart_record
from harness.replies import (ADC_OPEN_FAILED, INVALID, JSON, OTHER_SITE_REFUSED, STATE_REFUSED, STREAM_BUSY, STREAM_SLOTS, UART_OK,
                             adc_echo, adc_result, duty_echo, head, uart_echo, untimed)

CLONE_NEWNET = 0x40000000
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAGE_DIR = os.environ.get("STAGE_DIR", "")
SCALE = float(os.environ.get("EMUBOARD_TIMEOUT_SCALE", "1"))
SERVERS = ("busybox", "lighttpd")
PASSWORD = "test-only-password"
AUTH = "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
WRONG_AUTH = "Basic " + base64.b64encode(b"admin:wrong").decode()


def own_network():
    """This process and all it starts from here on in a network namespace
    with only lo, up."""
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) (needs root)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder):
    """A key and certificate for 127.0.0.1 made in FOLDER by the package's
    script, as on a board; (certificate, key)."""
    subprocess.run([os.path.join(STAGE_DIR, "bin/board-certificate"), folder, "127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "board.crt"), os.path.join(folder, "board.key")


class Server:
    """scripts/board-sim with SERVER on the shipped configuration, admin's
    password PASSWORD made at the start, its state folder under ROOT; over
    TLS with CERTIFICATE (certificate, key), which its clients trust alone."""

    def __init__(self, server, root, certificate=None):
        self.name = server
        self.state = os.path.join(root, server)
        self.port = free_port()
        self.tls = None
        tls_args = []
        if certificate:
            self.tls = ssl.create_default_context(cafile=certificate[0])
            self.http_port = free_port()
            tls_args = ["--certificate", certificate[0], "--key", certificate[1], "--http-port", str(self.http_port)]
        self.proc = subprocess.Popen(
            [os.path.join(REPO, "scripts/board-sim"), "--server", server, "--password", PASSWORD,
             "--port", str(self.port), "--state", self.state, *tls_args, STAGE_DIR],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = b""
        deadline = time.monotonic() + 30 * SCALE
        while (b"serves https://" if self.tls else b"serves http://") not in self.output:
            line = self.proc.stdout.readline()
            if not line or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"board-sim --server {server} did not start:\n{self.output.decode()}")
            self.output += line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()

    def connect(self, source="127.0.0.1", plain=False):
        """A connection to the server's port from SOURCE: over TLS where it
        serves HTTPS, the certificate checked; with PLAIN, to its plain
        http port."""
        s = socket.socket()
        s.settimeout(20 * SCALE)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.http_port if plain else self.port))
        if self.tls and not plain:
            try:
                return self.tls.wrap_socket(s, server_hostname="127.0.0.1")
            except BaseException:
                s.close()
                raise
        return s

    def send(self, data, source="127.0.0.1", plain=False):
        """Everything the server answers to the request DATA."""
        with self.connect(source, plain) as s:
            s.sendall(data)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        return reply

    def request(self, target, auth=AUTH, source="127.0.0.1", headers=()):
        """(status, Content-Type, body) of GET TARGET, sent as these bytes
        with the header lines HEADERS."""
        return parse(self.send(request_bytes(target, auth, headers), source))

    def programs(self, name):
        """PIDs of the processes named NAME that this server started."""
        return [pid for pid in tree(self.proc.pid) if comm(pid) == name]


def request_bytes(target, auth, headers=(), host="127.0.0.1"):
    lines = [f"GET {target} HTTP/1.0"] + ([f"Host: {host}"] if host else []) + ([f"Authorization: {auth}"] if auth else []) + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin1")


def parse(data):
    """busybox httpd sends the program's own header lines after its status
    line as they are, ended by LF; lighttpd makes them CRLF."""
    m = re.search(rb"\r?\n\r?\n", data)
    head_, body = (data[:m.start()], data[m.end():]) if m else (data, b"")
    lines = re.split(rb"\r?\n", head_)
    status = int(lines[0].split()[1])
    ctype = next((l.split(b":", 1)[1].strip() for l in lines[1:] if l.lower().startswith(b"content-type:")), None)
    return status, ctype, body


# A process of the tree may end between two reads of /proc: its files are
# then gone (ENOENT), or still there but failing their read (ESRCH).
GONE = (FileNotFoundError, ProcessLookupError)


def tree(pid):
    found = [pid]
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except GONE:
        return []
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = f.read().split()
        except GONE:
            continue
        for child in children:
            found += tree(int(child))
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except GONE:
        return None


def body_of(reply):
    """A program's reply without its CGI header, which each server turns
    into its own HTTP header."""
    return reply.partition(b"\n\n")[2]


def wait_until(check, seconds):
    deadline = time.monotonic() + seconds * SCALE
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class BoardCertificate(unittest.TestCase):
    """The package's bin/board-certificate, as a board runs it at every
    start."""

    def test_a_pair_of_the_boards_own_made_once(self):
        with tempfile.TemporaryDirectory() as root:
            first, second = os.path.join(root, "first"), os.path.join(root, "second")
            make = lambda folder, *names: subprocess.run(
                [os.path.join(STAGE_DIR, "bin/board-certificate"), folder, *names],
                capture_output=True, text=True, check=True).stdout
            printed = make(first, "board-17.local", "192.168.1.50", "fe80::1")

            def read(folder):
                with open(os.path.join(folder, "board.crt")) as f:
                    crt = f.read()
                with open(os.path.join(folder, "board.key")) as f:
                    return crt, f.read()
            crt, key = read(first)
            der = ssl.PEM_cert_to_DER_cert(crt)
            fingerprint = ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())
            self.assertEqual(printed, f"{first}/board.crt: SHA-256 fingerprint {fingerprint}\n")
            self.assertEqual(os.stat(os.path.join(first, "board.key")).st_mode & 0o777, 0o600)
            names = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName"], input=crt,
                                   capture_output=True, text=True, check=True).stdout
            self.assertIn("DNS:board-17.local, IP Address:192.168.1.50, IP Address:FE80:0:0:0:0:0:0:1", names)
            # Run again at the next start: the same pair, the same fingerprint.
            self.assertEqual(make(first), printed)
            self.assertEqual(read(first), (crt, key))
            # Another board: another key.
            make(second, "board-17.local")
            self.assertNotEqual(read(second)[1], key)
            # A pair left half-made (the key lost) is made anew, whole.
            os.unlink(os.path.join(first, "board.key"))
            self.assertNotEqual(make(first), printed)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(first, "board.crt"), os.path.join(first, "board.key"))
            self.assertEqual(sorted(os.listdir(first)), ["board.crt", "board.key"])

    def test_stopped_while_it_makes_the_pair_it_leaves_nothing(self):
        # Stopped at a start (Ctrl-C, a start script's timeout, a closed
        # terminal) while openssl works: no copy of a key is left behind, and
        # the next start makes the pair whole.
        with tempfile.TemporaryDirectory() as root:
            slow = os.path.join(root, "bin")
            os.mkdir(slow)
            with open(os.path.join(slow, "openssl"), "w") as f:
                f.write(f"#!/bin/sh\nsleep 1\nexec {shutil.which('openssl')} \"$@\"\n")
            os.chmod(os.path.join(slow, "openssl"), 0o755)
            script = os.path.join(STAGE_DIR, "bin/board-certificate")
            for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=signum.name):
                    folder = os.path.join(root, signum.name)
                    # Its own session, as a start script's: no job control
                    # that would ignore SIGINT for it.
                    proc = subprocess.Popen([script, folder, "board"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, start_new_session=True,
                                            env=dict(os.environ, PATH=f"{slow}:{os.environ['PATH']}"))
                    time.sleep(0.5)
                    proc.send_signal(signum)
                    self.assertEqual(proc.wait(10), 128 + signum)
                    self.assertEqual(os.listdir(folder), [])
                    subprocess.run([script, folder, "board"], capture_output=True, check=True)
                    self.assertEqual(sorted(os.listdir(folder)), ["board.crt", "board.key"])


class ThroughServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="servers-")
        cls.servers = {}
        try:
            # busybox httpd has no TLS.
            certificate = make_certificate(os.path.join(cls.root, "tls"))
            for name in SERVERS:
                cls.servers[name] = Server(name, cls.root, certificate if name == "lighttpd" else None)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_start_line_names_the_server(self):
        for server in self.servers.values():
            with self.subTest(server=server.name):
                # lighttpd serves https; busybox httpd has no TLS.
                scheme = "https" if server.name == "lighttpd" else "http"
                self.assertIn(f"The simulated board serves {scheme}://127.0.0.1:{server.port}/ "
                              f"({server.name}, state: {server.state}".encode(), server.output)

    def test_replies_are_the_documented_bytes_on_both(self):
        ch3 = ADC_AT_BOOT[3]
        # (name, request target, the program's documented reply or None
        # where only the two servers are compared)
        cases = [
            ("adc_valid", f"/cgi-bin/adc?{adc_query()}", head("adc", adc_query()) + adc_echo() + adc_result(ch3)),
            ("adc_trailing_form_field", f"/cgi-bin/adc?{adc_query(1, 2, 3)}&submit=Send",
             head("adc", adc_query(1, 2, 3) + "&submit=Send") + adc_echo(1, 2, 3) + adc_result(ch3)),
            ("dutyprobe_valid", f"/cgi-bin/dutyprobe?{duty_query()}", None),
            ("state_snapshot", "/cgi-bin/state", None),
            ("adc_above_int32", "/cgi-bin/adc?period=2147483648&duty=2&channel=3",
             head("adc", "period=2147483648&duty=2&channel=3") + INVALID),
            ("uart_missing_field", "/cgi-bin/uart?ur_port=2&ur_baud=9600", head("uart", "ur_port=2&ur_baud=9600") + INVALID),
            ("dutyprobe_empty", "/cgi-bin/dutyprobe?", head("dutyprobe", "") + INVALID),
            ("adc_letters", "/cgi-bin/adc?period=abc&duty=2&channel=3", head("adc", "period=abc&duty=2&channel=3") + INVALID),
            ("state_unknown_query", "/cgi-bin/state?x", head("state", "x") + STATE_REFUSED),
            # Percent-encoded: the programs see the bytes the browser sent.
            ("adc_encoded_minus", "/cgi-bin/adc?period=%2D5&duty=2&channel=3",
             head("adc", "period=%2D5&duty=2&channel=3") + INVALID),
            ("uart_encoded_minus", "/cgi-bin/uart?" + uart_query().replace("ur_port=2", "ur_port=%2D5"),
             head("uart", uart_query().replace("ur_port=2", "ur_port=%2D5")) + INVALID),
            ("adc_encoded_digit", "/cgi-bin/adc?period=1&duty=2&channel=%33",
             head("adc", "period=1&duty=2&channel=%33") + INVALID),
            ("adc_encoded_markup", f"/cgi-bin/adc?{adc_query()}&x=%3Cb%3E",
             head("adc", adc_query() + "&x=%3Cb%3E") + adc_echo() + adc_result(ch3)),
            # As a client that leaves markup unencoded sends it.
            ("adc_raw_markup", f"/cgi-bin/adc?{adc_query()}&x=<b>",
             head("adc", adc_query() + "&x=&lt;b&gt;") + adc_echo() + adc_result(ch3)),
            ("adc_plus_and_space", f"/cgi-bin/adc?{adc_query()}&note=a+b%20c",
             head("adc", adc_query() + "&note=a+b%20c") + adc_echo() + adc_result(ch3)),
            ("adc_encoded_ampersand", "/cgi-bin/adc?period=1%26duty=2&channel=3",
             head("adc", "period=1%26duty=2&channel=3") + INVALID),
            # Failures the programs name.
            ("adc_no_such_channel", f"/cgi-bin/adc?period=1&duty=2&channel={ADC_CHANNELS}", None),
        ]
        replies = {}
        for server in self.servers.values():
            with self.subTest(server=server.name):
                for name, target, expected in cases:
                    with self.subTest(name):
                        status, ctype, body = server.request(target)
                        # state's object leads with the time it was read at.
                        replies.setdefault(name, {})[server.name] = (status, ctype, untimed(body))
                        self.assertEqual(status, 200)
                        if expected is not None:
                            self.assertEqual(body, body_of(expected))
                            self.assertEqual(ctype, expected.split(b"\n")[0].split(b": ")[1])
        for name, by_server in replies.items():
            with self.subTest(name):
                self.assertEqual(len(set(by_server.values())), 1, by_server)

    def test_a_save_stores_the_record(self):
        for server in self.servers.values():
            with self.subTest(server=server.name):
                q = uart_query(port=3, baud=9600)
                status, ctype, body = server.request(f"/cgi-bin/uart?{q}")
                self.assertEqual((status, ctype, body), (200, b"text/plain", body_of(head("uart", q) + uart_echo(3, 9600) + UART_OK)))
                flash = os.path.join(server.state, "flash")
                for path in (SETTINGS, uart_copy(3)):
                    with open(os.path.join(flash, os.path.relpath(path, FLASH)), "rb") as f:
                        self.assertEqual(f.read(), uart_record(port=3, baud=9600))

    def test_request_from_another_site_refused(self):
        # The server passes the browser's Sec-Fetch-Site on to the programs.
        for server in self.servers.values():
            with self.subTest(server=server.name):
                q = uart_query(port=4)
                for site, wanted in (("cross-site", (403, b"text/plain", body_of(OTHER_SITE_REFUSED))),
                                     ("same-origin", (200, b"text/plain", body_of(head("uart", q) + uart_echo(4) + UART_OK)))):
                    with self.subTest(site):
                        if site == "cross-site":
                            # Emptied, not made anew: the sandbox holds the folder itself.
                            flash = os.path.join(server.state, "flash")
                            for name in os.listdir(flash):
                                os.unlink(os.path.join(flash, name))
                        self.assertEqual(server.request(f"/cgi-bin/uart?{q}", headers=[f"Sec-Fetch-Site: {site}"]), wanted)
                        stored = os.listdir(os.path.join(server.state, "flash"))
                        self.assertEqual(sorted(stored), [] if site == "cross-site" else ["uart.ini", "uart4.ini"])

    def test_failure_reason_kept(self):
        # lighttpd keeps the programs' standard error in server.breakagelog;
        # busybox httpd passes it to its own standard error, the terminal.
        server = self.servers["lighttpd"]
        value = os.path.join(server.state, "sys", os.path.relpath(IIO, "/sys"), "in_voltage5_raw")
        with open(value, "rb") as f:
            kept = f.read()
        os.unlink(value)
        def put_back():
            with open(value, "wb") as f:
                f.write(kept)
        self.addCleanup(put_back)
        q = adc_query(channel=5)
        self.assertEqual(server.request(f"/cgi-bin/adc?{q}")[2], body_of(head("adc", q) + adc_echo(channel=5) + ADC_OPEN_FAILED))
        log = os.path.join(server.state, "run", "cgi-stderr.log")
        def read_log():
            with open(log, "rb") as f:
                return f.read()
        self.assertTrue(wait_until(lambda: read_log() == b"ADC: No such file or directory\n", 10), read_log())

    def test_password_and_allowed_network(self):
        for server in self.servers.values():
            with self.subTest(server=server.name):
                for name, target, auth, source, status in [
                    ("no_password", f"/cgi-bin/adc?{adc_query()}", None, "127.0.0.1", 401),
                    ("wrong_password", f"/cgi-bin/state", WRONG_AUTH, "127.0.0.1", 401),
                    ("pages_need_none", "/index.html", None, "127.0.0.1", 200),
                    ("other_address", "/index.html", AUTH, "127.0.0.2", 403),
                    ("other_address_cgi", f"/cgi-bin/adc?{adc_query()}", AUTH, "127.0.0.2", 403),
                ]:
                    with self.subTest(name):
                        reply = server.request(target, auth, source)
                        self.assertEqual(reply[0], status, reply)
                        self.assertNotIn(b"ADC conversion", reply[2])

    def test_lighttpd_serves_https_with_the_boards_certificate(self):
        server = self.servers["lighttpd"]
        with open(os.path.join(self.root, "tls", "board.crt")) as f:
            made = ssl.PEM_cert_to_DER_cert(f.read())
        with server.connect() as s:
            self.assertEqual(s.getpeercert(binary_form=True), made)
        # A client that trusts only another certificate goes no further.
        other = make_certificate(os.path.join(self.root, "other-tls"))[0]
        with socket.create_connection(("127.0.0.1", server.port), timeout=20 * SCALE) as s:
            with self.assertRaises(ssl.SSLCertVerificationError):
                ssl.create_default_context(cafile=other).wrap_socket(s, server_hostname="127.0.0.1")

    def test_plain_http_only_sends_on_to_https(self):
        server = self.servers["lighttpd"]
        https = f"https://127.0.0.1:{server.port}"
        q = uart_query(port=6)
        flash = os.path.join(server.state, "flash")
        stored = sorted(os.listdir(flash))
        # (name, request target, Host line, password, status, Location)
        cases = [
            ("page", "/index.html", "127.0.0.1", None, 301, f"{https}/index.html"),
            ("root_with_port", "/", f"127.0.0.1:{server.http_port}", None, 301, f"{https}/"),
            # Neither run nor asked for a password in the clear.
            ("program_with_password", f"/cgi-bin/uart?{q}", "127.0.0.1", AUTH, 301, f"{https}/cgi-bin/uart?{q}"),
            ("program_without_password", "/cgi-bin/state?stream=1", "127.0.0.1", None, 301,
             f"{https}/cgi-bin/state?stream=1"),
            ("ipv6_host", "/adc.html", f"[::1]:{server.http_port}", None, 301,
             f"https://[::1]:{server.port}/adc.html"),
            # Nowhere to send it on to.
            ("no_host", "/index.html", None, None, 403, None),
            ("no_host_program", f"/cgi-bin/uart?{q}", None, AUTH, 403, None),
        ]
        for name, target, host, auth, status, location in cases:
            with self.subTest(name):
                reply = server.send(request_bytes(target, auth, host=host), plain=True)
                head_, _, body = reply.partition(b"\r\n\r\n")
                self.assertEqual(parse(reply)[0], status, reply)
                found = re.search(rb"(?mi)^Location: (.*)\r$", head_)
                self.assertEqual(found and found.group(1).decode(), location, reply)
                if status == 301:
                    self.assertEqual(body, b"")
        self.assertEqual(sorted(os.listdir(flash)), stored)
        self.assertEqual(server.programs("state"), [])
        # Followed, it brings the page.
        status, ctype, _ = server.request("/index.html")
        self.assertEqual((status, ctype.split(b";")[0]), (200, b"text/html"))

    def test_pages_served_with_their_types(self):
        types = {"/": b"text/html", "/index.html": b"text/html", "/style.css": b"text/css",
                 "/dashboard.js": b"javascript", "/icon.svg": b"image/svg+xml"}
        for server in self.servers.values():
            with self.subTest(server=server.name):
                for target, wanted in types.items():
                    with self.subTest(target):
                        status, ctype, body = server.request(target)
                        self.assertEqual(status, 200)
                        self.assertIn(wanted, ctype)
                        self.assertTrue(body)

    def test_programs_never_served_as_files(self):
        targets = ["//cgi-bin/state", "/cgi-bin/./state", "/x/../cgi-bin/state", "/cgi-bin%2Fstate",
                   "/cgi-bin/%73tate", "/./cgi-bin/adc", "/cgi-bin//adc", "/CGI-BIN/adc", "/cgi-bin/state/",
                   "/cgi-bin/", "/cgi-bin/nothing"]
        for server in self.servers.values():
            with self.subTest(server=server.name):
                for target in targets:
                    with self.subTest(target):
                        status, ctype, body = server.request(target)
                        self.assertNotIn(b"\x7fELF", body)
                        self.assertNotEqual(ctype, b"application/octet-stream")

    def test_stream_events_and_the_21st_refused(self):
        for server in self.servers.values():
            with self.subTest(server=server.name):
                streams = []
                try:
                    started = time.monotonic()
                    first = server.connect()
                    streams.append(first)
                    first.sendall(request_bytes("/cgi-bin/state?stream=1", AUTH))
                    data = b""
                    while data.count(b"\ndata: ") < 4:
                        chunk = first.recv(65536)
                        self.assertTrue(chunk, data)
                        data += chunk
                    took = time.monotonic() - started
                    status, ctype, body = parse(data)
                    self.assertEqual((status, ctype), (200, b"text/event-stream"))
                    self.assertTrue(untimed(body).startswith(b"retry: 1000\n\ndata: {\"adc\":"), body[:80])
                    print(f"{server.name}: 4 events in {took:.2f} s")
                    for _ in range(STREAM_SLOTS - 1):
                        s = server.connect()
                        streams.append(s)
                        s.sendall(request_bytes("/cgi-bin/state?stream=1", AUTH))
                        # Its slot is taken once it has started.
                        got = b""
                        while b"retry: 1000" not in got:
                            chunk = s.recv(65536)
                            self.assertTrue(chunk, got)
                            got += chunk
                    self.assertEqual(server.request("/cgi-bin/state?stream=1"),
                                     (503, b"text/plain", body_of(STREAM_BUSY)))
                finally:
                    for s in streams:
                        s.close()
                    # The server passes the close on: each stream's program
                    # ends at its next write, and its slot is free again for
                    # the next server, which shares this namespace's slots.
                    gone = wait_until(lambda: not server.programs("state"), 15)
                self.assertTrue(gone, f"{len(server.programs('state'))} state processes left")
                self.assertEqual(server.request("/cgi-bin/state")[:2], (200, b"application/json"))


if __name__ == "__main__":
    own_network()
    unittest.main()
