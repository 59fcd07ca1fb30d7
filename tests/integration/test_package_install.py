"""The Debian package installed on this machine with apt-get (so its declared dependencies
are what brings the program up), then the installed /usr/bin/sorveldesk against the
reference service: a resumed headless session joins, and under Xvfb the desktop entry
starts it, its window opens with its title, the entry's window class and the icon from the
icon theme, and closing it ends the program. Last, apt-get purge leaves no file of the
package behind.

Changes the machine: runs only as root with SORVEL_PACKAGE_DEB naming the package (and
SORVEL_BIN=/usr/bin/sorveldesk, so that the shared fixtures start the installed program);
scripts/test does that as a step of its own. The package is purged again however the tests
end.
"""

import os
import pathlib
import signal
import subprocess
import tempfile
import time

import pytest
from Xlib import X, display as xdisplay, protocol

from conftest import BIN, SAVED, WAIT
from test_window import WindowClient, Xvfb

NAME = "sorveldesk"
DEB = os.environ.get("SORVEL_PACKAGE_DEB", "")
# Another apt-get on the machine holds the lock for a while: wait for it.
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120"]

pytestmark = [
    pytest.mark.skipif(not DEB, reason="SORVEL_PACKAGE_DEB is not set (scripts/test sets it)"),
    pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root"),
]


def dpkg_status():
    """dpkg's two-letter state of the package ("ii" installed, "rc" configuration left), or
    empty when dpkg holds nothing of it."""
    p = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", NAME],
                       capture_output=True, text=True)
    status = p.stdout.strip() if p.returncode == 0 else ""
    return "" if len(status) < 2 or status[1] == "n" else status[:2]


def apt(*args):
    """Runs apt-get to its end. Its output goes to a file and it has a session of its own:
    should this test be stopped meanwhile, dpkg still finishes (a write to a closed pipe, or
    an interrupt meant for the test, would stop it halfway and leave dpkg's state broken)."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    with tempfile.TemporaryFile(mode="w+") as out:
        p = subprocess.Popen([*APT, *args], stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, env=env, start_new_session=True)
        try:
            status = p.wait()
        except KeyboardInterrupt:
            p.wait()  # the package is then installed or removed, for the purge that follows
            raise
        out.seek(0)
        text = out.read()
    assert status == 0, f"apt-get {' '.join(args)}:\n{text}"


def purge():
    if dpkg_status():
        apt("purge", NAME)


@pytest.fixture(scope="module")
def installed():
    """Installs the package; yields the paths it holds. Purged at the end in any case."""
    assert BIN == f"/usr/bin/{NAME}", "SORVEL_BIN must name the installed program"
    assert not dpkg_status().startswith("ii"), \
        f"{NAME} is installed already: this test would replace and then remove it"
    deb = str(pathlib.Path(DEB).resolve())
    try:
        apt("install", "--no-install-recommends", deb)
        listed = subprocess.run(["dpkg-query", "-L", NAME], capture_output=True, text=True,
                                check=True).stdout.split("\n")
        yield [p for p in listed if p.startswith("/")]
    finally:
        purge()


def test_installed_program_runs_from_the_path_and_has_its_manual(installed):
    assert f"/usr/bin/{NAME}" in installed
    # Found on the PATH like any other program, and its manual page by name.
    p = subprocess.run(["sh", "-c", f"command -v {NAME}"], capture_output=True, text=True)
    assert p.stdout.strip() == f"/usr/bin/{NAME}"
    p = subprocess.run(["man", "-P", "cat", NAME], capture_output=True, text=True,
                       env=dict(os.environ, MANWIDTH="100"), timeout=WAIT)
    assert p.returncode == 0, p.stderr
    assert "SORVEL_RELAY_HOST" in p.stdout and "EXIT STATUS" in p.stdout


def test_installed_program_resumes_a_headless_session(installed, client, svc):
    c = client(saved=SAVED)
    c.start()
    c.wait_line("headless: セッション 123456 へ接続します")
    c.wait_line('ID: "client-1"')
    join = svc.wait_text(lambda j: j.get("type") == "Client")["json"]
    assert join["code"] == "123456"
    c.signal()
    assert c.wait() == 0


def desktop_entry():
    entry = {}
    for line in pathlib.Path(f"/usr/share/applications/{NAME}.desktop").read_text().splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            entry[k] = v
    return entry


def window_icons(display, window_id):
    """The window's _NET_WM_ICON as {(width, height): ARGB values}."""
    d = xdisplay.Display(display)
    try:
        w = d.create_resource_object("window", window_id)
        prop = w.get_full_property(d.intern_atom("_NET_WM_ICON"), 0)
        data = list(prop.value) if prop else []
    finally:
        d.close()
    icons, i = {}, 0
    while i + 2 <= len(data):
        width, height = data[i], data[i + 1]
        icons[(width, height)] = data[i + 2:i + 2 + width * height]
        i += 2 + width * height
    return icons


