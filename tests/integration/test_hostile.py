"""The real binary against a hostile reference server: message floods while the server stops
reading, a connection dropped while the operator holds keys, a second connect while one
runs, a refused join, and a window closed while the version check is still waiting.

The floods and the other misbehaviours are opt-in steps of tools/refservice/refservice.py
("flood", "pause_reading", "drop", a delayed version answer); the window is driven with
xdotool and the X state is read with python3-xlib.
"""

import json
import os
import threading
import time
import urllib.request

import pytest
from Xlib import X, XK, display as xdisplay

from conftest import SAVED, WAIT
from test_window import SHARE_BUTTON, CODE_FIELD, join, window, xvfb  # noqa: F401 (fixtures)

# The client's threads do not depend on what a peer sends. A joined client has a fixed set:
# the main thread and the client's own threads (capture, sending, the session's timers, the
# WebSocket I/O threads "sd-ws"), and with the window the UI process's threads of GLib (gmain,
# dconf, a pool thread), WebKit (ReceiveQueue, PressureMonitor, VBlankMonitor, the website
# data store and disk cache) and Mesa's llvmpipe; the page itself runs in separate WebKit
# processes. Measured on this machine: 8 to 10 threads for an idle joined headless client,
# 23 to 26 for the window while it shares the screen with control allowed on a 2-core machine.
# 40 leaves a wide margin over the headless client and does not depend on the flood size; a
# thread per flooded message passes it as soon as the messages' work has to wait.
THREAD_BOUND = 40
# Mesa's software renderer in the window starts two threads per core (51 threads for the idle
# window on 15 cores), so the window client is held to its own idle count plus this margin.
WINDOW_GROWTH = 15

# The consent buttons, relative to the window's top left corner (the window sits at 0,0).
CONTROL_BUTTON = (150, 178)
# A point on the root window, outside the 300-pixel-wide client window.
OUTSIDE = (700, 600)


def thread_names(pid):
    """The names of a live process's threads, with how many of each, for failure messages."""
    names = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                n = f.read().strip()
        except OSError:
            continue
        names[n] = names.get(n, 0) + 1
    return ", ".join(f"{n} x{k}" if k > 1 else n for n, k in sorted(names.items()))


def threads(pid):
    """The number of threads of a live process (Threads: in /proc/PID/status)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads: line")


class ThreadWatch:
    """Samples a process's thread count every few milliseconds and keeps the largest."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                n = threads(self.pid)
            except (OSError, AssertionError):
                return
            self.samples += 1
            self.peak = max(self.peak, n)
            self._stop.wait(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)


def send_background(svc, *steps, conn=None):
    """Runs steps on a connection without waiting for them to finish."""
    return svc._call("/send", {"conn": conn, "steps": list(steps), "background": True})


class Progress:
    """Counts the client's output lines that start with a prefix, reading only what is new
    (the process log of a headless run, standard output of a window run)."""

    def __init__(self, c, prefix):
        self.c = c
        self.prefix = prefix
        self.n = 0
        self._pos = 0
        self._rest = b""

    def count(self):
        if hasattr(self.c, "out"):
            new = self.c.out[self._pos:]
            self._pos += len(new)
        else:
            try:
                with open(self.c.log_path, "rb") as f:
                    f.seek(self._pos)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            self._pos += len(data)
            data = self._rest + data
            *complete, self._rest = data.split(b"\n")
            new = [l.decode("utf-8", "replace") for l in complete]
        self.n += sum(1 for l in new if l.startswith(self.prefix))
        return self.n


def observe_flood(c, svc, conn, progress, total, watch, bound=THREAD_BOUND, timeout=60):
    """Watches a client work through a flood until it has handled all of it, or has stopped
    taking more for a while after the server finished sending (it may hold back reading
    while its own writes wait), or its threads passed the bound, or it ended."""
    end = time.monotonic() + timeout
    flood = None
    last, changed = -1, time.monotonic()
    while time.monotonic() < end:
        if watch.peak >= bound or c.proc.poll() is not None:
            break
        n = progress.count()
        if n != last:
            last, changed = n, time.monotonic()
        if n >= total:
            break
        if flood is None:
            flood = next((e for e in svc.events() if e["kind"] == "flood" and e["conn"] == conn), None)
        elif time.monotonic() - changed > 3:
            break
        time.sleep(0.05)
    return flood, last


