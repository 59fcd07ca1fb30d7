"""H.264 end to end through the real window. Chosen by the viewer's announcement or forced by
the switch, every unit decodes in the reference viewer (PyAV) and its picture is the X screen;
a change arrives within three frames and a still screen keeps its metadata and refresh rhythm.
A display switch starts the new size with a key frame. An encoder that cannot start (a display
one pixel wide) and the viewer's "decode-fail" both fall back to JPEG."""

import os
import subprocess
import time

from conftest import WAIT
from test_screen_share import (Painter, check_change_arrives, check_picture_is_the_screen,
                               check_still_screen_rhythm, close, paint_scene, viewer_picture,
                               viewer_state, wait_for)
from test_window import SHARE_BUTTON, join, window, xvfb  # noqa: F401 (fixtures)

H264, JPEG = 1, 0


def xrandr(xvfb, *args):  # noqa: F811
    """Runs xrandr; a connection of the test must be open, or the server resets (and forgets
    the monitors) when xrandr disconnects."""
    subprocess.run(["xrandr", *args], env=dict(os.environ, DISPLAY=xvfb.display), check=True,
                   timeout=WAIT)


def operation(svc, **fields):
    svc.send({"send": {"type": "Operation", **fields}}, conn=1)


def share(c, svc):
    c.click(SHARE_BUTTON)
    svc.wait_text(lambda j: "consent" in j and j["consent"]["state"] == "sharing")
    c.x("mousemove", "900", "700")  # the pointer leaves the page: no hover changes


def test_h264_chosen_by_the_viewer_streams_the_screen_until_decode_fail(window, svc, xvfb):  # noqa: F811
    paint = Painter(xvfb.display)
    try:
        box = paint_scene(paint)
        c = window().start()
        join(c, svc)
        # The encoder was probed once at start: this machine has no VA-API device.
        probes = [l for l in c.lines() if l.startswith("H.264 encoder: ")]
        assert len(probes) == 1 and probes[0].startswith("H.264 encoder: libx264 (VA-API: "), probes
        operation(svc, cmd="caps", codecs=["h264"], probe="pass")
        c.wait_line("Codec negotiated: h264 (viewer-caps)")
        svc.wait_text(lambda j: j.get("caps") == {"codecs": ["jpeg", "tilebatch", "h264"]})
        share(c, svc)
        assert wait_for(lambda: viewer_state(svc)["decoded"] > 0), (viewer_state(svc), c.lines())
        time.sleep(1.5)

        check_picture_is_the_screen(svc, paint)

        check_change_arrives(svc, paint, box)
        s1 = check_still_screen_rhythm(svc)
        assert s1["by_codec"] == {"h264": s1["frames"]}
        assert s1["decode_errors"] == []
        assert s1["decoded"] == s1["frames"]
        assert s1["decoded_log"][0][2] == 1  # the stream starts with a key frame

        # The viewer cannot go on: JPEG from the next frame.
        operation(svc, cmd="decode-fail")
        c.wait_line("Codec negotiated: jpeg (decode-fail)")
        paint.recolor(box, 0x1010F0)
        assert wait_for(lambda: viewer_state(svc)["last_codec"] == JPEG
                        and close(viewer_picture(svc).getpixel((600, 170)), (0x10, 0x10, 0xF0)))
        assert viewer_state(svc)["decode_errors"] == []
    finally:
        paint.close()


def test_forced_h264_starts_a_new_display_with_a_key_frame(window, svc, xvfb):  # noqa: F811
    paint = Painter(xvfb.display)
    try:
        xrandr(xvfb, "--setmonitor", "*L", "512/135x768/203+0+0", "screen")
        xrandr(xvfb, "--setmonitor", "R", "400/106x768/203+512+0", "none")
        paint.rect(320, 0, 192, 768, 0x3060A0)  # beside the window, which stays clickable
        paint.rect(512, 0, 512, 768, 0xA06030)
        c = window(env_extra={"SORVEL_FORCE_CODEC": "h264"}).start()
        join(c, svc)
        c.wait_line("Codec negotiated: h264 (forced)")
        share(c, svc)
        assert wait_for(lambda: viewer_state(svc)["width"] == 512), (viewer_state(svc), c.lines())
        operation(svc, change_monitor=2)
        c.wait_line("Change monitor: 2")
        assert wait_for(lambda: viewer_state(svc)["width"] == 400), (viewer_state(svc), c.lines())
        s = viewer_state(svc)
        first = next(d for d in s["decoded_log"] if d[3] == 400)
        assert first[1] == H264 and first[2] == 1, s["decoded_log"]
        assert s["decode_errors"] == []
        assert s["decoded"] == s["frames"] and s["by_codec"] == {"h264": s["frames"]}, s
        assert close(viewer_picture(svc).getpixel((200, 400)), (0xA0, 0x60, 0x30))
    finally:
        paint.close()


def test_an_encoder_that_cannot_start_falls_back_to_jpeg(window, svc, xvfb):  # noqa: F811
    keep = Painter(xvfb.display)
    try:
        xrandr(xvfb, "--setmonitor", "*T", "1/1x600/159+0+0", "screen")
        c = window(env_extra={"SORVEL_FORCE_CODEC": "h264"}).start()
        join(c, svc)
        share(c, svc)
        c.wait_line("H.264 encoder init failed: invalid encoder size 0x600")
        c.wait_line("Codec negotiated: jpeg (init-fail)")
        assert wait_for(lambda: viewer_state(svc)["decoded"] > 0), (viewer_state(svc), c.lines())
        s = viewer_state(svc)
        assert (s["width"], s["height"]) == (1, 600)
        assert s["by_codec"] == {"jpeg": s["frames"]}
        assert s["decode_errors"] == []
    finally:
        keep.close()
