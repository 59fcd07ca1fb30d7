#!/usr/bin/python3
"""Reference chat and file-transfer endpoint (the "/ws/ft/" WebSocket).

Pages and operators join a room by session code with a "Connect" message; the relay answers
"Connected" and from then on passes chat messages, file announcements and file frames from one
side to the other. A peer that leaves is announced to the other side as "Disconnect".

Customer page -> relay:   {"type":"Connect","id","code"}  {"type":"Heartbeat"}
                          {"type":"Chat","id","code","msg"}  {"type":"FileInfo","id","code","filename","size"}
                          binary file frame
Operator -> relay:        the same, with "role":"operator" in its "Connect"
Relay -> either side:     {"type":"Connected"}  {"type":"Chat","msg"}  {"type":"FileInfo","filename","size"}
                          {"type":"Error","msg"}  {"type":"Disconnect"}  binary file frame

File frame: "SDLF" magic (big-endian 32 bits), file size (big-endian 32 bits), 16-byte name
(UTF-8, zero padded), content. Content above 10 MiB is refused with an "Error".

The relay logic is independent of the WebSocket library: `FtRelay.serve_peer` takes any object
with async `recv()` (text, bytes, or None at the end), `send(text_or_bytes)` and `close()`.
`FtRelay.aiohttp_handler` and `FtRelay.websockets_handler` adapt the two libraries Debian ships.

The operator's side for tests and demos: `FtRelay.add_admin_routes` adds POST /ft/send (chat
or a file to the pages of a room) and GET /ft/events (what the relay passed on) to an aiohttp
admin application; refservice.py serves them on its admin port.

Run on its own (plain ws unless --cert/--key are given; the admin routes share the port):
    /usr/bin/python3 tools/refservice/ft_relay.py --port 0 [--console] [--save-dir DIR]
The first line printed is "ft-relay: listening on URL". With --console, lines typed on standard
input go to every connected page as operator chat and "/file PATH" sends a file; chat and files
from pages are printed (files are saved under --save-dir when given).
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import re
import ssl
import struct
import sys

MAGIC = 0x53444C46  # "SDLF"
HEADER_BYTES = 24
NAME_BYTES = 16
MAX_FILE_BYTES = 10 * 1024 * 1024
# The socket accepts somewhat more than the largest frame so that an oversize file is refused
# with a readable "Error" rather than by closing the connection.
MAX_MESSAGE_BYTES = 16 * 1024 * 1024
IDLE_TIMEOUT_S = 100.0
PATH = "/ws/ft/"


def make_frame(name, content):
    """Builds a file frame; the name is cut to 16 bytes on a character boundary."""
    raw = name.encode("utf-8")
    if len(raw) > NAME_BYTES:
        cut = NAME_BYTES
        while cut > 0 and (raw[cut] & 0xC0) == 0x80:
            cut -= 1
        raw = raw[:cut]
    return struct.pack(">II", MAGIC, len(content)) + raw.ljust(NAME_BYTES, b"\0") + bytes(content)


def parse_frame(data):
    """Returns (name, content); a message without the header is bare content with no name."""
    if len(data) >= HEADER_BYTES and struct.unpack(">I", data[:4])[0] == MAGIC:
        field = data[8:HEADER_BYTES]
        end = field.find(b"\0")
        if end < 0:
            end = NAME_BYTES
        return field[:end].decode("utf-8", errors="replace"), data[HEADER_BYTES:]
    return "", data


def _text(value):
    return value if isinstance(value, str) else ""


class _Member:
    def __init__(self, peer, role, code, client_id):
        self.peer = peer
        self.role = role
        self.code = code
        self.client_id = client_id
        self.lock = asyncio.Lock()

    async def send(self, data):
        async with self.lock:
            await self.peer.send(data)


class FtRelay:
    """Pairs customer pages and operators by session code and relays between them."""

    def __init__(self, log=None, idle_timeout=IDLE_TIMEOUT_S, on_event=None):
        self._rooms = {}  # code -> set of _Member
        self._log = log or (lambda line: print(line, flush=True))
        self._idle_timeout = idle_timeout
        # on_event(kind, code, role, payload) sees every relayed item ("chat", "file", "join",
        # "leave"); the console and tests use it.
        self._on_event = on_event
        # What happened, for the admin API: chat texts, file names, sizes and digests.
        self.history = []

    def members(self, code, role=None):
        return [m for m in self._rooms.get(code, ()) if role is None or m.role == role]

    def codes(self):
        return list(self._rooms)

    def _event(self, kind, code, role, payload=None):
        entry = {"i": len(self.history), "kind": kind, "code": code, "role": role}
        if kind == "chat":
            entry["text"] = payload
            self._log(f"ft-relay: chat from {role} ({code}): {payload!r}")
        elif kind == "file":
            name, content = payload
            entry.update(name=name, size=len(content), sha256=hashlib.sha256(content).hexdigest())
            self._log(f"ft-relay: file from {role} ({code}): {name!r}, {len(content)} bytes")
        elif kind == "join":
            entry["id"] = payload
        self.history.append(entry)
        if self._on_event is not None:
            try:
                self._on_event(kind, code, role, payload)
            except Exception as e:  # an observer never breaks the relay
                self._log(f"ft-relay: event observer failed: {e!r}")

    async def _send_others(self, member, data):
        for other in self.members(member.code):
            if other is member or other.role == member.role:
                continue
            try:
                await other.send(data)
            except Exception as e:
                self._log(f"ft-relay: send to {other.role} failed: {e!r}")

    async def send_as_operator(self, code, data):
        """Sends a message to every page of a room as if an operator had sent it."""
        for m in self.members(code, "customer"):
            try:
                await m.send(data)
            except Exception as e:
                self._log(f"ft-relay: send to customer failed: {e!r}")

    async def operator_chat(self, text, code=None):
        """Chat from the operator to the pages of one room (every room without a code)."""
        return await self._operator_send(code, [json.dumps({"type": "Chat", "msg": text}, ensure_ascii=False)])

    async def operator_file(self, name, content, code=None):
        """A file from the operator: its announcement, then the file frame."""
        if len(content) > MAX_FILE_BYTES:
            raise ValueError("file too large")
        info = json.dumps({"type": "FileInfo", "filename": name, "size": len(content)}, ensure_ascii=False)
        return await self._operator_send(code, [info, make_frame(name, content)])

    async def _operator_send(self, code, messages):
        codes = [code] if code is not None else self.codes()
        pages = 0
        for c in codes:
            pages += len(self.members(c, "customer"))
            for m in messages:
                await self.send_as_operator(c, m)
        return pages

    async def _recv(self, peer):
        try:
            return await asyncio.wait_for(peer.recv(), self._idle_timeout)
        except asyncio.TimeoutError:
            self._log("ft-relay: idle socket closed")
            return None

    async def serve_peer(self, peer):
        first = await self._recv(peer)
        try:
            hello = json.loads(first) if isinstance(first, str) else None
        except ValueError:
            hello = None
        if not isinstance(hello, dict) or hello.get("type") != "Connect" or not _text(hello.get("code")):
            if first is not None:
                await peer.send(json.dumps({"type": "Error", "msg": "expected Connect with a code"}))
            await peer.close()
            return
        role = "operator" if hello.get("role") == "operator" else "customer"
        member = _Member(peer, role, _text(hello.get("code")), _text(hello.get("id")))
        self._rooms.setdefault(member.code, set()).add(member)
        self._log(f"ft-relay: {role} joined (id={member.client_id!r} code={member.code!r})")
        self._event("join", member.code, role, member.client_id)
        try:
            await member.send(json.dumps({"type": "Connected"}))
            while True:
                data = await self._recv(peer)
                if data is None:
                    break
                if isinstance(data, str):
                    await self._handle_text(member, data)
                else:
                    await self._handle_binary(member, data)
        finally:
            room = self._rooms.get(member.code)
            if room is not None:
                room.discard(member)
                if not room:
                    del self._rooms[member.code]
            self._log(f"ft-relay: {role} left (code={member.code!r})")
            self._event("leave", member.code, role)
            await self._send_others(member, json.dumps({"type": "Disconnect"}))
            await peer.close()

    async def _handle_text(self, member, data):
        try:
            msg = json.loads(data)
        except ValueError:
            return
        if not isinstance(msg, dict):
            return
        kind = msg.get("type")
        if kind == "Chat":
            text = _text(msg.get("msg"))
            self._event("chat", member.code, member.role, text)
            await self._send_others(member, json.dumps({"type": "Chat", "msg": text}))
        elif kind == "FileInfo":
            size = msg.get("size")
            if not isinstance(size, int) or isinstance(size, bool):
                size = 0
            await self._send_others(
                member, json.dumps({"type": "FileInfo", "filename": _text(msg.get("filename")), "size": size}))
        # "Heartbeat" only keeps the socket alive; other types are ignored.

    async def _handle_binary(self, member, data):
        name, content = parse_frame(data)
        if len(content) > MAX_FILE_BYTES:
            self._log(f"ft-relay: refused a file of {len(content)} bytes from {member.role}")
            await member.send(json.dumps({"type": "Error", "msg": "file too large"}))
            return
        self._event("file", member.code, member.role, (name, bytes(content)))
        await self._send_others(member, bytes(data))

    # ---- operator side of the admin API -------------------------------------------------------

    def add_admin_routes(self, app):
        """Adds the operator's side to an aiohttp admin application:

        POST /ft/send   {"code": C (optional: every room), "chat": TEXT}
                        {"code": C, "file": {"name": NAME, "b64": CONTENT}}
        GET  /ft/events?since=I   {"events": [...], "next": J} (joins, leaves, chat, files)
        """
        from aiohttp import web

        async def send(request):
            try:
                body = await request.json()
            except ValueError:
                return web.json_response({"ok": False, "error": "body is not JSON"}, status=400)
            if not isinstance(body, dict):
                return web.json_response({"ok": False, "error": "body is not an object"}, status=400)
            code = body["code"] if isinstance(body.get("code"), str) else None
            chat = body.get("chat")
            file = body.get("file")
            if not isinstance(chat, str) and not isinstance(file, dict):
                return web.json_response({"ok": False, "error": "nothing to send"}, status=400)
            content = b""
            if isinstance(file, dict):
                try:
                    content = base64.b64decode(_text(file.get("b64")), validate=True)
                except ValueError:
                    return web.json_response({"ok": False, "error": "file.b64 is not base64"}, status=400)
                if len(content) > MAX_FILE_BYTES:
                    return web.json_response({"ok": False, "error": "file too large"}, status=400)
            pages = 0
            if isinstance(chat, str):
                pages = await self.operator_chat(chat, code)
            if isinstance(file, dict):
                pages = await self.operator_file(_text(file.get("name")), content, code)
            return web.json_response({"ok": True, "pages": pages})

        async def events(request):
            try:
                since = int(request.query.get("since", "0"))
            except ValueError:
                since = 0
            return web.json_response({"events": self.history[since:], "next": len(self.history)})

        app.router.add_post("/ft/send", send)
        app.router.add_get("/ft/events", events)

    # ---- library adapters -------------------------------------------------------------------

    async def aiohttp_handler(self, request):
        from aiohttp import web, WSMsgType

        ws = web.WebSocketResponse(max_msg_size=MAX_MESSAGE_BYTES)
        await ws.prepare(request)

        class Peer:
            async def recv(self):
                msg = await ws.receive()
                if msg.type == WSMsgType.TEXT:
                    return msg.data
                if msg.type == WSMsgType.BINARY:
                    return msg.data
                return None

            async def send(self, data):
                if isinstance(data, str):
                    await ws.send_str(data)
                else:
                    await ws.send_bytes(data)

            async def close(self):
                await ws.close()

        await self.serve_peer(Peer())
        return ws

    async def websockets_handler(self, ws, path=None):
        import websockets

        class Peer:
            async def recv(self):
                try:
                    return await ws.recv()
                except websockets.ConnectionClosed:
                    return None

            async def send(self, data):
                await ws.send(data)

            async def close(self):
                await ws.close()

        await self.serve_peer(Peer())


# ---- stand-alone server ------------------------------------------------------------------------

_SAFE_NAME = re.compile(r"[^A-Za-z0-9._-]")


def _safe_file_name(name):
    base = _SAFE_NAME.sub("_", os.path.basename(name.replace("\\", "/"))).lstrip(".")
    return base or "received_file"


async def _console(relay, save_dir):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    print("ft-relay: type a line to chat with the page, /file PATH to send a file", flush=True)
    while True:
        line = await reader.readline()
        if not line:
            return
        text = line.decode("utf-8", errors="replace").rstrip("\n")
        if not text.strip():
            continue
        if not relay.codes():
            print("ft-relay: no page is connected", flush=True)
            continue
        if text.startswith("/file "):
            path = text[6:].strip()
            try:
                with open(path, "rb") as f:
                    content = f.read(MAX_FILE_BYTES + 1)
            except OSError as e:
                print(f"ft-relay: cannot read {path}: {e}", flush=True)
                continue
            if len(content) > MAX_FILE_BYTES:
                print("ft-relay: files larger than 10 MiB cannot be sent", flush=True)
                continue
            name = os.path.basename(path)
            await relay.operator_file(name, content)
            print(f"ft-relay: sent {name} ({len(content)} bytes)", flush=True)
        else:
            await relay.operator_chat(text)


def _console_event(save_dir):
    """Saves files from pages under save_dir (the relay's log already reports them)."""
    def on_event(kind, code, role, payload):
        if role != "customer" or kind != "file" or not save_dir:
            return
        name, content = payload
        target = os.path.join(save_dir, _safe_file_name(name))
        with open(target, "wb") as f:
            f.write(content)
        print(f"ft-relay: saved as {target}", flush=True)
    return on_event


async def _main(args):
    from aiohttp import web

    if args.save_dir:
        os.makedirs(args.save_dir, exist_ok=True)
    relay = FtRelay(on_event=_console_event(args.save_dir) if args.console else None)
    app = web.Application(client_max_size=MAX_MESSAGE_BYTES)
    app.router.add_get(PATH, relay.aiohttp_handler)
    app.router.add_get(PATH.rstrip("/"), relay.aiohttp_handler)
    relay.add_admin_routes(app)
    ssl_ctx = None
    if args.cert:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.cert, args.key)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, ssl_context=ssl_ctx)
    await site.start()
    port = runner.addresses[0][1]
    scheme = "wss" if ssl_ctx else "ws"
    print(f"ft-relay: listening on {scheme}://{args.host}:{port}{PATH}", flush=True)
    try:
        if args.console:
            await _console(relay, args.save_dir)
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()


def main():
    parser = argparse.ArgumentParser(description="reference chat and file-transfer relay")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="TLS certificate (PEM); serves wss when given")
    parser.add_argument("--key", help="TLS private key (PEM)")
    parser.add_argument("--console", action="store_true", help="chat with the page from standard input")
    parser.add_argument("--save-dir", help="where --console saves files from the page")
    args = parser.parse_args()
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    try:
        asyncio.run(_main(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
