"""The board's agent (/sbin/board-agent), through which the host reaches the
board: several run at once (the serial line's, one for each ssh
connection), and each answers with its own script's output."""

import base64

from shared import OnTheBoard

AGENT = "/sbin/board-agent"
OUT = "/tmp/agents-at-once"


def request(rid, script):
    """The line that asks an agent to run SCRIPT as request RID."""
    return f"{rid} {base64.b64encode(script.encode()).decode()}"


class Agent(OnTheBoard):
    def test_agents_at_once_answer_their_own(self):
        # Beside the agent that runs this script, a first agent sleeps after
        # its output while a second one runs its script.
        script = (f"(echo '{request(1, 'echo one; sleep 2')}'; sleep 4) | {AGENT} >{OUT}.1 2>/dev/null &\n"
                  "sleep 1\n"
                  f"echo '{request(2, 'echo two')}' | {AGENT} >{OUT}.2 2>/dev/null\n"
                  f"wait; cat {OUT}.1 {OUT}.2; rm -f {OUT}.1 {OUT}.2; echo own:; echo mine")
        out = self.b.check(script, timeout=30).decode()
        answers = {}
        for line in out.splitlines():
            fields = line.strip("\r").split(",")
            if len(fields) == 5 and fields[0] == "@@":
                answers[fields[1]] = base64.b64decode(fields[3])
        self.assertEqual(answers, {"1": b"one\n", "2": b"two\n"})
        # And the agent that ran all this answered with its own output.
        self.assertTrue(out.endswith("own:\nmine\n"), out)
