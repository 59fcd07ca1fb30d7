"""The Debian package installed on this machine with apt-get (so its declared dependencies
are what brings the program up), then the installed /usr/bin/sorveldesk against the
reference service: a resumed headless session joins, and under Xvfb the window opens with
its title, the desktop entry's window class and the icon from the icon theme. Last, apt-get
purge leaves no file of the package behind.

Changes the machine: runs only as root with SORVEL_PACKAGE_DEB naming the package (and
SORVEL_BIN=/usr/bin/sorveldesk, so that the shared fixtures start the installed program);
scripts/test does that as a step of its own. The package is purged again however the tests
end.
"""

import os
import pathlib
import subprocess

import pytest
from Xlib import display as xdisplay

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
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    p = subprocess.run([*APT, *args], capture_output=True, text=True, env=env, timeout=600)
    assert p.returncode == 0, f"apt-get {' '.join(args)}:\n{p.stdout}\n{p.stderr}"
    return p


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


def test_installed_window_has_the_entrys_class_and_the_themes_icon(installed, tmp_path, svc):
    from PIL import Image

    xvfb = Xvfb()
    c = WindowClient(tmp_path / "w", svc, xvfb)
    try:
        c.start()
        wid = c.window()
        assert c.title() == f"SorvelDesk v1.0.0 — 開発版 [CUSTOM] {svc.host}"
        c.wait_page_ready(svc)

        p = subprocess.run(["xprop", "-id", wid, "WM_CLASS"], capture_output=True, text=True,
                           env=dict(os.environ, DISPLAY=xvfb.display), timeout=WAIT)
        assert p.stdout.strip() == f'WM_CLASS(STRING) = "{NAME}", "SorvelDesk"', p.stdout
        assert desktop_entry()["StartupWMClass"] == "SorvelDesk"

        # GTK found the icon the desktop entry names in the hicolor theme: the window carries
        # its pictures, each the installed PNG of its size.
        icons = window_icons(xvfb.display, int(wid))
        assert icons, "the window has no icon"
        for (width, height), argb in icons.items():
            path = f"/usr/share/icons/hicolor/{width}x{height}/apps/{desktop_entry()['Icon']}.png"
            with Image.open(path) as png:
                want = [(a << 24) | (r << 16) | (g << 8) | b
                        for r, g, b, a in png.convert("RGBA").getdata()]
            assert argb == want, f"the {width}x{height} icon is not {path}"

        c.close_window()
        assert c.wait() == 0
    finally:
        c.stop()
        xvfb.stop()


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
