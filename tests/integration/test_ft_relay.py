"""The reference chat and file-transfer relay on its own: pairing, relaying, limits; and the
real window saving a file the operator sends through it."""

import asyncio
import base64
import json
import os
import pathlib
import sys
import time
import urllib.request

import aiohttp
import pytest
import websockets
from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "refservice"))
import ft_relay  # noqa: E402


async def _serve(relay):
    app = web.Application()
    app.router.add_get(ft_relay.PATH, relay.aiohttp_handler)
    relay.add_admin_routes(app)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    return runner, f"ws://127.0.0.1:{runner.addresses[0][1]}{ft_relay.PATH}"


def _run(scenario, **relay_args):
    async def main():
        events = []
        relay = ft_relay.FtRelay(log=lambda line: None, on_event=lambda *e: events.append(e), **relay_args)
        runner, url = await _serve(relay)
        try:
            await asyncio.wait_for(scenario(url, events), 60)
        finally:
            await runner.cleanup()

    asyncio.run(main())


async def _join(url, code, role=None, client_id="c1"):
    ws = await websockets.connect(url, max_size=None)
    hello = {"type": "Connect", "id": client_id, "code": code}
    if role:
        hello["role"] = role
    await ws.send(json.dumps(hello))
    assert json.loads(await ws.recv()) == {"type": "Connected"}
    return ws


def test_frames_round_trip():
    cases = [
        ("report.txt", b"abc", "report.txt"),
        ("abcdefghijklmnop", b"", "abcdefghijklmnop"),       # all 16 bytes, no zero byte
        ("abcdefghijklmnopq", b"x", "abcdefghijklmnop"),     # cut to 16 bytes
        ("大きな資料ファイル", b"y", "大きな資料"),            # cut before a split character
    ]
    for name, content, want in cases:
        frame = ft_relay.make_frame(name, content)
        assert len(frame) == 24 + len(content)
        assert frame[:4] == b"SDLF" and int.from_bytes(frame[4:8], "big") == len(content)
        assert ft_relay.parse_frame(frame) == (want, content)
    assert ft_relay.parse_frame(b"short") == ("", b"short")
    assert ft_relay.parse_frame(b"X" * 30) == ("", b"X" * 30)


def test_chat_files_and_leaving_are_relayed_between_the_sides():
    async def scenario(url, events):
        page = await _join(url, "123456", client_id="page-1")
        op = await _join(url, "123456", role="operator")
        other = await _join(url, "654321", client_id="page-2")

        await page.send(json.dumps({"type": "Chat", "id": "page-1", "code": "123456", "msg": "<b>hi</b>"}))
        assert json.loads(await op.recv()) == {"type": "Chat", "msg": "<b>hi</b>"}
        await op.send(json.dumps({"type": "Chat", "msg": "hello"}))
        assert json.loads(await page.recv()) == {"type": "Chat", "msg": "hello"}

        await page.send(json.dumps({"type": "FileInfo", "id": "page-1", "code": "123456",
                                    "filename": "a.bin", "size": "not a number"}))
        assert json.loads(await op.recv()) == {"type": "FileInfo", "filename": "a.bin", "size": 0}
        frame = ft_relay.make_frame("a.bin", bytes(range(256)) * 4)
        await page.send(frame)
        assert await op.recv() == frame
        await page.send(json.dumps({"type": "Heartbeat"}))
        await page.send("not json")

        await op.close()
        assert json.loads(await page.recv()) == {"type": "Disconnect"}
        # The other room heard nothing.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(other.recv(), 0.3)
        await page.close()
        await other.close()
        kinds = [(e[0], e[2]) for e in events if e[1] == "123456"]
        assert ("chat", "customer") in kinds and ("chat", "operator") in kinds and ("file", "customer") in kinds

    _run(scenario)


def test_a_file_over_10_mib_is_refused_and_not_relayed():
    async def scenario(url, events):
        page = await _join(url, "123456")
        op = await _join(url, "123456", role="operator")
        limit = ft_relay.MAX_FILE_BYTES
        await page.send(ft_relay.make_frame("big", b"\1" * (limit + 1)))
        assert json.loads(await page.recv()) == {"type": "Error", "msg": "file too large"}
        full = ft_relay.make_frame("max", b"\2" * limit)
        await page.send(full)
        assert await op.recv() == full
        await page.close()
        await op.close()

    _run(scenario)


def test_a_socket_must_start_with_connect_and_a_code():
    async def scenario(url, events):
        for first in [json.dumps({"type": "Chat", "msg": "x"}), json.dumps({"type": "Connect", "code": ""}), "{"]:
            ws = await websockets.connect(url)
            await ws.send(first)
            assert json.loads(await ws.recv()) == {"type": "Error", "msg": "expected Connect with a code"}
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()

    _run(scenario)