def settle_threads(pid, seconds=1.0):
    """The thread count once it has stayed the same for a while (bounded)."""
    end = time.monotonic() + WAIT
    last, since = threads(pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        n = threads(pid)
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return n
    return last


def consent_state(svc, state, timeout=WAIT):
    return svc.wait_text(lambda j: "consent" in j and j["consent"]["state"] == state, timeout)


def approve_control(c, svc):
    """The customer allows viewing, then control, with real clicks in the window."""
    c.click(SHARE_BUTTON)
    consent_state(svc, "sharing")
    # The page keeps a pressed button busy for a moment; the click is repeated until the
    # notice of control comes (bounded).
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        c.click(CONTROL_BUTTON)
        try:
            consent_state(svc, "controlling", timeout=2)
            break
        except AssertionError:
            continue
    else:
        raise AssertionError("control was not approved:\n" + "\n".join(c.lines()))
    # Nothing of the clicks stays pressed.
    c.x("mousemove", *map(str, OUTSIDE))


# ---- floods ----------------------------------------------------------------------------------


def test_sys_flood_while_the_server_stops_reading_keeps_threads_bounded(client, svc):
    c = client(saved=SAVED).start()
    c.wait_line('ID: "client-1"')
    svc.wait_text(lambda j: j.get("event") == "route-established")
    idle = settle_threads(c.proc.pid)
    assert idle < THREAD_BOUND, f"idle client already has {idle} threads: {thread_names(c.proc.pid)}"
    progress = Progress(c, 'ID: "x"')
    with ThreadWatch(c.proc.pid) as watch:
        # The server stops reading: what the client writes backs up in the socket.
        send_background(svc, {"pause_reading": True, "small_buffer": True},
                        {"flood": 40000, "send": {"type": "Sys", "id": "x"}, "limit": 30},
                        conn=1)
        flood, handled = observe_flood(c, svc, 1, progress, 40000, watch)
    assert c.proc.poll() is None, "client ended:\n" + "\n".join(c.lines()[-20:])
    assert watch.peak < THREAD_BOUND, (
        f"thread count rose to {watch.peak} (idle {idle}, bound {THREAD_BOUND}) "
        f"after the client had handled {handled} of 40000 Sys messages")
    assert flood is not None and flood["sent"] > 0
    assert threads(c.proc.pid) < THREAD_BOUND


def test_spaces_flood_with_control_keeps_threads_bounded(window, svc):
    c = window().start()
    join(c, svc)
    approve_control(c, svc)
    idle = settle_threads(c.proc.pid)
    names = thread_names(c.proc.pid)
    # Each command is tried and, without desktops on this X server, reported as failed.
    progress = Progress(c, "spaces right failed: ")
    op = {"type": "Operation", "cmd": "spaces", "action": "right"}
    with ThreadWatch(c.proc.pid) as watch:
        send_background(svc, {"flood": 10000, "send": op, "limit": 30}, conn=1)
        flood, handled = observe_flood(c, svc, 1, progress, 10000, watch, idle + WINDOW_GROWTH)
    assert c.proc.poll() is None, "client ended:\n" + "\n".join(c.lines()[-20:])
    assert watch.peak < idle + WINDOW_GROWTH, (
        f"thread count rose to {watch.peak} (idle {idle}: {names}; bound idle + {WINDOW_GROWTH}) "
        f"after the client had handled {handled} of 10000 spaces commands")
    assert flood is not None and flood["sent"] == 10000
    assert handled > 0
    c.close_window()
    assert c.wait() == 0
# ---- held inputs ----------------------------------------------------------------------------


class XState:
    """What the X server holds pressed: Control_L and the left button."""

    def __init__(self, display):
        self.d = xdisplay.Display(display)
        self.ctrl = self.d.keysym_to_keycode(XK.XK_Control_L)

    def held(self):
        keys = self.d.query_keymap()
        ctrl = bool(keys[self.ctrl // 8] & (1 << (self.ctrl % 8)))
        button = bool(self.d.screen().root.query_pointer().mask & X.Button1Mask)
        return {"Control_L": ctrl, "Button1": button}

    def wait(self, want, timeout):
        end = time.monotonic() + timeout
        state = self.held()
        while time.monotonic() < end and state != want:
            time.sleep(0.01)
            state = self.held()
        return state

    def close(self):
        self.d.close()


def test_held_inputs_are_released_when_the_server_drops_the_connection(window, svc):
    c = window().start()
    join(c, svc)
    approve_control(c, svc)
    xs = XState(c.xvfb.display)
    try:
        assert xs.held() == {"Control_L": False, "Button1": False}
        # The operator presses Control and the left button (at the pointer, which is on the
        # root window outside the client window) and holds them.
        svc.send({"send": {"type": "Operation", "cmd": "key", "key": "ctrl", "action": "down"}},
                 {"send": {"type": "Operation", "cmd": "mouse", "button": 1}})
        assert xs.wait({"Control_L": True, "Button1": True}, WAIT) == {"Control_L": True, "Button1": True}
        svc.send({"drop": True})
        dropped = time.monotonic()
        released = {"Control_L": False, "Button1": False}
        state = xs.wait(released, 1.0)
        if state != released:
            # Observed longer only to tell "late" from "never" in the failure message.
            later = xs.wait(released, 4.0)
            noticed = [l for l in c.lines() if l.startswith("WebSocket read error: ")]
            raise AssertionError(
                f"1 s after the drop the X server still holds {state}; "
                f"{time.monotonic() - dropped:.1f} s after it: {later}; the client saw the drop: "
                f"{noticed}")
    finally:
        xs.close()
    assert c.proc.poll() is None
    c.close_window()
    assert c.wait() == 0


# ---- one driver ----------------------------------------------------------------------------


def live_control_connections(svc):
    """Connections of the control channel the server has opened and not yet seen closed."""
    opened, closed = set(), set()
    for e in svc.events():
        if e["kind"] == "open" and e.get("path", "").startswith("/ws/rc/"):
            opened.add(e["conn"])
        elif e["kind"] == "closed":
            closed.add(e["conn"])
    return opened - closed


def overlapping_joins(events):
    """Pairs of connections whose joins were live at the same time."""
    joined_at, closed_at = {}, {}
    for e in events:
        if e["kind"] == "text" and (e.get("json") or {}).get("type") == "Client":
            joined_at.setdefault(e["conn"], e["i"])
        elif e["kind"] == "closed":
            closed_at[e["conn"]] = e["i"]
    pairs = []
    conns = sorted(joined_at, key=joined_at.get)
    for a_i, a in enumerate(conns):
        for b in conns[a_i + 1:]:
            if closed_at.get(a, float("inf")) > joined_at[b]:
                pairs.append((a, b))
    return pairs


def reload_page(c):
    """Ask for the page's context menu (right click on an empty part of the page) and choose
    its first item that can be chosen, which is Reload where a menu opens."""
    c.x("mousemove", "150", "290", "click", "3")
    time.sleep(0.5)
    c.key("Down")
    c.key("Return")


def test_a_second_connect_while_one_runs_leaves_one_connection(window, svc):
    """The two ways a page could ask for a second connect while one runs: loaded again
    (from the context menu), and sent back to code entry by a late version answer, after
    which the customer types a code. Either way the client keeps one connection."""
    svc.version(body="0", delay=3)  # "outdated", after the session has begun
    # Started with a code, the page connects at once.
    c = window(args=("--code", "123456")).start()
    c.wait_line('ID: "client-1"')
    svc.wait_text(lambda j: "consent" in j)
    c.wait_painted()
    reload_page(c)
    end = time.monotonic() + WAIT
    while time.monotonic() < end and not c.opened.exists():
        time.sleep(0.05)
    assert c.opened.exists(), "the late version answer did not arrive"
    c.wait_painted()
    c.click(CODE_FIELD)
    c.type_text("123456")
    c.key("Return")
    # A second connect would have dialled by now.
    time.sleep(3)
    live = live_control_connections(svc)
    joins = [e["conn"] for e in svc.events()
             if e["kind"] == "text" and (e.get("json") or {}).get("type") == "Client"]
    versions = len([e for e in svc.events() if e["kind"] == "version"])
    assert len(live) == 1, f"live control connections {sorted(live)}, joins on {joins}"
    assert joins == [1], f"joins on {joins} (version requests: {versions})"
    assert overlapping_joins(svc.events()) == [], f"joins live at the same time (joins on {joins})"
    assert c.proc.poll() is None
    c.close_window()
    assert c.wait() == 0


# ---- the server's error text ---------------------------------------------------------------


# The status badge sits at the right end of the header (below the development banner).
STATUS_AREA = (150, 52, 300, 86)


def status_badge(c, name):
    """The status badge's area of the window, once the page has settled."""
    from PIL import Image
    c.x("mousemove", *map(str, OUTSIDE))
    c.wait_painted()
    with Image.open(c.screenshot(name)) as im:
        return im.convert("RGB").crop(STATUS_AREA)


def red_pixels(img):
    """Pixels of the error style's badge colour."""
    return sum(n for n, (r, g, b) in img.getcolors(1 << 16) if r > 180 and g < 120 and b < 120)


@pytest.mark.parametrize("num", [404, 409])
def test_the_server_error_text_stays_after_the_connection_ends(window, svc, num):
    """The page's text cannot be selected (the page turns selection off), so what it shows is
    compared with the page of a connection that was dropped, which says "切断しました"."""
    from PIL import ImageChops
    svc.plans([{"send": {"type": "Sys", "id": "client-1"}}, {"sleep": 1.0}, {"drop": True}],
              [{"send": {"type": "Err", "num": num}}])
    ref = window().start()
    join(ref, svc)
    ref.wait_line(lambda l: l.startswith("WebSocket read error: "))
    disconnected = status_badge(ref, "hostile-disconnected")
    ref.close_window()
    assert ref.wait() == 0
    assert red_pixels(disconnected) > 50, "the reference page shows no error badge"

    c = window().start()
    c.wait_page_ready(svc)
    c.click(CODE_FIELD)
    c.type_text("123456")
    c.key("Return")
    svc.wait_event(lambda e: e["kind"] == "closed" and e["conn"] == 2)
    c.wait_line(f"Error: {num}")
    # The page calls that follow the end of the connection have had time to arrive.
    time.sleep(1.0)
    shown = status_badge(c, f"hostile-error-{num}")
    assert red_pixels(shown) > 50, "no error badge is shown"
    assert ImageChops.difference(shown, disconnected).getbbox() is not None, (
        f"after Err {num} the page shows the same badge as a dropped connection (切断しました); "
        f"see {c.tmp}/hostile-error-{num}.png")
    c.close_window()
    assert c.wait() == 0


def test_the_server_error_key_is_the_last_status_headless(client, svc):
    svc.plans([{"send": {"type": "Err", "num": 404}}])
    c = client(saved=SAVED)
    assert c.run() == 0
    calls = [l[len("ui(headless): "):] for l in c.lines() if l.startswith("ui(headless): ")]
    status = [s for s in calls if s.startswith(("showError(", "showDisconnected(", "showConnected(",
                                                "showReconnecting("))]
    assert status and status[-1] == 'showError("error.invalidCode")', f"page status calls: {status}"


# ---- version check -------------------------------------------------------------------------


def test_closing_the_window_during_a_slow_version_check_opens_no_browser(window, svc):
    svc.version(body="1", delay=8)
    c = window().start()
    c.window()
    svc.wait_event(lambda e: e["kind"] == "version")
    c.close_window()
    assert c.wait() == 0
    # An opener started on the way out would have written by now.
    end = time.monotonic() + 2
    while time.monotonic() < end and not c.opened.exists():
        time.sleep(0.05)
    if c.opened.exists():
        checks = [l for l in c.lines() if l.startswith("Version check failed")]
        raise AssertionError(f"a browser was opened for {c.opened.read_text().strip()!r} "
                             f"after the window was closed; the client logged {checks}")


# ---- the server's texts and numbers ----------------------------------------------------------


def texts_since(svc, since):
    """The client's parsed text messages recorded from event `since` on."""
    got = svc._call(f"/events?since={since}")["events"]
    return [e["json"] for e in got if e["kind"] == "text" and e["json"] is not None]


def next_event(svc):
    return svc._call("/events?since=0")["next"]


def wait_consent_since(svc, since, conn=None):
    """Waits for a consent notice the client sent after event `since` (on one connection)."""
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        got = svc._call(f"/events?since={since}")["events"]
        if any(e["kind"] == "text" and (conn is None or e["conn"] == conn)
               and "consent" in (e["json"] or {}) for e in got):
            return
        time.sleep(0.1)
    raise AssertionError("no consent notice came")


# A client id that tries to forge a log line of its own and to drive the terminal.
FORGED_ID = "client-1\n2026-12-19T14:00:00Z ID: forged\x1b[2J\x1b]0;owned\x07"


def test_server_texts_stay_one_quoted_bounded_line(client, svc):
    svc.plans([{"send": {"type": "Sys", "id": FORGED_ID, "connection_attempt_id": "a"}}])
    c = client(saved=SAVED).start()
    forged = c.wait_line('ID: "client-1\\n2026-12-19T14:00:00Z ID: forged\\x1b[2J\\x1b]0;owned\\a"')
    svc.wait_text(lambda j: "consent" in j)
    before = c.log_path.stat().st_size
    # A ten-megabyte id: the log shows its first 256 bytes and says it was cut.
    huge = "x" * 10_000_000
    svc.send({"send": {"type": "Sys", "id": huge}})
    cut = c.wait_line('ID: "' + "x" * 256 + '"... (cut at 256 of 10000000 bytes)')
    # The session goes on: a heartbeat is answered.
    since = next_event(svc)
    svc.send({"send": {"type": "Heartbeat"}})
    wait_consent_since(svc, since)
    assert c.proc.poll() is None
    grown = c.log_path.stat().st_size - before
    assert grown < 64 * 1024, f"the log grew by {grown} bytes for one 10 MB id"
    raw = c.log_path.read_bytes()
    assert b"\x1b" not in raw and b"\x07" not in raw, "a terminal escape reached the log"
    lines = c.lines()
    assert [l for l in lines if l.startswith("ID: ")] == [forged, cut]
    assert not [l for l in lines if l.startswith("2026-12-19T14:00:00Z")]
    long_lines = [l[:80] for l in lines if len(l) > 4096]
    assert not long_lines, f"lines over 4 KiB: {long_lines}"


def test_huge_numbers_from_the_server_keep_the_session(client, svc):
    # A ping from the far past and the far future, and a reboot window of 2^63-1 ms.
    svc.plans([{"send": {"type": "Sys", "id": "client-1", "reboot_window_ms": 2 ** 63 - 1}},
               {"send": {"type": "Operation", "ping": -1e300}},
               {"send": {"type": "Operation", "ping": -1.7976931348623157e308}},
               {"send": {"type": "Operation", "ping": 1e300}}])
    c = client(saved=SAVED).start()
    c.wait_line('ID: "client-1"')
    c.wait_line("ping: -3600.000000")
    pings = [l for l in c.lines() if l.startswith("ping: ")]
    assert pings == ["ping: 3600.000000", "ping: 3600.000000", "ping: -3600.000000"], pings
    since = next_event(svc)
    svc.send({"send": {"type": "Heartbeat"}}, conn=1)
    wait_consent_since(svc, since, conn=1)
    # The window, held to a day, is the time left to join again: a dropped connection is
    # dialled again and joins.
    svc.send({"drop": True}, conn=1)
    c.wait_line('ID: "client-2"')
    assert not [l for l in c.lines() if "join できなかったため諦めます" in l]
    assert c.proc.poll() is None


def test_a_message_of_tiny_strings_is_refused_and_the_session_stays(client, svc):
    c = client(saved=SAVED).start()
    c.wait_line('ID: "client-1"')
    svc.wait_text(lambda j: "consent" in j)
    # Just under the 10 MiB message limit, three and a half million empty strings.
    n = (10 * 1024 * 1024 - 64) // 3
    text = '{"type":"Heartbeat","pad":[' + '"",' * n + '""]}'
    assert len(text) < 10 * 1024 * 1024
    svc.send({"send_text": text})
    c.wait_line("JSON parse error: JSON holds more than 100000 values")
    since = next_event(svc)
    svc.send({"send": {"type": "Heartbeat"}})
    wait_consent_since(svc, since)
    assert c.proc.poll() is None
    assert not any(l.startswith("WebSocket read error") for l in c.lines())
