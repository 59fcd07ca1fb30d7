"""The WebRTC video path end to end: the real window with SORVEL_WEBRTC=1 offers its H.264
stream to the reference operator (aiortc, loopback ICE), which answers on the control
channel, connects and decodes the samples. The picture is the X screen, a peer that connects
to a still screen gets a picture at once, RTP time runs with the screen's clock, JPEG is never
copied, the WebSocket stream stays whole, and the path ends with its connection."""

import json
import time
import urllib.request

from PIL import Image

from conftest import WAIT
from test_h264 import operation, share
from test_screen_share import Painter, admin_get, close, paint_scene, viewer_state, wait_for
from test_window import CODE_FIELD, join, window, xvfb  # noqa: F401 (fixtures)

SYS = {"type": "Sys", "id": "client-{n}", "connection_attempt_id": "attempt-{n}"}
# Behaviour bounds, generous for a loaded machine: far below the 3 s refresh of a still
# screen, which is all a peer would get without its key-frame wish.
CONNECT_WITHIN = 15.0
FIRST_PICTURE_WITHIN = 1.5


def rtc_state(svc, conn):
    return json.loads(admin_get(svc, f"/webrtc/state?conn={conn}"))


def rtc_picture(svc, conn):
    body = admin_get(svc, f"/webrtc/frame?conn={conn}")
    head, pixels = body.split(b"\n", 1)
    head = json.loads(head)
    return Image.frombytes("RGBA", (head["width"], head["height"]), pixels).convert("RGB")