def x_run(display, *args):
    p = subprocess.run(list(args), capture_output=True, text=True, timeout=WAIT,
                       env=dict(os.environ, DISPLAY=display))
    return p.stdout.strip() if p.returncode == 0 else ""


def running(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return False
    return state != "Z"


def test_installed_window_started_from_its_desktop_entry(installed, tmp_path, svc):
    """Started the way a desktop's menu starts it (GLib's launcher, which reads the entry),
    the window has the title, the entry's window class and the icon from the icon theme."""
    from PIL import Image

    xvfb = Xvfb()
    # Its environment: the display, a home, the reference service as the server and its CA,
    # and a URL opener that only records.
    c = WindowClient(tmp_path / "w", svc, xvfb)
    pid = None
    try:
        with open(tmp_path / "output.txt", "w") as out:
            subprocess.run(["gio", "launch", f"/usr/share/applications/{NAME}.desktop"],
                           env=c.env, stdout=out, stderr=subprocess.STDOUT, timeout=WAIT,
                           check=True)
        entry = desktop_entry()
        wid = ""
        end = time.monotonic() + WAIT
        while not wid and time.monotonic() < end:
            wid = x_run(xvfb.display, "xdotool", "search", "--onlyvisible", "--class",
                        entry["StartupWMClass"]).split("\n")[0]
            time.sleep(0.1)
        assert wid, "no window of class " + entry["StartupWMClass"] + ":\n" + \
            (tmp_path / "output.txt").read_text()
        pid = int(x_run(xvfb.display, "xdotool", "getwindowpid", wid))
        assert os.readlink(f"/proc/{pid}/exe") == f"/usr/bin/{NAME}"
        assert x_run(xvfb.display, "xdotool", "getwindowname", wid) == \
            f"SorvelDesk v1.0.0 — 開発版 [CUSTOM] {svc.host}"
        svc.wait_event(lambda e: e["kind"] == "version")  # the page is up and calls its bindings
        assert x_run(xvfb.display, "xprop", "-id", wid, "WM_CLASS") == \
            f'WM_CLASS(STRING) = "{NAME}", "SorvelDesk"'

        # GTK found the icon the desktop entry names in the hicolor theme: the window carries
        # its pictures, each the installed PNG of its size.
        icons = window_icons(xvfb.display, int(wid))
        assert icons, "the window has no icon"
        for (width, height), argb in icons.items():
            path = f"/usr/share/icons/hicolor/{width}x{height}/apps/{entry['Icon']}.png"
            with Image.open(path) as png:
                want = [(a << 24) | (r << 16) | (g << 8) | b
                        for r, g, b, a in png.convert("RGBA").getdata()]
            assert argb == want, f"the {width}x{height} icon is not {path}"

        # The close button (what a window manager sends) ends the program.
        close_window(xvfb.display, int(wid))
        end = time.monotonic() + WAIT
        while running(pid) and time.monotonic() < end:
            time.sleep(0.1)
        assert not running(pid), "the program did not end after its window was closed"
    finally:
        if pid is not None and running(pid):
            os.kill(pid, signal.SIGKILL)
        xvfb.stop()


def close_window(display, window_id):
    d = xdisplay.Display(display)
    try:
        w = d.create_resource_object("window", window_id)
        ev = protocol.event.ClientMessage(
            window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
            data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        d.sync()
    finally:
        d.close()


def test_purge_leaves_no_file_of_the_package(installed):
    purge()
    assert dpkg_status() == "", f"still known to dpkg: {dpkg_status()!r}"
    left = []
    for path in installed:
        if not os.path.lexists(path):
            continue
        # A folder that another package holds too (/usr/share/icons/hicolor/48x48/apps, ...)
        # stays; a file, or a folder of this package alone, must be gone.
        shared = os.path.isdir(path) and not os.path.islink(path) and \
            subprocess.run(["dpkg-query", "-S", path], capture_output=True).returncode == 0
        if not shared:
            left.append(path)
    assert not left, f"left behind by the purge: {left}"
