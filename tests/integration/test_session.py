"""The control channel of the real binary against the reference service.

The headless way into a session is a resume: a saved state with "resume": true and
"gate_on": true makes `--resume --headless` join the saved code under supervision.
"""

import json
import signal
import socket
import threading

import pytest

from conftest import SAVED


def ui(script):
    return "ui(headless): " + script


def joined_client(client, svc, **kw):
    c = client(saved=SAVED, **kw).start()
    c.wait_line('ID: "client-1"')
    return c


def test_join_is_first_and_exact_and_sys_joins(client, svc):
    c = joined_client(client, svc)
    texts = svc.texts(conn=1)
    first = next(e for e in svc.events() if e["kind"] == "text")
    # The gate was saved as on, so the join declares resume capability (no token is known).
    assert first["text"] == '{"type":"Client","code":"123456","resume_capable":true}'
    c.wait_line(ui("showConnected()"))
    c.wait_line(ui(f'initFt("client-1", "123456", "wss://{svc.host}/ws/ft/")'))
    attempt = svc.wait_text(lambda j: j.get("event") == "route-attempt")["json"]
    assert attempt["type"] == "RouteTelemetry"
    assert attempt["attempted_route"] == "wss-legacy"
    assert attempt["connection_attempt_id"] is None
    est = svc.wait_text(lambda j: j.get("event") == "route-established")["json"]
    assert list(est) == ["type", "event", "attempted_route", "ts", "connection_attempt_id"]
    assert est["connection_attempt_id"] == "attempt-1"
    assert est["ts"].endswith("Z") and len(est["ts"]) == len("2026-03-01T08:15:42.007Z")
    notice = svc.wait_text(lambda j: "consent" in j)["json"]
    assert notice == {"type": "Response",
                      "consent": {"v": 1, "client_id": "client-1", "seq": 1, "state": "waiting-approval"}}
    texts = svc.texts(conn=1)
    assert texts[0]["type"] == "Client"
    # After the join only announcements went out: no frames, metadata or quit before consent.
    kinds = [t.get("event") or ("consent" if "consent" in t else t["type"]) for t in texts[1:]]
    assert {"consent", "route-attempt", "route-established"} <= set(kinds)
    assert set(kinds) <= {"consent", "route-attempt", "route-established", "CursorMode"}
    assert kinds.count("route-attempt") == kinds.count("route-established") == 1
    assert not [e for e in svc.events() if e["kind"] == "binary"]
    assert c.has("Connected to WebSocket server.")
    assert c.has("Client message sent (type=Client)")


def test_sys_without_attempt_id_reports_null(client, svc):
    svc.plans([{"send": {"type": "Sys", "id": "client-1"}}])
    joined_client(client, svc)
    est = svc.wait_text(lambda j: j.get("event") == "route-established")["json"]
    assert est["connection_attempt_id"] is None


def test_heartbeat_is_answered_with_a_consent_notice(client, svc):
    c = joined_client(client, svc)
    svc.wait_text(lambda j: "consent" in j)
    svc.send({"send": {"type": "Heartbeat"}})
    svc.wait_text(lambda j: "consent" in j and j["consent"]["seq"] >= 2)
    assert c.proc.poll() is None


@pytest.mark.parametrize("num,key", [
    (404, "error.invalidCode"),
    (408, "error.timeout"),
    (410, "error.noOperator"),
    (504, "error.expiredCode"),
    (500, "error.generic"),
])
def test_server_errors_show_their_key_and_end_the_session(client, svc, num, key):
    svc.plans([{"send": {"type": "Err", "num": num}}])
    c = client(saved=SAVED)
    assert c.run() == 0
    lines = c.lines()
    assert f"Error: {num}" in lines
    assert ui(f'showError("{key}")') in lines
    assert "reconnect: サーバーが接続を拒否したため終了します" in lines
    assert "resume: 1度きりの自走再接続を終了します" in lines
    assert "headless: セッション終了" in lines
    # Refused for good: a single connection, closed normally.
    closed = svc.wait_event(lambda e: e["kind"] == "closed")
    assert closed["code"] == 1000
    assert [e for e in svc.events() if e["kind"] == "open"] == [next(e for e in svc.events() if e["kind"] == "open")]
    # The session is over: the saved state is cleaned up.
    assert not c.saved_path.exists()


def test_conflict_during_resume_is_retried(client, svc):
    svc.plans([{"send": {"type": "Err", "num": 409}}])
    c = client(saved=SAVED).start()
    c.wait_line("reconnect: transient エラー 409 のため再試行します")
    c.wait_line(ui("showReconnecting()"))
    c.wait_line("reconnect: 1s 後に再接続します")
    # The second connection gets the default plan and joins.
    c.wait_line('ID: "client-2"')
    assert not any(l.startswith(ui("showError(")) for l in c.lines())


