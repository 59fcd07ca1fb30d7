"""The operator viewer of the reference control service.

Every binary message on a control connection is a screen frame: the 8-byte header ("NTRS",
big-endian sequence number, codec byte, key-frame flag) and the payload. The viewer decodes
JPEG (codec 0), H.264 (codec 1, Annex B, one decoder per connection) and "tilebatch_v1"
(codec 2) frames in order on a worker thread of the connection and keeps the last picture.
An H.264 non-key unit before the first key frame, a key unit that does not start with a
start code and an SPS, and a header key flag that disagrees with the decoded picture are
decode errors.

Every screen metadata message ({"monitor": [...], "ping": T, "quality": Q, "type":
"Response"}) is answered, like the real viewer, with {"type": "Operation", "ping": T}, so the
client measures the round trip and adapts its quality level. The echo can be delayed or
turned off.

Admin routes (added to the service's admin API):
  POST /viewer                 {"echo_ping": bool, "echo_delay": SECONDS, "decode": bool}
  GET  /viewer/state?conn=N    counters, sequence numbers, last metadata, decode errors, and
                               [seq, codec, key, width, height] of the last decoded frames
  GET  /viewer/frame?conn=N    the last picture: one line of JSON ({"width", "height",
                               "decoded": frames decoded so far}), then the raw RGBA pixels
  GET  /viewer/frame.png?conn=N  the same as PNG
  GET  /viewer/                a page that shows the last picture of the newest connection
"""

import asyncio
import concurrent.futures
import io
import json
import struct
import threading
import time

from aiohttp import web

try:
    from PIL import Image
except ImportError:  # the service still runs, it only cannot decode
    Image = None
try:
    import av
except ImportError:  # H.264 frames are then counted, not decoded
    av = None

HEADER = 8
MAGIC = b"NTRS"
CODEC_NAMES = {0: "jpeg", 1: "h264", 2: "tilebatch"}
# Sequence numbers kept per connection for the tests.
SEQ_HISTORY = 4096


class DecodeError(Exception):
    pass


def parse_header(data):
    if len(data) < HEADER or data[:4] != MAGIC:
        raise DecodeError("bad frame header")
    seq = struct.unpack(">H", data[4:6])[0]
    return seq, data[6], data[7] & 1


def parse_tilebatch(payload):
    """Returns (flags, canvas_w, canvas_h, [(x, y, w, h, encoding, quality, data), ...])."""
    if len(payload) < 24:
        raise DecodeError("tile batch shorter than its header")
    magic, version, flags, count, cw, ch, _gw, _gh, _res = struct.unpack(">4sBBHIIHHI", payload[:24])
    if magic != b"TBV1" or version != 1:
        raise DecodeError("not a tilebatch_v1 payload")
    if not (1 <= cw <= 16384 and 1 <= ch <= 16384):
        raise DecodeError("canvas %dx%d out of range" % (cw, ch))
    tiles = []
    off = 24
    for _ in range(count):
        if off + 20 > len(payload):
            raise DecodeError("truncated tile record")
        x, y, w, h, enc, quality, _r, n = struct.unpack(">IIHHBBHI", payload[off:off + 20])
        off += 20
        if off + n > len(payload):
            raise DecodeError("tile data runs past the payload")
        if x + w > cw or y + h > ch:
            raise DecodeError("tile outside the canvas")
        tiles.append((x, y, w, h, enc, quality, payload[off:off + n]))
        off += n
    if off != len(payload):
        raise DecodeError("trailing bytes after the last tile")
    return flags, cw, ch, tiles


def decode_jpeg(data):
    if Image is None:
        raise DecodeError("Pillow is not available")
    try:
        img = Image.open(io.BytesIO(data))
        if img.format != "JPEG":
            raise DecodeError("payload is %s, not JPEG" % img.format)
        img.load()
    except DecodeError:
        raise
    except Exception as e:  # Pillow raises many kinds
        raise DecodeError("jpeg: %s" % e)
    return img.convert("RGB")


