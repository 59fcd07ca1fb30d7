"""Video over the relay, end to end in the real window after the customer approved sharing:
with SORVEL_QVIDEO_SEND and a relay announcing the video lane the frames move to the relay
(the reference viewer's decoder takes the relay's payloads, which are the X screen), the switch
is reported once and no frame goes over the WebSocket meanwhile; the relay closing gives one
route-lost and the WebSocket back for good without a new dial. SORVEL_QVIDEO_VERIFY alone
mirrors frames onto the relay while the WebSocket stays the route."""

import os
import sys
import time

import pytest

from test_h264 import share
from test_relay import RELAY_UP, TOKEN, route_messages, strip_ts
from test_screen_share import Painter, paint_scene, wait_for
from test_window import join, window, xvfb  # noqa: F401 (fixtures)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "refservice"))
import relay_assignment  # noqa: E402
import relay_peer  # noqa: E402
import viewer  # noqa: E402

SWITCH = {"event": "route-change", "attempted_route": "relay-udp-quic",
          "connection_attempt_id": "attempt-1", "from_route": "wss-legacy",
          "to_route": "relay-udp-quic"}
LOST = {"event": "route-change", "attempted_route": "relay-udp-quic",
        "connection_attempt_id": "attempt-1", "from_route": "relay-udp-quic",
        "to_route": "wss-legacy", "failed_route": "relay-udp-quic", "route_fallback_reason": "route-lost"}


def start_relay(tmp_path, caps):
    certs = relay_peer.make_certs(str(tmp_path / "certs"))
    r = relay_peer.RelayPeer(certs["leaf"], "--expect-token", TOKEN, "--caps", str(caps),
                             "--payload-file", str(tmp_path / "payload.bin"))
    r.pin = certs["leaf"]["pin"]
    r.payload_path = tmp_path / "payload.bin"
    return r


@pytest.fixture
def relay(tmp_path):
    r = start_relay(tmp_path, 2)
    yield r
    r.close()


@pytest.fixture
def relay_without_video(tmp_path):
    r = start_relay(tmp_path, 0)
    yield r
    r.close()


def binaries(svc):
    return [e for e in svc.events() if e["kind"] == "binary"]


def routes(svc):
    return [strip_ts(m) for m in route_messages(svc)]


def relay_picture(relay):
    """The newest frame the relay received, decoded as the viewer decodes WebSocket frames."""
    data = relay.payload_path.read_bytes()
    seq, codec, key = viewer.parse_header(data)
    assert codec == 0, codec
    return viewer.decode_jpeg(data[viewer.HEADER:])


def check_is_screen(pic, paint):
    screen = paint.screen_image()
    if pic.size != screen.size:
        pic = pic.resize(screen.size)
    pic = pic.convert("RGB")
    diff = [abs(a - b) for pa, pb in zip(pic.getdata(), screen.getdata()) for a, b in zip(pa, pb)]
    assert sum(diff) / len(diff) < 6.0


def start(window, svc, relay, env):  # noqa: F811
    svc.plans([relay_assignment.sys_step(),
               relay_assignment.assignment_step(relay.port, [relay.pin])])
    c = window(env_extra=env).start()
    join(c, svc)
    relay.wait_event("hello_ack", lambda e: "caps" in e, timeout=30)
    svc.wait_event(lambda e: RELAY_UP in routes(svc))
    return c


def test_frames_move_to_the_relay_and_come_back_once_it_is_lost(window, svc, xvfb, relay):  # noqa: F811
    paint = Painter(xvfb.display)
    try:
        paint_scene(paint)
        c = start(window, svc, relay, {"SORVEL_QVIDEO_SEND": "1"})
        assert relay.all("hello_ack")[-1]["caps"] == 2
        assert c.has("SORVEL_QVIDEO_SEND: qvideo-stream 送出対応を HelloAck bit1 "
                     "で申告（申告のみ・切替未実装）")
        share(c, svc)
        assert relay.wait_event("envelope", lambda e: e["count"] >= 5, timeout=30), relay.events[-10:]
        envs = relay.all("envelope")
        assert [e["seq"] for e in envs] == list(range(1, len(envs) + 1))
        assert all(e["lane"] == 3 and e["lane_byte"] == 3 and e["magic_ok"] and e["mirror_ok"]
                   for e in envs)
        time.sleep(1.5)
        check_is_screen(relay_picture(relay), paint)
        c.wait_line("qvideo 実データ経路へ切替 (attempt_id=attempt-1・wss 映像送出停止・tee 排他)")
        assert wait_for(lambda: SWITCH in routes(svc))
        assert binaries(svc) == []  # not one frame on the WebSocket while the relay carries them
        assert routes(svc).count(SWITCH) == 1

        relay.command("close")
        c.wait_line("qvideo 実データ経路の喪失 → wss 映像再開 (attempt_id=attempt-1・一方向 sticky・"
                    "route-lost emit=true)")
        assert wait_for(lambda: len(binaries(svc)) >= 3), c.lines()[-20:]
        time.sleep(2.0)
        r = routes(svc)
        assert r.count(LOST) == 1 and r.count(SWITCH) == 1, r
        assert len(relay.all("handshake")) == 1  # no new dial on this connection
        # A new assignment on the same connection dials nothing either.
        svc.send(relay_assignment.assignment_step(relay.port, [relay.pin]), conn=1)
        assert wait_for(lambda: len([l for l in c.lines() if l.startswith("relay_assignment: 受領")]) == 2)
        time.sleep(1.0)
        assert len(relay.all("handshake")) == 1
        envelopes_after = len(relay.all("envelope"))
        time.sleep(1.0)
        assert len(relay.all("envelope")) == envelopes_after
        assert len(binaries(svc)) > 3
    finally:
        paint.close()


def test_verification_tee_mirrors_while_the_websocket_stays_primary(window, svc, xvfb, relay):  # noqa: F811
    paint = Painter(xvfb.display)
    try:
        paint_scene(paint)
        c = start(window, svc, relay, {"SORVEL_QVIDEO_VERIFY": "1"})
        assert relay.all("hello_ack")[-1]["caps"] == 0  # no video announced without the switch
        share(c, svc)
        assert wait_for(lambda: len(binaries(svc)) >= 3)
        assert relay.wait_event("envelope", lambda e: e["count"] >= 3, timeout=30)
        time.sleep(1.5)
        check_is_screen(relay_picture(relay), paint)
        r = routes(svc)
        assert SWITCH not in r and RELAY_UP in r
        assert not [l for l in c.lines() if l.startswith("qvideo 実データ経路へ切替")]
        # The tee sends the newest frame of the WebSocket at most; it never adds frames.
        assert len(relay.all("envelope")) <= len(binaries(svc))
    finally:
        paint.close()


def test_relay_without_the_video_lane_keeps_frames_on_the_websocket(window, svc, xvfb,  # noqa: F811
                                                                     relay_without_video):
    relay = relay_without_video
    paint = Painter(xvfb.display)
    try:
        paint_scene(paint)
        c = start(window, svc, relay, {"SORVEL_QVIDEO_SEND": "1"})
        assert relay.all("hello_ack")[-1]["caps"] == 2  # announced, but the relay has no lane
        share(c, svc)
        assert wait_for(lambda: len(binaries(svc)) >= 5)
        time.sleep(1.0)
        assert relay.all("envelope") == []
        assert SWITCH not in routes(svc) and RELAY_UP in routes(svc)
        assert not [l for l in c.lines() if l.startswith("qvideo")]
    finally:
        paint.close()