def test_bad_messages_are_dropped_and_the_connection_stays(client, svc):
    c = joined_client(client, svc)
    svc.send({"send_text": "{not json"}, {"send": {"type": 123}}, {"send_binary_b64": "AAEC"},
             {"send_text": "[" * 100000}, {"send": {"type": "Bogus"}})
    c.wait_line("Unknown type")
    parse_errors = [l for l in c.lines() if l.startswith("JSON parse error: ")]
    assert len(parse_errors) == 3, parse_errors
    assert any("nested deeper than 64 levels" in l for l in parse_errors)
    assert c.proc.poll() is None
    assert not any(l.startswith("WebSocket read error") for l in c.lines())


def test_dropped_connection_is_reported_and_retried(client, svc):
    svc.plans([{"send": {"type": "Sys", "id": "client-1"}}, {"sleep": 0.3}, {"drop": True}])
    c = client(saved=SAVED).start()
    c.wait_line(lambda l: l.startswith("WebSocket read error: "))
    c.wait_line(ui("showDisconnected()"))
    c.wait_line("reconnect: 1s 後に再接続します")
    c.wait_line('ID: "client-2"')


@pytest.mark.parametrize("hostile", [
    {"send_big": 11 * 1024 * 1024},
    {"send_invalid_utf8": True},
])
def test_hostile_frames_end_only_the_connection(client, svc, hostile):
    svc.plans([{"send": {"type": "Sys", "id": "client-1"}}, hostile])
    c = client(saved=SAVED).start()
    c.wait_line(lambda l: l.startswith("WebSocket read error: "))
    # The client survives and reconnects.
    c.wait_line('ID: "client-2"')
    assert c.proc.poll() is None


def test_closed_port_shows_offline(client, svc):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    c = client(saved=SAVED, env_extra={"SORVEL_RELAY_HOST": f"127.0.0.1:{port}"}).start()
    try:
        c.wait_line(lambda l: l.startswith(f"WebSocket connection failed: connect 127.0.0.1:{port}: "))
        c.wait_line(ui('showError("error.offline")'))
        c.wait_line("reconnect: 1s 後に再接続します")
    finally:
        s.close()


def test_unknown_certificate_is_refused(client, svc):
    c = client(saved=SAVED, trust=False).start()
    line = c.wait_line(lambda l: l.startswith("WebSocket connection failed: "))
    assert "certificate verify failed" in line
    c.wait_line(ui('showError("error.offline")'))
    assert not [e for e in svc.events() if e["kind"] == "open"]


def test_silent_server_is_bounded_by_the_dial_limit(client, svc):
    # Accepts TCP connections but never answers the TLS handshake.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    port = s.getsockname()[1]
    c = client(saved=SAVED, env_extra={"SORVEL_RELAY_HOST": f"127.0.0.1:{port}"}).start()
    try:
        c.wait_line("WebSocket connection failed: tls handshake with 127.0.0.1: timed out after 15s",
                    timeout=60)
    finally:
        s.close()


def test_through_a_proxy(client, svc):
    c = client(saved=SAVED, env_extra={
        "SORVEL_RELAY_HOST": f"refservice.test:{svc.port}",
        "HTTPS_PROXY": f"http://127.0.0.1:{svc.proxy_port}",
    }).start()
    c.wait_line('ID: "client-1"')
    assert c.has(f"Using proxy: http://127.0.0.1:{svc.proxy_port}")
    ev = svc.wait_event(lambda e: e["kind"] == "proxy")
    assert ev["target"] == f"refservice.test:{svc.port}"


def test_sigterm_ends_quietly_and_keeps_the_saved_state(client, svc):
    c = joined_client(client, svc)
    saved_after_start = c.saved_path.read_text()
    assert json.loads(saved_after_start) == {"code": "123456", "resume": False, "gate_on": True}
    c.signal(signal.SIGTERM)
    assert c.wait() == 0
    assert c.has("headless: シグナル terminated を受けたため終了します（接続情報は保持）")
    closed = svc.wait_event(lambda e: e["kind"] == "closed")
    assert closed["code"] == 1000
    assert not any(t.get("quit") for t in svc.texts())
    assert c.saved_path.read_text() == saved_after_start


def test_operator_quit_ends_without_a_quit_message(client, svc):
    c = joined_client(client, svc)
    svc.send({"send": {"type": "Operation", "quit": False}})
    svc.send({"send": {"type": "Operation", "quit": True}})
    assert c.wait() == 0
    assert c.has("Quit signal received. Exiting program.")
    assert not any(t.get("quit") for t in svc.texts())
