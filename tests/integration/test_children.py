"""What the real binary starts (the clipboard tool, which stays on as the owner of the
clipboard) gets none of its descriptors: once the client is gone, however it ended, nothing
it started keeps its control connection open."""

import os

from conftest import WAIT
from test_hostile import approve_control
from test_window import join, window, xvfb  # noqa: F401 (fixtures)


def sockets_of(pid):
    """The sockets ("socket:[inode]") a live process holds."""
    out = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:"):
            out.add(target)
    return out


def processes_on(name, display):
    """The pids of processes called `name` that run on the X display `display`."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{p}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if f"DISPLAY={display}".encode() in env:
            found.append(int(p))
    return found


def test_the_clipboard_owner_does_not_keep_the_connection_open(window, svc):
    c = window().start()
    join(c, svc)
    approve_control(c, svc)
    svc.send({"send": {"type": "Operation", "cmd": "clipboard", "text": "hello"}})
    c.wait_line("Clipboard updated (5 bytes)")
    owners = processes_on("xclip", c.xvfb.display)
    assert owners, "no xclip holds the clipboard"
    held = sockets_of(c.proc.pid)
    for pid in owners:
        shared = sockets_of(pid) & held
        assert not shared, f"xclip {pid} holds the client's sockets {sorted(shared)}"

    # The client dies without closing anything; only the kernel ends its connection.
    c.proc.kill()
    c.proc.wait(timeout=WAIT)
    closed = svc.wait_event(lambda e: e["kind"] == "closed", timeout=WAIT)
    assert closed["conn"] == 1
    assert processes_on("xclip", c.xvfb.display), "the clipboard owner is still there"
