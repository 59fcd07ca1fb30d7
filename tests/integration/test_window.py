"""The real window under Xvfb: the WebKit view, its page and the bridge, driven with xdotool
(real keyboard and pointer events) against the reference service.

Screenshots are written next to the test's temporary files; with SORVEL_SCREENSHOT_DIR set
they are also copied there.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import threading
import time

import pytest
from Xlib import X, display as xdisplay, protocol

from conftest import BIN, WAIT, Client

# Points inside the page, relative to the window's top left corner (the window sits at 0,0:
# there is no window manager). A development host shows the banner at the top.
CODE_FIELD = (150, 125)
SHARE_BUTTON = (150, 143)
CANCEL_BUTTON = (196, 164)
END_BUTTON = (150, 105)


def build_hosts():
    """The production and staging host names the binary was built with."""
    header = pathlib.Path(BIN).parent / "generated" / "buildinfo.h"
    text = header.read_text() if header.exists() else ""
    prod = re.search(r'kProductionHost = "([^"]*)"', text)
    staging = re.search(r'kStagingHost = "([^"]*)"', text)
    return (prod.group(1) if prod else "desk.example.com",
            staging.group(1) if staging else "staging.desk.example.com")


class Xvfb:
    def __init__(self, width=1024, height=768):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def xvfb():
    x = Xvfb()
    try:
        yield x
    finally:
        x.stop()


class WindowClient(Client):
    """The window run of the real binary; its console output is read from standard output.
    The page starts in Japanese (LANGUAGE=ja) unless a test asks for another language."""

    def __init__(self, tmp, svc, xvfb, env_extra=None, args=()):
        env = {"DISPLAY": xvfb.display, "HOME": str(pathlib.Path(tmp) / "home"),
               "XDG_DOWNLOAD_DIR": str(pathlib.Path(tmp) / "home" / "Downloads"),
               "LANGUAGE": "ja", "PATH": str(pathlib.Path(tmp) / "bin") + ":" + os.environ.get("PATH", "")}
        env.update(env_extra or {})
        super().__init__(tmp, svc, env_extra=env, args=args)
        (pathlib.Path(tmp) / "home" / "Downloads").mkdir(parents=True, exist_ok=True)
        # The system URL opener is replaced by one that records its argument.
        bindir = pathlib.Path(tmp) / "bin"
        bindir.mkdir(parents=True, exist_ok=True)
        self.opened = pathlib.Path(tmp) / "opened.txt"
        opener = bindir / "xdg-open"
        opener.write_text(f"#!/bin/sh\necho \"$1\" >> '{self.opened}'\n")
        opener.chmod(0o755)
        self.xvfb = xvfb
        self.out = []
        self._reader = None

    def start(self):
        super().start()

        def read():
            for line in self.proc.stdout:
                self.out.append(line.rstrip("\n"))

        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        return self

    def wait(self, timeout=WAIT):
        status = super().wait(timeout)
        if self._reader:
            self._reader.join(10)
        return status

    def lines(self):
        return list(self.out)

    # ---- the X side ---------------------------------------------------------------------------

    def x(self, *args, check=True):
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        p = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=WAIT)
        if check and p.returncode != 0:
            raise AssertionError(f"xdotool {args}: {p.stderr}")
        return p.stdout

    def window(self):
        """The id of the visible SorvelDesk window (waits for it)."""
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            out = self.x("search", "--onlyvisible", "--name", "^SorvelDesk", check=False).split()
            if out:
                return out[0]
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("no window:\n" + "\n".join(self.lines()))

    def title(self):
        return self.x("getwindowname", self.window()).rstrip("\n")

    def size(self):
        out = self.x("getwindowgeometry", "--shell", self.window())
        vals = dict(l.split("=", 1) for l in out.split())
        return int(vals["WIDTH"]), int(vals["HEIGHT"])

    def wait_size(self, size):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            if self.size() == size:
                return
            time.sleep(0.1)
        assert self.size() == size

    def click(self, point):
        self.x("mousemove", str(point[0]), str(point[1]), "click", "1")

    def type_text(self, text):
        # A fresh X server drops the first key event after its keyboard mapping is first
        # read; a modifier tap settles it without typing anything.
        self.x("key", "shift")
        time.sleep(0.2)
        self.x("type", "--delay", "60", text)

    def key(self, name):
        self.x("key", name)

    def close_window(self):
        """What a window manager does for the close button: WM_DELETE_WINDOW."""
        d = xdisplay.Display(self.xvfb.display)
        try:
            w = d.create_resource_object("window", int(self.window()))
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                              data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            w.send_event(ev, event_mask=X.NoEventMask)
            d.sync()  # a round trip: the server has taken the event before we hang up
        finally:
            d.close()

    def screenshot(self, name, keep=True):
        """The window's area of the screen as PNG; returns the path (copied to
        SORVEL_SCREENSHOT_DIR when set and `keep`)."""
        w, h = self.size()
        path = self.tmp / f"{name}.png"
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+0+0", "+repage", str(path)],
                       env=env, check=True, timeout=WAIT)
        target = os.environ.get("SORVEL_SCREENSHOT_DIR")
        if target and keep:
            os.makedirs(target, exist_ok=True)
            shutil.copy(path, os.path.join(target, f"{name}.png"))
        return path

    def wait_page_ready(self, svc=None):
        """The page has loaded and called its start-up bindings: the version check came in
        (or, without a reachable service, its failure line)."""
        if svc is not None:
            svc.wait_event(lambda e: e["kind"] == "version")
        else:
            self.wait_line(lambda l: l.startswith("Version check failed") or "版の確認を省きます" in l)
        self.wait_painted()

    def wait_painted(self):
        """Waits until the page is on the screen: the window is not blank and two screenshots
        half a second apart are the same."""
        from PIL import Image, ImageChops
        end = time.monotonic() + WAIT
        last = None
        while time.monotonic() < end:
            path = self.screenshot("_poll", keep=False)
            with Image.open(path) as im:
                img = im.convert("RGB")
            if len(img.getcolors(1 << 16) or []) > 20:
                if last is not None and last.size == img.size and \
                        ImageChops.difference(last, img).getbbox() is None:
                    return
                last = img
            time.sleep(0.5)
        raise AssertionError("the page was not drawn:\n" + "\n".join(self.lines()))


@pytest.fixture
def window(tmp_path, svc, xvfb):
    made = []

    def make(**kw):
        c = WindowClient(tmp_path / f"w{len(made)}", svc, xvfb, **kw)
        made.append(c)
        return c

    yield make
    for c in made:
        c.stop()


def pixel(path, x, y):
    """(r, g, b) of one pixel of a screenshot."""
    from PIL import Image
    with Image.open(path) as im:
        return im.convert("RGB").getpixel((x, y))


def join(c, svc, code="123456"):
    """Types the code into the field with the real keyboard and presses Enter."""
    c.wait_page_ready(svc)
    for attempt in range(2):
        c.click(CODE_FIELD)
        if attempt:
            # Under load the X server can drop a typed key; the page then keeps the short code
            # and connects to nothing. Replace the field's text and try once more.
            c.key("ctrl+a")
        c.type_text(code)
        c.key("Return")
        try:
            c.wait_line("Connected to WebSocket server.", timeout=10.0)
            break
        except AssertionError:
            if attempt or c.proc.poll() is not None:
                c.screenshot("join-failed")
                raise
    c.wait_line('ID: "client-1"')
    svc.wait_text(lambda j: "consent" in j)


# ---- window size and title --------------------------------------------------------------------


@pytest.mark.parametrize("kind,extra,height", [
    ("production", {}, 258),
    ("production-keep", {"SORVEL_REBOOT_RESUME": "1"}, 284),
    ("staging", {}, 314),
    ("staging-keep", {"SORVEL_REBOOT_RESUME": "1"}, 340),
    ("custom", {}, 314),
    ("custom-diag", {"SORVEL_DIAG_NUMBER_PROTO": "1"}, 348),
])
def test_window_size_and_title(window, svc, kind, extra, height):
    prod, staging = build_hosts()
    env = dict(extra)
    if kind.startswith("production"):
        env["SORVEL_RELAY_HOST"] = prod
        title = "SorvelDesk v1.0.0"
    elif kind.startswith("staging"):
        env["SORVEL_RELAY_HOST"] = staging
        title = f"SorvelDesk v1.0.0 — 開発版 [STAGING] {staging}"
    else:
        title = f"SorvelDesk v1.0.0 — 開発版 [CUSTOM] {svc.host}"
    c = window(env_extra=env).start()
    c.window()
    assert c.title() == title
    c.wait_size((300, height))
    if kind == "custom":
        c.wait_page_ready(svc)
    else:
        c.wait_page_ready()
    c.screenshot(f"start-{kind}")
    # The window stays 300 wide and its height fixed (not resizable).
    assert c.size() == (300, height)
    c.close_window()
    assert c.wait() == 0


def test_production_window_shows_no_banner_and_reports_an_outdated_check(window, svc):
    prod, _ = build_hosts()
    c = window(env_extra={"SORVEL_RELAY_HOST": prod}).start()
    c.wait_page_ready()
    # The production host is unreachable here: the check fails, the page says so and the
    # download page is opened.
    end = time.monotonic() + WAIT
    while time.monotonic() < end and not c.opened.exists():
        time.sleep(0.1)
    assert c.opened.read_text().strip().startswith("http")
    shot = c.screenshot("production-outdated")
    # No banner: the top of the window is the blue background, not the stripes.
    r, g, b = pixel(shot, 5, 5)
    assert b > r and b > 100, (r, g, b)
    c.close_window()
    assert c.wait() == 0


# ---- joining, consent, leaving ------------------------------------------------------------------


def test_typing_the_code_joins_and_the_share_button_approves(window, svc):
    c = window().start()
    c.wait_page_ready(svc)
    c.screenshot("before-join")
    c.click(CODE_FIELD)
    # Full-width digits typed through the keyboard are turned into ASCII digits by the page.
    c.type_text("１２３４５６")
    c.key("Return")
    join_msg = svc.wait_text(lambda j: j.get("type") == "Client")["json"]
    assert join_msg == {"type": "Client", "code": "123456"}
    c.wait_line('ID: "client-1"')
    first = svc.wait_text(lambda j: "consent" in j)["json"]
    assert first["consent"]["state"] == "waiting-approval"
    time.sleep(1.0)
    c.screenshot("connected")

    c.click(SHARE_BUTTON)
    notice = svc.wait_text(lambda j: "consent" in j and j["consent"]["state"] == "sharing")["json"]
    assert notice["consent"]["client_id"] == "client-1"
    # Sharing started: frames reach the operator.
    svc.wait_event(lambda e: e["kind"] == "binary" and e.get("codec") is not None)
    time.sleep(0.8)
    shot = c.screenshot("sharing")
    # The permission band is white while sharing.
    assert pixel(shot, 200, SHARE_BUTTON[1]) == (255, 255, 255)

    c.click(END_BUTTON)
    svc.wait_text(lambda j: j == {"type": "Response", "quit": True})
    assert c.wait() == 0
    closed = svc.wait_event(lambda e: e["kind"] == "closed" and e["conn"] == 1)
    assert closed["code"] == 1000


def test_cancel_before_connecting_exits_0_without_a_connection(window, svc):
    c = window().start()
    c.wait_page_ready(svc)
    c.click(CANCEL_BUTTON)
    assert c.wait() == 0
    assert not [e for e in svc.events() if e["kind"] == "open"]


def test_closing_the_window_while_connected_reports_quits_and_closes_1000(window, svc):
    c = window().start()
    join(c, svc)
    c.close_window()
    assert c.wait() == 0
    texts = svc.texts(conn=1)
    final = [t for t in texts if t.get("type") == "Telemetry" and t.get("final")]
    assert final, texts
    quit_at = texts.index({"type": "Response", "quit": True})
    assert texts.index(final[-1]) < quit_at
    closed = svc.wait_event(lambda e: e["kind"] == "closed" and e["conn"] == 1)
    assert closed["code"] == 1000
    assert "Quit message sent." in c.lines()


def test_operator_quit_closes_the_window_without_a_quit_message(window, svc):
    c = window().start()
    join(c, svc)
    svc.send({"send": {"type": "Operation", "quit": True}})
    assert c.wait() == 0
    assert {"type": "Response", "quit": True} not in svc.texts(conn=1)


# ---- chat panel size, hostile texts -------------------------------------------------------------


def test_chat_opens_at_340_by_600_and_closes_back(window, svc):
    c = window(env_extra={"LANGUAGE": "en"}).start()
    join(c, svc)
    svc.send({"send": {"type": "Operation", "communication": True}})
    c.wait_size((340, 600))
    c.wait_painted()
    c.screenshot("chat-open")
    c.x("mousemove", "0", "0")
    # Close the panel from the page: the window returns to its fixed size.
    shot = c.screenshot("chat-before-close")
    close_at = find_close_button(shot)
    c.click(close_at)
    c.wait_size((300, 314))
    c.close_window()
    assert c.wait() == 0


def find_close_button(shot):
    """The chat panel's Close button: the right end of its #005a96 header."""
    from PIL import Image
    with Image.open(shot) as im:
        rgb = im.convert("RGB")
        w, h = rgb.size
        header_rows = [y for y in range(min(h, 80)) if rgb.getpixel((5, y)) == (0, 90, 150)]
        assert header_rows, "chat header not found"
        y = (header_rows[0] + header_rows[-1]) // 2
        # The button is the last run of pixels in the header that differ from it.
        xs = [x for x in range(w - 1, w // 2, -1) if rgb.getpixel((x, y)) != (0, 90, 150)]
        assert xs, "close button not found"
        return (xs[len(xs) // 2], y)


HOSTILE = 'x"); goQuit(false); ("<img src=x onerror=goQuit(false)>\u2028\\'


def test_server_texts_cannot_break_out_of_page_calls(window, svc):
    # The client id from the server goes into initFt(...) as a script string: it must arrive
    # in the page as the same text (the page sends it back in its chat "Connect") and must
    # never run as script (goQuit would end the process).
    svc.default([{"send": {"type": "Sys", "id": HOSTILE, "connection_attempt_id": "a"}}])
    # The chat relay's history outlives a test: only joins after this point are this page's.
    seen = len(ft_events(svc))
    c = window().start()
    c.wait_page_ready(svc)
    c.click(CODE_FIELD)
    c.type_text("654321")
    c.key("Return")
    # The log shows the id quoted, with the quotes, the backslash and U+2028 escaped.
    c.wait_line('ID: "x\\"); goQuit(false); (\\"<img src=x onerror=goQuit(false)>\\u2028\\\\"')
    end = time.monotonic() + WAIT
    joins = []
    while time.monotonic() < end and not joins:
        joins = [e for e in ft_events(svc)[seen:]
                 if e["kind"] == "join" and e["role"] == "customer" and e["code"] == "654321"]
        time.sleep(0.1)
    assert joins and joins[-1]["id"] == HOSTILE
    time.sleep(1.0)
    assert c.proc.poll() is None
    c.screenshot("hostile-id")
    c.close_window()
    assert c.wait() == 0


def ft_events(svc):
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:{svc.admin_port}/ft/events", timeout=WAIT) as r:
        return json.loads(r.read())["events"]


# ---- start-up failures ------------------------------------------------------------------------


def test_no_display_retries_twice_then_ends_in_order(tmp_path, svc):
    c = Client(tmp_path / "nodisplay", svc, args=())
    p = subprocess.run([BIN], env=c.env, capture_output=True, text=True, timeout=WAIT)
    assert p.returncode == 0
    out = p.stdout.splitlines()
    retry = [l for l in out if l.startswith("webview: 初期化に失敗しました（")]
    assert len(retry) == 2
    assert retry[0].endswith("。1s 後に再試行します")
    assert retry[1].endswith("。2s 後に再試行します")
    assert out[-1].startswith("webview: 初期化を諦めました: ")
    assert p.stderr == (
        "fatal: SorvelDesk v1.0.0: 画面の初期化に失敗しました。\n\nWebView2 ランタイムが利用できない可能性があります。\n"
        "時間をおいて起動し直すか、Microsoft Edge WebView2 ランタイムの\nインストール状態をご確認ください。\n")
    # Nothing was dialled.
    assert not [e for e in svc.events() if e["kind"] == "open"]
