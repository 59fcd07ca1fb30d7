"""Screen sharing end to end through the real window: the customer types the code and
presses the share button (xdotool), the reference viewer decodes what the client sends and
its picture is compared with the X screen; changes arrive, a still screen costs about one
metadata message a second and a refresh frame every 3 s, and the page's revoke button stops
the frames."""

import io
import json
import time
import urllib.request

from PIL import Image
from Xlib import X, display as xdisplay

from conftest import WAIT
from test_window import SHARE_BUTTON, join, window, xvfb  # noqa: F401 (fixtures)


class Painter:
    """Solid override-redirect windows on the test's X server."""

    def __init__(self, display):
        self.d = xdisplay.Display(display)
        self.screen = self.d.screen()

    def rect(self, x, y, w, h, rgb):
        win = self.screen.root.create_window(x, y, w, h, 0, self.screen.root_depth, X.InputOutput,
                                             X.CopyFromParent, background_pixel=rgb,
                                             override_redirect=True)
        win.map()
        self.d.sync()
        return win

    def recolor(self, win, rgb):
        win.change_attributes(background_pixel=rgb)
        win.clear_area(0, 0, 0, 0)
        self.d.sync()

    def screen_image(self):
        w, h = self.screen.width_in_pixels, self.screen.height_in_pixels
        raw = self.screen.root.get_image(0, 0, w, h, X.ZPixmap, 0xFFFFFFFF)
        return Image.frombytes("RGB", (w, h), raw.data, "raw", "BGRX")

    def close(self):
        self.d.close()


def admin_get(svc, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{svc.admin_port}{path}", timeout=WAIT) as r:
        return r.read()


def viewer_state(svc):
    return json.loads(admin_get(svc, "/viewer/state?settle=1"))


def viewer_picture(svc):
    body = admin_get(svc, "/viewer/frame")
    head, pixels = body.split(b"\n", 1)
    head = json.loads(head)
    return Image.frombytes("RGBA", (head["width"], head["height"]), pixels).convert("RGB")


def wait_for(pred, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return False


def close(a, b, tol=24):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def paint_scene(paint):
    """Three coloured areas beside the window; returns the one the tests recolour."""
    paint.rect(400, 0, 624, 768, 0xC02828)
    paint.rect(320, 450, 80, 318, 0x2848C0)
    return paint.rect(500, 100, 200, 150, 0x28C048)


def check_picture_is_the_screen(svc, paint):
    """The viewer's decoded picture is the X screen of paint_scene."""
    pic = viewer_picture(svc)
    screen = paint.screen_image()
    assert pic.size == screen.size == (1024, 768)
    diff = [abs(a - b) for pa, pb in zip(pic.getdata(), screen.getdata()) for a, b in zip(pa, pb)]
    assert sum(diff) / len(diff) < 4.0
    assert close(pic.getpixel((900, 600)), (0xC0, 0x28, 0x28))
    assert close(pic.getpixel((360, 600)), (0x28, 0x48, 0xC0))
    assert close(pic.getpixel((600, 170)), (0x28, 0xC0, 0x48))


def check_change_arrives(svc, paint, box):
    """A change (the box recoloured) reaches the viewer within the next three frames."""
    before = viewer_state(svc)["frames"]
    paint.recolor(box, 0xF0E010)
    assert wait_for(lambda: close(viewer_picture(svc).getpixel((600, 170)), (0xF0, 0xE0, 0x10)))
    assert viewer_state(svc)["frames"] - before <= 3


def check_still_screen_rhythm(svc):
    """A still screen: about one metadata message a second and a refresh frame every 3 s.
    Returns the viewer's state at the end."""
    time.sleep(1.0)
    s0 = viewer_state(svc)
    time.sleep(9.0)
    s1 = viewer_state(svc)
    metas = s1["meta_count"] - s0["meta_count"]
    refreshes = s1["frames"] - s0["frames"]
    assert 7 <= metas <= 12, metas
    assert 2 <= refreshes <= 4, refreshes
    return s1


def test_share_button_streams_the_screen_and_revoke_stops_it(window, svc, xvfb):  # noqa: F811
    paint = Painter(xvfb.display)
    try:
        box = paint_scene(paint)
        c = window().start()
        join(c, svc)
        time.sleep(0.5)
        assert not any(e["kind"] == "binary" for e in svc.events())  # nothing before approval

        c.click(SHARE_BUTTON)
        svc.wait_text(lambda j: "consent" in j and j["consent"]["state"] == "sharing")
        c.x("mousemove", "900", "700")  # the pointer leaves the page: no hover changes
        assert wait_for(lambda: viewer_state(svc)["decoded"] > 0), (
            viewer_state(svc), [e for e in svc.events() if e["kind"] != "binary"][-30:], c.lines())
        time.sleep(1.5)  # the page has settled after the approval

        check_picture_is_the_screen(svc, paint)

        check_change_arrives(svc, paint, box)
        s1 = check_still_screen_rhythm(svc)
        assert s1["last_meta"]["monitor"] == [1024, 768, 1024, 768, 0, 0]

        # The page's revoke button, at the right end of the share band.
        for x in range(285, 200, -10):
            c.click((x, SHARE_BUTTON[1]))
            try:
                svc.wait_text(lambda j: "consent" in j and j["consent"]["state"] == "waiting-approval"
                              and j["consent"]["seq"] > 2, timeout=2)
                break
            except AssertionError:
                continue
        else:
            raise AssertionError("the revoke button was not found")
        c.x("mousemove", "900", "700")
        time.sleep(0.5)
        stopped_at = viewer_state(svc)["frames"]
        time.sleep(3.5)
        after = viewer_state(svc)
        assert after["frames"] == stopped_at
        assert after["decode_errors"] == []
        assert after["seqs"] == list(range(len(after["seqs"])))
        assert "consent: share の停止が完了していません。新規の送出・入力は起きませんが、進行中の処理が残っています" \
            not in c.lines()
    finally:
        paint.close()