def admin_post(svc, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{svc.admin_port}{path}", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=WAIT) as r:
        return json.loads(r.read())


def offers(svc, conn):
    return [j for j in svc.texts(conn) if isinstance(j, dict) and j.get("type") == "webrtc-offer"]


def rejoin(c, svc, code="123456"):
    """The code again after the page showed the disconnection: the second connection."""
    for attempt in range(2):
        c.click(CODE_FIELD)
        c.key("ctrl+a")
        c.type_text(code)
        c.key("Return")
        try:
            svc.wait_event(lambda e: e["kind"] == "open" and e["conn"] == 2, timeout=10.0)
            return
        except AssertionError:
            if attempt:
                raise


def state_time(st, name):
    return next(t for s, t in st["states"] if s == name)


def test_webrtc_carries_the_h264_stream_beside_the_websocket(window, svc, xvfb):  # noqa: F811
    paint = Painter(xvfb.display)
    try:
        box = paint_scene(paint)
        # The operator holds its answer until the share runs on a still screen. An answer
        # before any offer is ignored without a word.
        admin_post(svc, "/webrtc", {"answer": False})
        svc.plans([{"send": {"type": "webrtc-answer", "sdp": "v=0\r\n"}}, {"send": SYS}])
        c = window(env_extra={"SORVEL_WEBRTC": "1"}).start()
        join(c, svc)
        operation(svc, cmd="caps", codecs=["h264"], probe="pass")
        c.wait_line("Codec negotiated: h264 (viewer-caps)")
        c.wait_line("SORVEL_WEBRTC=1: WebRTC 送信 PoC を有効化（既存 WS 経路と併走）")
        c.wait_line("WebRTC: offer 送信（operator の answer 待ち）", timeout=CONNECT_WITHIN)
        [offer] = offers(svc, 1)
        assert list(offer) == ["type", "sdp"]
        sdp = offer["sdp"]
        for line in ("a=msid:sorveldesk video", "a=rtpmap:96 H264/90000", "a=sendonly",
                     "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"):
            assert line in sdp.splitlines(), (line, sdp)
        cands = [l for l in sdp.splitlines() if l.startswith("a=candidate:")]
        assert cands and all(" 127.0.0.1 " in l for l in cands), sdp  # gathered before the offer

        # A second "Sys" makes no second offer.
        svc.send({"send": SYS}, conn=1)
        assert wait_for(lambda: c.lines().count('ID: "client-1"') == 2)

        share(c, svc)
        assert wait_for(lambda: viewer_state(svc)["decoded"] > 0), (viewer_state(svc), c.lines())
        time.sleep(1.5)  # the page has settled: the screen is still
        assert rtc_state(svc, 1)["decoded"] == 0
        # Answered right after a refresh of the still screen, the peer connects well before
        # the next one (3 s later): only its key-frame wish can bring it a picture sooner.
        refreshed = viewer_state(svc)["frames"]
        assert wait_for(lambda: viewer_state(svc)["frames"] > refreshed, timeout=5)

        admin_post(svc, "/webrtc/answer", {"conn": 1})
        c.wait_line("WebRTC: answer 適用（接続交渉中）")
        c.wait_line("WebRTC state: connected", timeout=CONNECT_WITHIN)
        assert wait_for(lambda: rtc_state(svc, 1)["decoded"] > 0, timeout=5), (rtc_state(svc, 1), c.lines())
        st = rtc_state(svc, 1)
        assert st["msid"] == "sorveldesk video"
        first = st["pictures"][0][1] - state_time(st, "connected")
        assert first < FIRST_PICTURE_WITHIN, (first, st["states"], st["pictures"][:3])
        assert len(offers(svc, 1)) == 1

        # The picture is the X screen.
        pic, screen = rtc_picture(svc, 1), paint.screen_image()
        assert pic.size == screen.size == (1024, 768)
        diff = [abs(a - b) for pa, pb in zip(pic.getdata(), screen.getdata()) for a, b in zip(pa, pb)]
        assert sum(diff) / len(diff) < 6.0
        assert close(pic.getpixel((900, 600)), (0xC0, 0x28, 0x28))
        assert close(pic.getpixel((600, 170)), (0x28, 0xC0, 0x48))

        # RTP time follows the screen's clock: a change every 0.25 s for 3 s.
        n0 = len(rtc_state(svc, 1)["pictures"])
        for i in range(13):
            paint.recolor(box, 0x102030 + 0x0C0000 * i)
            time.sleep(0.25)
        time.sleep(0.5)
        pics = rtc_state(svc, 1)["pictures"][n0:]
        assert len(pics) >= 8, pics
        rtp_span = ((pics[-1][0] - pics[0][0]) % (1 << 32)) / 90000.0
        wall_span = pics[-1][1] - pics[0][1]
        assert 0.75 < rtp_span / wall_span < 1.33, (rtp_span, wall_span)
        assert close(rtc_picture(svc, 1).getpixel((600, 170)), (0x10 + 0x0C * 12, 0x20, 0x30))

        # JPEG is never copied to the track; the WebSocket stream goes on.
        operation(svc, cmd="decode-fail")
        c.wait_line("Codec negotiated: jpeg (decode-fail)")
        time.sleep(0.5)
        before = rtc_state(svc, 1)["decoded"]
        paint.recolor(box, 0x1010F0)
        assert wait_for(lambda: viewer_state(svc)["last_codec"] == 0)
        time.sleep(1.5)
        assert rtc_state(svc, 1)["decoded"] == before
        ws = viewer_state(svc)
        assert ws["decode_errors"] == [] and ws["decoded"] == ws["frames"], ws
        assert ws["seqs"] == list(range(len(ws["seqs"])))
        assert rtc_state(svc, 1)["errors"] == []

        # The path ends with its connection; the next connection makes a new offer.
        admin_post(svc, "/webrtc", {"answer": True})
        svc.send({"close": 1000}, conn=1)
        c.wait_line("WebRTC state: closed")
        rejoin(c, svc)
        assert wait_for(lambda: len(offers(svc, 2)) == 1, timeout=CONNECT_WITHIN), c.lines()
        assert wait_for(lambda: rtc_state(svc, 2)["state"] == "connected", timeout=CONNECT_WITHIN)
        lines = c.lines()
        assert lines.count("WebRTC state: closed") == 1
        assert [l for l in lines if l.startswith("WebRTC: answer")] == ["WebRTC: answer 適用（接続交渉中）"] * 2
        assert not [l for l in lines if "失敗" in l and "WebRTC" in l]
    finally:
        paint.close()
