#!/usr/bin/python3
"""Reference control service: plays the service's server and a scripted operator.

One TLS port serves, like the real host:
  /ws/rc/      the control channel (WebSocket). The client's join message is answered by the
               connection's plan (by default "Sys" with a client id and an attempt id); every
               message the client sends is recorded.
  /ws/ft/      the chat and file-transfer relay (ft_relay.py).
  /ver/check/  the version check; the answer (status, body, delay) is configurable.

At start a CA and a server certificate (127.0.0.1, ::1, localhost, refservice.test) are made
in --state-dir; the client trusts them through SSL_CERT_FILE=<state-dir>/ca.pem.

A plain-HTTP admin API on 127.0.0.1 lets tests script the operator and read what happened:
  POST /plans    {"plans": [PLAN, ...]}       plans for the next joins, in order
  POST /default  {"plan": PLAN}               plan for connections after the queued ones
  POST /send     {"conn": N, "steps": PLAN}   runs steps on connection N (default: latest);
                 with "background": true the steps run after the answer
  POST /version  {"status": 200, "body": "1", "delay": 0}
  POST /reset                                  forgets events and plans, numbers connections from 1
  GET  /events?since=I                         {"events": [...], "next": J}
  POST /ft/send  {"code": C, "chat": TEXT} or {"code": C, "file": {"name", "b64"}}
                                               operator chat or a file to the pages (ft_relay.py)
  GET  /ft/events?since=I                      what the chat relay passed on
  POST /viewer   {"echo_ping", "echo_delay", "decode"}   operator viewer settings (viewer.py)
  GET  /viewer/state?conn=N, /viewer/frame?conn=N      what the viewer decoded; /viewer/ shows it
  POST /webrtc {"answer"}, GET /webrtc/state?conn=N, /webrtc/frame?conn=N
                                               the operator's WebRTC peer (webrtc_operator.py)

A PLAN is a list of steps, run after the join message arrived (strings may contain "{n}",
the connection number):
  {"send": OBJ}                 one JSON text message
  {"send_text": "..."}          a text message as given (for malformed JSON)
  {"send_binary_b64": "..."}    a binary message
  {"send_invalid_utf8": true}   a text frame whose payload is not UTF-8
  {"send_big": BYTES}           a text message of that many bytes (a JSON object)
  {"every": SECONDS, "send": OBJ}  sends OBJ periodically while the connection lives
  {"sleep": SECONDS}
  {"drop": true}                aborts the TCP connection without a close frame
  {"pause_reading": true}       stops reading from the client ("resume_reading" undoes it);
                                with "small_buffer": true the socket's receive buffer is also
                                made small, so what the client writes backs up at once
  {"close": CODE}               closes the WebSocket with CODE
  {"silent": true}              does nothing (no answer to the join at all)
  {"flood": COUNT, "send": OBJ, "limit": SECONDS}
                                OBJ as fast as the connection takes it, COUNT times or until
                                SECONDS (default 20) have passed; then a "flood" event (sent)

Events: {"i", "t", "kind", "conn", ...}: "open" (path), "text" (text, json), "binary" (size),
"closed" (code, reason), "version" (query), "proxy" (target), "flood" (sent, count) and
"note". A "binary" event carries the SHA-256 of the message ("sha256"); one of a
screen frame also has "seq", "codec" and "key" from its header.

With --code only that session code joins; a join with any other code is answered with
{"type":"Err","num":404} (an unknown code), as the real server would.

With --proxy an HTTP CONNECT proxy runs on a further port. It records each CONNECT and tunnels
to 127.0.0.1 on the requested port whatever the host name, so a client can reach the service
through it under the name refservice.test.

With --notary the reference notary service (notary.py, see NOTARY.md) runs on a further TLS
port with the same certificate; --notary-org, --notary-seed and --notary-operator-seed are its
--org, --seed and --operator-seed.

The first line on standard output is "refservice: READY " followed by a JSON object with
"port", "admin_port", "proxy_port" (or null), "ca", "url" and, with --notary, "notary" (its
"url", "notary_pk", "n_key_id" and "operator_pk"). With --console the events are
printed as they happen (the demo uses this).
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import socket
import ssl
import sys
import time
from http import HTTPStatus
from urllib.parse import parse_qs, urlsplit

import websockets
import websockets.frames
import websockets.legacy.framing
from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ft_relay  # noqa: E402
import notary  # noqa: E402
from pki import make_pki  # noqa: E402
import viewer  # noqa: E402
import webrtc_operator  # noqa: E402

RC_PATH = "/ws/rc/"
VER_PATH = "/ver/check/"
# The client may send large frames; the service accepts them.
MAX_INBOUND = 64 * 1024 * 1024


def default_plan():
    return [{"send": {"type": "Sys", "id": "client-{n}", "connection_attempt_id": "attempt-{n}"}}]


def _subst(value, n):
    if isinstance(value, str):
        return value.replace("{n}", str(n))
    if isinstance(value, list):
        return [_subst(v, n) for v in value]
    if isinstance(value, dict):
        return {k: _subst(v, n) for k, v in value.items()}
    return value


class Service:
    def __init__(self, console=False, code=None):
        self.console = console
        self.code = code
        self.events = []
        self.plans = []
        self.default = default_plan()
        self.version = {"status": 200, "body": "1", "delay": 0}
        self.conns = {}
        # Steps an admin call left running (POST /send with "background").
        self.background = []
        self.next_conn = 1
        self.relay = ft_relay.FtRelay(log=self._log)
        # The operator viewer: decodes the frames, echoes the metadata's ping (viewer.py).
        self.viewer = viewer.Viewer(self.event)
        # The operator's WebRTC peer: answers "webrtc-offer" (webrtc_operator.py).
        self.webrtc = webrtc_operator.WebRTCOperator(self.event)

    def _log(self, line):
        if self.console:
            print(line, flush=True)

    def event(self, kind, conn=None, **fields):
        ev = {"i": len(self.events), "t": time.time(), "kind": kind, "conn": conn, **fields}
        self.events.append(ev)
        if self.console:
            shown = {k: v for k, v in ev.items()
                     if k not in ("i", "t") and not (k == "text" and ev.get("json") is not None)}
            print("refservice:", json.dumps(shown, ensure_ascii=False), flush=True)

    # ---- HTTP on the TLS port ----------------------------------------------------------------

    async def process_request(self, path, headers):
        parts = urlsplit(path)
        if parts.path == VER_PATH:
            self.event("version", query={k: v[0] for k, v in parse_qs(parts.query).items()})
            answer = dict(self.version)
            if answer.get("delay"):
                await asyncio.sleep(float(answer["delay"]))
            body = answer.get("body", "").encode("utf-8")
            return (HTTPStatus(int(answer.get("status", 200))),
                    [("Content-Type", "text/plain; charset=utf-8"), ("Connection", "close")], body)
        if parts.path in (RC_PATH, ft_relay.PATH):
            return None
        return HTTPStatus.NOT_FOUND, [("Connection", "close")], b"not found\n"

    async def handler(self, ws, path):
        if urlsplit(path).path == ft_relay.PATH:
            await self.relay.websockets_handler(ws, path)
            return
        n = self.next_conn
        self.next_conn += 1
        self.conns[n] = ws
        self.event("open", n, path=path)
        self.viewer.opened(n)
        tasks = []
        joined = False
        try:
            async for data in ws:
                if isinstance(data, bytes):
                    self.event("binary", n, size=len(data), sha256=hashlib.sha256(data).hexdigest(),
                               **self.viewer.on_binary(n, data))
                    continue
                try:
                    parsed = json.loads(data)
                except ValueError:
                    parsed = None
                self.event("text", n, text=data, json=parsed)
                self.viewer.on_text(n, ws, parsed, tasks)
                self.webrtc.on_text(n, ws, parsed, tasks)
                if not joined and isinstance(parsed, dict) and parsed.get("type") == "Client":
                    joined = True
                    plan = self.plans.pop(0) if self.plans else self.default
                    if self.code and parsed.get("code") != self.code:
                        # Only the session code given with --code exists (the demo).
                        plan = [{"send": {"type": "Err", "num": 404}}]
                    tasks.append(asyncio.ensure_future(self.run_steps(n, ws, _subst(plan, n), tasks)))
        except websockets.ConnectionClosed:
            pass
        finally:
            for t in tasks:
                t.cancel()
            self.viewer.closed(n)
            self.webrtc.closed(n)
            self.event("closed", n, code=ws.close_code, reason=ws.close_reason)
            self.conns.pop(n, None)

    async def run_steps(self, n, ws, steps, tasks):
        try:
            for step in steps:
                await self.run_step(n, ws, step, tasks)
        except websockets.ConnectionClosed:
            pass

    async def run_step(self, n, ws, step, tasks):
        if "every" in step:
            tasks.append(asyncio.ensure_future(self._every(ws, float(step["every"]), step["send"])))
        elif "flood" in step:
            await self._flood(n, ws, int(step["flood"]), step["send"], float(step.get("limit", 20)))
        elif "send" in step:
            await ws.send(json.dumps(step["send"], ensure_ascii=False))
        elif "send_text" in step:
            await ws.send(step["send_text"])
        elif "send_binary_b64" in step:
            await ws.send(base64.b64decode(step["send_binary_b64"]))
        elif "send_invalid_utf8" in step:
            await ws.write_frame(True, websockets.frames.Opcode.TEXT, b'{"type":"\xff\xfe"}')
        elif "send_big" in step:
            size = int(step["send_big"])
            head = '{"type":"Heartbeat","pad":"'
            await ws.send(head + "a" * max(0, size - len(head) - 2) + '"}')
        elif "sleep" in step:
            await asyncio.sleep(float(step["sleep"]))
        elif "drop" in step:
            ws.transport.abort()
        elif "pause_reading" in step:
            ws.transport.pause_reading()
            if step.get("small_buffer"):
                # The kernel would otherwise take megabytes on the loopback before the
                # client's writes wait: a small receive buffer makes them wait at once.
                sock = ws.transport.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        elif "resume_reading" in step:
            ws.transport.resume_reading()
        elif "close" in step:
            await ws.close(int(step["close"]), step.get("reason", ""))
        elif "silent" in step:
            pass
        else:
            self.event("note", n, text=f"unknown step {step!r}")

    async def _flood(self, n, ws, count, obj, limit):
        # Frames are queued without waiting for each one; every few hundred the writer waits
        # until the transport has taken them, so a client that stops reading bounds the flood
        # by the time limit instead of by memory.
        frame = websockets.legacy.framing.Frame(True, websockets.frames.Opcode.TEXT,
                                                json.dumps(obj, ensure_ascii=False).encode("utf-8"))
        end = time.monotonic() + limit
        sent = 0
        try:
            while sent < count and time.monotonic() < end:
                await ws.ensure_open()
                frame.write(ws.transport.write, mask=False, extensions=ws.extensions)
                sent += 1
                if sent % 256 == 0 or sent == count:
                    await asyncio.wait_for(ws.drain(), max(0.01, end - time.monotonic()))
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            pass
        except Exception as e:  # shown to the test rather than lost with the task
            self.event("note", n, text=f"flood failed: {e!r}")
        self.event("flood", n, sent=sent, count=count)

    async def _every(self, ws, period, obj):
        try:
            while True:
                await asyncio.sleep(period)
                await ws.send(json.dumps(obj, ensure_ascii=False))
        except (websockets.ConnectionClosed, asyncio.CancelledError):
            pass

    # ---- admin API ---------------------------------------------------------------------------

    def admin_app(self):
        app = web.Application(client_max_size=64 * 1024 * 1024)

        async def set_plans(request):
            self.plans.extend((await request.json())["plans"])
            return web.json_response({"ok": True})

        async def set_default(request):
            self.default = (await request.json())["plan"]
            return web.json_response({"ok": True})

        async def send(request):
            body = await request.json()
            n = body.get("conn") or (max(self.conns) if self.conns else None)
            ws = self.conns.get(n)
            if ws is None:
                return web.json_response({"ok": False, "error": "no such connection"}, status=404)
            steps = _subst(body["steps"], n)
            if body.get("background"):
                task = asyncio.ensure_future(self.run_steps(n, ws, steps, self.background))
                self.background.append(task)
                return web.json_response({"ok": True, "conn": n})
            tasks = []
            await self.run_steps(n, ws, steps, tasks)
            return web.json_response({"ok": True, "conn": n})

        async def set_version(request):
            self.version = await request.json()
            return web.json_response({"ok": True})

        async def reset(request):
            # Let connections of an earlier client finish closing, then number afresh.
            for _ in range(200):
                if not self.conns:
                    break
                await asyncio.sleep(0.05)
            for task in self.background:
                task.cancel()
            self.background.clear()
            for ws in list(self.conns.values()):
                ws.transport.abort()
            await asyncio.sleep(0.05)
            self.next_conn = 1
            self.events.clear()
            self.plans.clear()
            self.default = default_plan()
            self.version = {"status": 200, "body": "1", "delay": 0}
            self.viewer.reset()
            self.webrtc.reset()
            return web.json_response({"ok": True})

        async def events(request):
            since = int(request.query.get("since", "0"))
            return web.json_response({"events": self.events[since:], "next": len(self.events)})

        app.router.add_post("/plans", set_plans)
        app.router.add_post("/default", set_default)
        app.router.add_post("/send", send)
        app.router.add_post("/version", set_version)
        app.router.add_post("/reset", reset)
        app.router.add_get("/events", events)
        # The operator's side of chat and file transfer: POST /ft/send, GET /ft/events.
        self.relay.add_admin_routes(app)
        # The operator viewer: POST /viewer, GET /viewer/state, /viewer/frame, /viewer/.
        self.viewer.add_admin_routes(app)
        self.webrtc.add_admin_routes(app)
        return app

    # ---- CONNECT proxy -----------------------------------------------------------------------

    async def proxy_client(self, reader, writer):
        upstream = None
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split()
            auth = None
            for h in head.split(b"\r\n")[1:]:
                if h.lower().startswith(b"proxy-authorization:"):
                    auth = h.split(b":", 1)[1].strip().decode("latin-1")
            if len(parts) != 3 or parts[0] != "CONNECT":
                self.event("proxy", request=line, ok=False)
                writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n")
                await writer.drain()
                return
            target = parts[1]
            port = int(target.rsplit(":", 1)[1])
            self.event("proxy", request=line, target=target, auth=auth, ok=True)
            up_reader, upstream = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()

            async def pipe(src, dst):
                try:
                    while True:
                        data = await src.read(65536)
                        if not data:
                            break
                        dst.write(data)
                        await dst.drain()
                except (ConnectionError, asyncio.CancelledError):
                    pass
                finally:
                    try:
                        dst.close()
                    except Exception:
                        pass

            await asyncio.gather(pipe(reader, upstream), pipe(up_reader, writer))
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, ValueError, IndexError):
            pass
        finally:
            writer.close()
            if upstream is not None:
                upstream.close()


async def _main(args):
    paths = make_pki(args.state_dir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(paths["server.pem"], paths["server.key"])
    svc = Service(console=args.console, code=args.code)
    server = await websockets.serve(
        svc.handler, args.host, args.port, ssl=tls, process_request=svc.process_request,
        max_size=MAX_INBOUND, ping_interval=None, compression=None)
    port = server.sockets[0].getsockname()[1]

    runner = web.AppRunner(svc.admin_app(), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.admin_port)
    await site.start()
    admin_port = runner.addresses[0][1]

    proxy_port = None
    if args.proxy:
        proxy = await asyncio.start_server(svc.proxy_client, "127.0.0.1", args.proxy_port)
        proxy_port = proxy.sockets[0].getsockname()[1]

    ready = {"port": port, "admin_port": admin_port, "proxy_port": proxy_port, "ca": paths["ca.pem"],
             "url": f"wss://{args.host}:{port}{RC_PATH}"}
    if args.notary:
        # The notary service on a TLS port of its own (notary.py, NOTARY.md).
        svc.notary = notary.from_args(args, prefix="notary-", console=args.console)
        await svc.notary.start(paths, args.host)
        ready["notary"] = svc.notary.info()
    print("refservice: READY " + json.dumps(ready), flush=True)
    await asyncio.Event().wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--admin-port", type=int, default=0)
    ap.add_argument("--proxy", action="store_true", help="also run an HTTP CONNECT proxy")
    ap.add_argument("--proxy-port", type=int, default=0)
    ap.add_argument("--state-dir", required=True, help="where the CA and certificate are written")
    ap.add_argument("--console", action="store_true", help="print every event")
    ap.add_argument("--code", help="the only session code that joins (others get Err 404)")
    ap.add_argument("--notary", action="store_true", help="also run the reference notary service")
    notary.add_arguments(ap, prefix="notary-")
    args = ap.parse_args()
    try:
        asyncio.run(_main(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
