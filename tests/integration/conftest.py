"""Shared fixtures of the integration tests.

`refservice`: tools/refservice/refservice.py on 127.0.0.1 (free ports, a CA of its own, an
HTTP CONNECT proxy, the reference notary), started once per test session; `svc` hands it to a
test after resetting its events and plans; `notary` hands its notary
(notary_helpers.NotaryControl) to a test after a reset. `client` starts build/SorvelDesk
(SORVEL_BIN) against it with SSL_CERT_FILE, SORVEL_RELAY_HOST=127.0.0.1:PORT and a temporary
XDG_CONFIG_HOME and TMPDIR.
"""

import json
import os
import pathlib
import signal
import subprocess
import tempfile
import time
import urllib.request

import pytest

from notary_helpers import NotaryControl

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("SORVEL_BIN", str(ROOT / "build" / "SorvelDesk"))
REFSERVICE = ROOT / "tools" / "refservice" / "refservice.py"
# Waits are generous: the machine is small and shared.
WAIT = 30.0


def thread_stacks(pid):
    """Every thread's stack of a process that hangs, for the failure report (empty without gdb)."""
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return "\n-- threads of the hung client --\n" + out


class RefService:
    def __init__(self, state_dir):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(REFSERVICE), "--state-dir", str(state_dir), "--proxy", "--notary"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        line = self.proc.stdout.readline()
        if not line.startswith("refservice: READY "):
            self.proc.kill()
            raise RuntimeError(f"reference service did not start: {line!r}")
        info = json.loads(line[len("refservice: READY "):])
        self.port = info["port"]
        self.admin_port = info["admin_port"]
        self.proxy_port = info["proxy_port"]
        self.ca = info["ca"]
        self.host = f"127.0.0.1:{self.port}"
        # The reference notary (NOTARY.md); the `notary` fixture resets it.
        self.notary = NotaryControl(info["notary"], self.ca)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def _call(self, path, body=None):
        url = f"http://127.0.0.1:{self.admin_port}{path}"
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            return json.loads(r.read())

    def reset(self):
        self._call("/reset", {})

    def plans(self, *plans):
        """Plans for the next connections, in order (each a list of steps)."""
        self._call("/plans", {"plans": list(plans)})

    def default(self, plan):
        self._call("/default", {"plan": plan})

    def send(self, *steps, conn=None):
        return self._call("/send", {"conn": conn, "steps": list(steps)})

    def version(self, body="1", status=200, delay=0):
        self._call("/version", {"body": body, "status": status, "delay": delay})

    def events(self):
        return self._call("/events")["events"]

    def texts(self, conn=None):
        """Parsed text messages the client sent (on one connection, or all)."""
        return [e["json"] for e in self.events()
                if e["kind"] == "text" and (conn is None or e["conn"] == conn)]

    def wait_event(self, pred, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for e in self.events():
                if pred(e):
                    return e
            time.sleep(0.05)
        raise AssertionError("reference service: expected event did not come")

    def wait_text(self, pred, timeout=WAIT):
        return self.wait_event(lambda e: e["kind"] == "text" and e["json"] is not None and pred(e["json"]),
                               timeout)


@pytest.fixture(scope="session")
def refservice():
    with tempfile.TemporaryDirectory(prefix="sd-refservice-") as d:
        svc = RefService(d)
        try:
            yield svc
        finally:
            svc.stop()


@pytest.fixture
def svc(refservice):
    refservice.reset()
    return refservice


@pytest.fixture
def notary(refservice):
    """The reference notary of the shared service, reset (sessions, modes, events, kx peer)."""
    refservice.notary.reset()
    return refservice.notary


class Client:
    """One run of the real binary; its output is read from the process log."""

    def __init__(self, tmp, svc, env_extra=None, args=("--resume", "--headless"), saved=None,
                 trust=True):
        self.tmp = pathlib.Path(tmp)
        self.config = self.tmp / "config"
        self.log_path = self.tmp / "SorvelDesk" / "resume.log"
        self.saved_path = self.config / "SorvelDesk" / "session.json"
        if saved is not None:
            self.write_saved(saved)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("SORVEL_") and k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        env.pop("DISPLAY", None)
        env.pop("ProgramData", None)
        env.update({"TMPDIR": str(self.tmp), "XDG_CONFIG_HOME": str(self.config),
                    "SORVEL_RELAY_HOST": svc.host})
        if trust:
            env["SSL_CERT_FILE"] = svc.ca
        else:
            env.pop("SSL_CERT_FILE", None)
        env.update(env_extra or {})
        self.env = env
        self.args = list(args)
        self.proc = None

    def write_saved(self, saved):
        self.saved_path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        self.saved_path.write_text(saved if isinstance(saved, str) else json.dumps(saved))

    def start(self):
        self.proc = subprocess.Popen([BIN, *self.args], env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        return self

    def run(self, timeout=WAIT):
        """Runs to completion; returns the exit status."""
        self.start()
        return self.wait(timeout)

    def wait(self, timeout=WAIT):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(self.proc.pid)
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("client did not end:\n" + "\n".join(self.lines()) + stacks)
        return self.proc.returncode

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()

    def lines(self):
        try:
            return self.log_path.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def has(self, line):
        return line in self.lines()

    def wait_line(self, pred, timeout=WAIT):
        """Waits for a log line equal to `pred` (text) or matching it (function)."""
        test = pred if callable(pred) else (lambda l: l == pred)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for l in self.lines():
                if test(l):
                    return l
            if self.proc is not None and self.proc.poll() is not None:
                for l in self.lines():
                    if test(l):
                        return l
                break
            time.sleep(0.05)
        raise AssertionError(f"line not seen: {pred!r}\n--- log ---\n" + "\n".join(self.lines()))


@pytest.fixture
def client(tmp_path, svc):
    """Factory: client(saved=..., env_extra=..., args=...) -> Client (not yet started)."""
    made = []

    def make(**kw):
        c = Client(tmp_path / f"c{len(made)}", svc, **kw)
        made.append(c)
        return c

    yield make
    for c in made:
        c.stop()


# The saved state a resume starts from: the code, resume pending, the gate saved as on.
SAVED = {"code": "123456", "resume": True, "gate_on": True}
