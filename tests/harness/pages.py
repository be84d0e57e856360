"""Dashboards in headless Chromium for the benches: the index pages that
bench/dashboard-pages.mjs opens and keeps open, asked for their figures a
line at a time (it needs node, playwright-core after npm ci in
tests/browser, and /usr/bin/chromium)."""

import json
import os
import subprocess
import sys
import threading

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "bench", "dashboard-pages.mjs")


class DashboardPages:
    """COUNT index pages of the board served at 127.0.0.1:PORT, open until
    closed; with HIDDEN, tabs of one window, all but the last hidden. Each
    page error the script reports goes to ON_ERROR, or to standard error
    without one. The bench ends, saying so, when the pages do not open."""

    def __init__(self, port, count, hidden=False, on_error=None, timeout=30):
        self.timeout = timeout
        self.lock = threading.Lock()
        # As dashboard-cost's light clients count theirs: the pages' own
        # failed requests show as page errors instead.
        self.failures = 0
        self.child = subprocess.Popen(
            ["node", SCRIPT, f"http://127.0.0.1:{port}/", str(count)] + (["hidden"] if hidden else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE if on_error else None, text=True)
        if on_error:
            threading.Thread(target=self._errors, args=(on_error,), daemon=True).start()
        opened = self.child.stdout.readline().strip()
        if opened != "open":
            self.close()
            sys.exit(f"{os.path.basename(sys.argv[0])}: the Chromium pages did not open ({opened!r})")

    def _errors(self, on_error):
        for line in self.child.stderr:
            on_error(line.strip())

    def ask(self, line):
        """The script's one-line answer to LINE (see dashboard-pages.mjs)."""
        with self.lock:
            self.child.stdin.write(line + "\n")
            self.child.stdin.flush()
            return self.child.stdout.readline().strip()

    @property
    def count(self):
        """The events and replies the pages have got so far."""
        return int(self.ask("count"))

    def metrics(self):
        """Each page's JavaScript heap in use, DOM nodes and listeners."""
        return json.loads(self.ask("metrics"))

    def close(self):
        if self.child.stdin and not self.child.stdin.closed:
            self.child.stdin.close()
        try:
            self.child.wait(self.timeout)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