def test_idle_sockets_are_closed():
    async def scenario(url, events):
        ws = await _join(url, "123456")
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 10)

    _run(scenario, idle_timeout=0.5)


def test_the_admin_api_plays_the_operator_and_reports_what_passed():
    async def scenario(url, events):
        admin = url.replace("ws://", "http://").replace(ft_relay.PATH, "")
        page = await _join(url, "123456", client_id="page-1")
        async with aiohttp.ClientSession() as http:
            async def post(body):
                async with http.post(admin + "/ft/send", json=body) as r:
                    return r.status, await r.json()

            assert await post({"code": "123456", "chat": "こんにちは"}) == (200, {"ok": True, "pages": 1})
            assert json.loads(await page.recv()) == {"type": "Chat", "msg": "こんにちは"}
            assert await post({"file": {"name": "手順書.txt", "b64": "aGVsbG8="}}) == (200, {"ok": True, "pages": 1})
            assert json.loads(await page.recv()) == {"type": "FileInfo", "filename": "手順書.txt", "size": 5}
            assert await page.recv() == ft_relay.make_frame("手順書.txt", b"hello")
            for bad in [{}, {"file": {"name": "x", "b64": "***"}}, [1]]:
                status, answer = await post(bad)
                assert status == 400 and answer["ok"] is False, bad

            await page.send(json.dumps({"type": "Chat", "msg": "<i>ok</i>"}))
            await page.send(ft_relay.make_frame("a.bin", b"\0" * 10))
            await asyncio.sleep(0.2)
            async with http.get(admin + "/ft/events?since=1") as r:
                answer = await r.json()
        got = [{k: v for k, v in e.items() if k != "i"} for e in answer["events"]]
        assert got == [
            {"kind": "chat", "code": "123456", "role": "customer", "text": "<i>ok</i>"},
            {"kind": "file", "code": "123456", "role": "customer", "name": "a.bin", "size": 10,
             "sha256": "01d448afd928065458cf670b60f5a594d735af0172c8d67f22a81680132681ca"},
        ]
        await page.close()

    _run(scenario)


# ---- the real window receiving a file -----------------------------------------------------------

from test_window import WindowClient, ft_events, join, window, xvfb  # noqa: E402,F401


def _last_received_line(shot):
    """Centre of the last received message in the chat list (its #e2e8f0 bubble at the left)."""
    from PIL import Image
    with Image.open(shot) as im:
        rgb = im.convert("RGB")
        runs, start = [], None
        for y in range(rgb.size[1]):
            inside = rgb.getpixel((14, y)) == (226, 232, 240)
            if inside and start is None:
                start = y
            elif not inside and start is not None:
                runs.append((start, y))
                start = None
        bubbles = [r for r in runs if r[1] - r[0] >= 20]  # not the rows' 1-pixel borders
        assert bubbles, "no received message in the chat list"
        top, bottom = bubbles[-1]
        return (30, (top + bottom) // 2)


def test_the_window_saves_an_operators_file_under_a_name_that_reads_as_it_is(window, svc):
    # "x\u202Efdp.sh" would show as "xhs.pdf": the override goes, in the page and on disk.
    # The service outlives a test: only a join after this point is this window's page.
    seen = len(ft_events(svc))
    c = window().start()
    join(c, svc)
    end = time.monotonic() + 30
    while not any(e["kind"] == "join" and e["role"] == "customer" and e["code"] == "123456"
                  for e in ft_events(svc)[seen:]):
        assert time.monotonic() < end, "the page did not join the chat:\n" + "\n".join(c.lines())
        time.sleep(0.1)
    content = b"#!/bin/sh\necho saved\n"
    body = json.dumps({"code": "123456", "file": {"name": "x\u202efdp.sh",
                                                 "b64": base64.b64encode(content).decode()}}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{svc.admin_port}/ft/send", data=body,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        assert json.loads(r.read()) == {"ok": True, "pages": 1}
    c.wait_size((340, 600))  # the file opened the chat panel
    c.wait_painted()
    c.click(_last_received_line(c.screenshot("file-offered")))
    saved = c.wait_line(lambda l: l.startswith("chat: ファイルを保存しました: "))
    path = pathlib.Path(saved[len("chat: ファイルを保存しました: "):])
    assert path.name == "xfdp.sh"
    assert path.read_bytes() == content
    assert not [l for l in c.lines() if "Content Security Policy" in l or "ページ外" in l]
    c.close_window()
    assert c.wait() == 0