class ConnView:
    """What the viewer knows of one control connection."""

    def __init__(self):
        self.lock = threading.Lock()
        self.frames = 0
        self.by_codec = {}
        self.keyframes = 0
        self.bytes = 0
        self.seqs = []
        self.decoded = 0
        self.decode_errors = []
        self.canvas = None  # PIL RGB image
        self.last_codec = None
        self.meta_count = 0
        self.last_meta = None
        self.metas = []
        self.pings_echoed = 0
        self.first_frame_t = None
        self.last_frame_t = None
        self.worker = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self.decoded_log = []  # [seq, codec, key, width, height] of the last decoded frames
        self.h264 = None  # the connection's decoder, made at its first H.264 frame
        self.h264_started = False  # a key frame has come

    def decode_h264(self, payload, key):
        """Decodes one unit (worker thread); returns the picture, or None when the decoder
        holds it back."""
        if av is None:
            raise DecodeError("PyAV is not available")
        if key and not (payload[:4] == b"\x00\x00\x00\x01" and len(payload) > 4
                        and payload[4] & 0x1F == 7):
            raise DecodeError("h264 key unit does not start with start code + SPS")
        if not key and not self.h264_started:
            raise DecodeError("h264 non-key unit before the first key frame")
        if self.h264 is None:
            self.h264 = av.CodecContext.create("h264", "r")
            self.h264.thread_count = 1
        try:
            frames = self.h264.decode(av.Packet(payload))
        except Exception as e:  # PyAV raises its own error kinds
            raise DecodeError("h264: %s" % e)
        if key:
            self.h264_started = True
        pic = None
        for f in frames:
            if bool(f.key_frame) != bool(key):
                raise DecodeError("h264 header key flag %d but decoded key_frame %d" % (key, f.key_frame))
            pic = f.to_image()
        return pic

    def state(self):
        with self.lock:
            return {
                "frames": self.frames, "by_codec": dict(self.by_codec), "keyframes": self.keyframes,
                "bytes": self.bytes, "seqs": list(self.seqs), "decoded": self.decoded,
                "decode_errors": list(self.decode_errors[-20:]),
                "width": self.canvas.width if self.canvas else 0,
                "height": self.canvas.height if self.canvas else 0,
                "last_codec": self.last_codec, "meta_count": self.meta_count,
                "last_meta": self.last_meta, "metas": list(self.metas[-200:]),
                "pings_echoed": self.pings_echoed, "decoded_log": list(self.decoded_log),
                "first_frame_t": self.first_frame_t, "last_frame_t": self.last_frame_t,
            }

    def decode(self, codec, payload, key=0, seq=0):
        """Runs on the connection's worker thread, in arrival order."""
        try:
            if codec == 0:
                pic = decode_jpeg(payload)
            elif codec == 1:
                pic = self.decode_h264(payload, key)
                if pic is None:
                    return
            elif codec == 2:
                flags, cw, ch, tiles = parse_tilebatch(payload)
                with self.lock:
                    base = self.canvas
                full = bool(flags & 1)
                if not full and (base is None or base.size != (cw, ch)):
                    raise DecodeError("partial tile batch without a matching canvas")
                pic = Image.new("RGB", (cw, ch)) if full else base.copy()
                for x, y, w, h, enc, _q, data in tiles:
                    if enc != 0:
                        raise DecodeError("tile encoding %d is not JPEG" % enc)
                    tile = decode_jpeg(data)
                    if tile.size != (w, h):
                        raise DecodeError("tile is %dx%d, record says %dx%d" % (tile.width, tile.height, w, h))
                    pic.paste(tile, (x, y))
            else:
                raise DecodeError("unknown codec %d" % codec)
        except DecodeError as e:
            with self.lock:
                self.decode_errors.append(str(e))
            return
        with self.lock:
            self.canvas = pic
            self.decoded += 1
            self.last_codec = codec
            self.decoded_log.append([seq, codec, key, pic.width, pic.height])
            del self.decoded_log[:-SEQ_HISTORY // 16]


class Viewer:
    def __init__(self, event):
        self.event = event
        self.conns = {}
        self.echo_ping = True
        self.echo_delay = 0.0
        self.decode = True

    def reset_settings(self):
        self.echo_ping = True
        self.echo_delay = 0.0
        self.decode = True

    def reset(self):
        """Settings back to their defaults and the views of every earlier connection dropped
        (connection numbers start again at 1, so an old view must not be picked)."""
        self.reset_settings()
        for v in self.conns.values():
            v.worker.shutdown(wait=False)
        self.conns.clear()

    def opened(self, n):
        """A new connection (numbers start again after a reset): a fresh view."""
        old = self.conns.get(n)
        if old is not None:
            old.worker.shutdown(wait=False)
        self.conns[n] = ConnView()

    def view(self, n):
        v = self.conns.get(n)
        if v is None:
            v = self.conns[n] = ConnView()
        return v

    def on_binary(self, n, data):
        """Records the frame and queues its decoding; returns fields for the event."""
        v = self.view(n)
        try:
            seq, codec, key = parse_header(data)
        except DecodeError as e:
            with v.lock:
                v.decode_errors.append(str(e))
            return {"error": str(e)}
        now = time.time()
        with v.lock:
            v.frames += 1
            name = CODEC_NAMES.get(codec, "unknown")
            v.by_codec[name] = v.by_codec.get(name, 0) + 1
            v.keyframes += key
            v.bytes += len(data)
            v.seqs.append(seq)
            del v.seqs[:-SEQ_HISTORY]
            if v.first_frame_t is None:
                v.first_frame_t = now
            v.last_frame_t = now
        if self.decode:
            try:
                v.worker.submit(v.decode, codec, bytes(data[HEADER:]), key, seq)
            except RuntimeError:  # the connection's view was closed
                pass
        return {"seq": seq, "codec": codec, "key": key}

    def on_text(self, n, ws, parsed, tasks):
        """Answers screen metadata with the ping echo."""
        if not isinstance(parsed, dict) or parsed.get("type") != "Response" or "monitor" not in parsed:
            return
        v = self.view(n)
        with v.lock:
            v.meta_count += 1
            v.last_meta = parsed
            v.metas.append({"t": time.time(), "monitor": parsed.get("monitor"),
                            "quality": parsed.get("quality")})
            del v.metas[:-1000]
        ping = parsed.get("ping")
        tasks[:] = [t for t in tasks if not t.done()]
        if self.echo_ping and isinstance(ping, (int, float)):
            tasks.append(asyncio.ensure_future(self._echo(v, ws, ping, self.echo_delay)))

    async def _echo(self, v, ws, ping, delay):
        try:
            if delay:
                await asyncio.sleep(delay)
            await ws.send(json.dumps({"type": "Operation", "ping": ping}))
            with v.lock:
                v.pings_echoed += 1
        except Exception:
            pass

    def closed(self, n):
        v = self.conns.get(n)
        if v is not None:
            v.worker.shutdown(wait=False)

    # ---- admin routes ------------------------------------------------------------------------

    def _pick(self, request):
        q = request.query.get("conn")
        if q:
            return self.conns.get(int(q))
        return self.conns[max(self.conns)] if self.conns else None

    async def _settle(self, v):
        """Waits until the frames received so far are decoded."""
        loop = asyncio.get_running_loop()
        try:
            await loop.run_in_executor(v.worker, lambda: None)
        except RuntimeError:  # the connection has closed: wait for its last decodes
            await loop.run_in_executor(None, lambda: v.worker.shutdown(wait=True))

    def add_admin_routes(self, app):
        async def settings(request):
            body = await request.json()
            if "echo_ping" in body:
                self.echo_ping = bool(body["echo_ping"])
            if "echo_delay" in body:
                self.echo_delay = float(body["echo_delay"])
            if "decode" in body:
                self.decode = bool(body["decode"])
            return web.json_response({"ok": True})

        async def state(request):
            v = self._pick(request)
            if v is None:
                return web.json_response({"ok": False, "error": "no such connection"}, status=404)
            if request.query.get("settle"):
                await self._settle(v)
            return web.json_response(v.state())

        async def frame(request, png=False):
            v = self._pick(request)
            if v is None:
                return web.json_response({"ok": False, "error": "no such connection"}, status=404)
            await self._settle(v)
            with v.lock:
                pic, decoded = v.canvas, v.decoded
            if pic is None:
                return web.json_response({"ok": False, "error": "no picture yet"}, status=404)
            headers = {"X-Width": str(pic.width), "X-Height": str(pic.height), "X-Decoded": str(decoded),
                       "Cache-Control": "no-store"}
            if png:
                buf = io.BytesIO()
                pic.save(buf, "PNG", compress_level=1)
                return web.Response(body=buf.getvalue(), content_type="image/png", headers=headers)
            head = json.dumps({"width": pic.width, "height": pic.height, "decoded": decoded}).encode() + b"\n"
            return web.Response(body=head + pic.convert("RGBA").tobytes(),
                                content_type="application/octet-stream", headers=headers)

        async def frame_png(request):
            return await frame(request, png=True)

        async def page(request):
            return web.Response(text=PAGE, content_type="text/html")

        app.router.add_post("/viewer", settings)
        app.router.add_get("/viewer/state", state)
        app.router.add_get("/viewer/frame", frame)
        app.router.add_get("/viewer/frame.png", frame_png)
        app.router.add_get("/viewer/", page)


PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Reference viewer</title>
<style>body{font:14px sans-serif;margin:12px;background:#222;color:#ddd}
img{max-width:100%;border:1px solid #555;image-rendering:auto}pre{font-size:12px}</style></head>
<body><div id="s">waiting for frames...</div><img id="p" alt=""><pre id="m"></pre>
<script>
async function tick() {
  try {
    const r = await fetch('/viewer/state', {cache: 'no-store'});
    if (r.ok) {
      const s = await r.json();
      document.getElementById('s').textContent =
        `frames ${s.frames} (${JSON.stringify(s.by_codec)}), decoded ${s.decoded}, ` +
        `${s.width}x${s.height}, metadata ${s.meta_count}, echoes ${s.pings_echoed}`;
      document.getElementById('m').textContent = JSON.stringify(s.last_meta) +
        (s.decode_errors.length ? '\\nerrors: ' + s.decode_errors.join('\\n') : '');
      if (s.decoded) document.getElementById('p').src = '/viewer/frame.png?t=' + Date.now();
    }
  } catch (e) {}
  setTimeout(tick, 500);
}
tick();
</script></body></html>
"""
