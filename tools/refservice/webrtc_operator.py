"""The operator's WebRTC side of the reference control service (aiortc).

A client's {"type": "webrtc-offer", "sdp": ...} on a control connection is answered, like the
real viewer, with {"type": "webrtc-answer", "sdp": ...} on the same connection. ICE is
loopback only: no ICE servers, host candidates on 127.0.0.1. Once connected, the H.264
samples of the client's video track are decoded and the last picture is kept, with the RTP
time (90 kHz) and the arrival time of every decoded picture.

Admin routes (added to the service's admin API):
  POST /webrtc                 {"answer": bool}   whether offers are answered at once
                               (default true)
  POST /webrtc/answer          {"conn": N}   answers the last offer held back on N
  GET  /webrtc/state?conn=N    offers seen, the offer's SDP, state changes with their times,
                               the video's msid as parsed, pictures decoded, [rtp_time, t, w, h]
                               of the decoded pictures, decode errors
  GET  /webrtc/frame?conn=N    the last picture: one line of JSON ({"width", "height",
                               "decoded"}), then the raw RGBA pixels
"""

import asyncio
import json
import threading
import time

from aiohttp import web

try:
    import aioice.ice
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aiortc import sdp as aiortc_sdp
except ImportError:  # the service still runs; offers are then noted, not answered
    RTCPeerConnection = None

# The pictures' times kept per connection.
HISTORY = 4096


def _loopback_only():
    """aioice gathers on every interface but the loopback; the tests' peers live on it."""
    if RTCPeerConnection is not None:
        aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=False: ["127.0.0.1"]


class Peer:
    """The operator's peer connection for one control connection."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pc = None
        self.offers = []
        self.states = []  # [state, t]
        self.track_id = None
        self.msid = None  # the video section's "stream track" as aiortc read it
        self.decoded = 0
        self.pictures = []  # [rtp_time, t, width, height]
        self.errors = []
        self.last = None  # PIL RGB image
        self.tasks = []
        self.ws = None  # the control connection the offer came on

    def state(self):
        with self.lock:
            return {
                "offers": len(self.offers), "offer": self.offers[-1] if self.offers else None,
                "states": list(self.states),
                "state": self.states[-1][0] if self.states else None,
                "track_id": self.track_id, "msid": self.msid, "decoded": self.decoded,
                "pictures": list(self.pictures), "errors": list(self.errors[-20:]),
                "width": self.last.width if self.last else 0,
                "height": self.last.height if self.last else 0,
            }

    def note_state(self, s):
        with self.lock:
            if not self.states or self.states[-1][0] != s:
                self.states.append([s, time.time()])

    async def close(self):
        me = asyncio.current_task()
        for t in self.tasks:
            if t is not me:
                t.cancel()
        if self.pc is not None:
            try:
                await self.pc.close()
            except Exception:
                pass


class WebRTCOperator:
    def __init__(self, event):
        self.event = event
        self.peers = {}
        self.answer = True
        _loopback_only()

    def reset(self):
        self.answer = True
        for p in self.peers.values():
            asyncio.ensure_future(p.close())
        self.peers.clear()

    def peer(self, n):
        p = self.peers.get(n)
        if p is None:
            p = self.peers[n] = Peer()
        return p

    def on_text(self, n, ws, parsed, tasks):
        if not isinstance(parsed, dict) or parsed.get("type") != "webrtc-offer":
            return
        p = self.peer(n)
        with p.lock:
            p.offers.append(parsed.get("sdp"))
            p.ws = ws
        if self.answer and RTCPeerConnection is not None and isinstance(parsed.get("sdp"), str):
            tasks.append(asyncio.ensure_future(self._answer(n, p, ws, parsed["sdp"])))

    async def _answer(self, n, p, ws, sdp):
        if p.pc is not None:  # one peer connection per control connection
            await p.close()
        pc = p.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @pc.on("connectionstatechange")
        def _changed():
            p.note_state(pc.connectionState)

        @pc.on("track")
        def _track(track):
            with p.lock:
                p.track_id = track.id
            p.tasks.append(asyncio.ensure_future(self._receive(p, track)))

        try:
            parsed = aiortc_sdp.SessionDescription.parse(sdp)
            with p.lock:
                p.msid = next((m.msid for m in parsed.media if m.kind == "video"), None)
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            await ws.send(json.dumps({"type": "webrtc-answer", "sdp": pc.localDescription.sdp}))
        except Exception as e:  # shown to the test rather than lost with the task
            with p.lock:
                p.errors.append("answer: %r" % e)
            self.event("note", n, text="webrtc answer failed: %r" % e)

    async def _receive(self, p, track):
        while True:
            try:
                frame = await track.recv()
            except asyncio.CancelledError:
                raise
            except Exception:  # the track ended
                return
            try:
                img = frame.to_image()
            except Exception as e:
                with p.lock:
                    p.errors.append("picture: %r" % e)
                continue
            with p.lock:
                p.decoded += 1
                p.last = img
                p.pictures.append([frame.pts, time.time(), img.width, img.height])
                del p.pictures[:-HISTORY]

    def closed(self, n):
        p = self.peers.get(n)
        if p is not None:
            asyncio.ensure_future(p.close())

    # ---- admin routes ------------------------------------------------------------------------

    def _pick(self, request):
        q = request.query.get("conn")
        if q:
            return self.peers.get(int(q))
        return self.peers[max(self.peers)] if self.peers else None

    def add_admin_routes(self, app):
        async def settings(request):
            body = await request.json()
            if "answer" in body:
                self.answer = bool(body["answer"])
            return web.json_response({"ok": True})

        async def state(request):
            p = self._pick(request)
            if p is None:
                return web.json_response({"ok": False, "error": "no such connection"}, status=404)
            return web.json_response(p.state())

        async def frame(request):
            p = self._pick(request)
            if p is None:
                return web.json_response({"ok": False, "error": "no such connection"}, status=404)
            with p.lock:
                pic, decoded = p.last, p.decoded
            if pic is None:
                return web.json_response({"ok": False, "error": "no picture yet"}, status=404)
            head = json.dumps({"width": pic.width, "height": pic.height, "decoded": decoded}).encode() + b"\n"
            return web.Response(body=head + pic.convert("RGBA").tobytes(),
                                content_type="application/octet-stream")

        async def answer(request):
            body = await request.json()
            p = self.peers.get(int(body["conn"])) if body.get("conn") else self._pick(request)
            if p is None or not p.offers or p.ws is None or RTCPeerConnection is None:
                return web.json_response({"ok": False, "error": "no offer to answer"}, status=404)
            p.tasks.append(asyncio.ensure_future(self._answer(body.get("conn"), p, p.ws, p.offers[-1])))
            return web.json_response({"ok": True})

        app.router.add_post("/webrtc", settings)
        app.router.add_post("/webrtc/answer", answer)
        app.router.add_get("/webrtc/state", state)
        app.router.add_get("/webrtc/frame", frame)
