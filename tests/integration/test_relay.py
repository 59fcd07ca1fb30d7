"""The relay route against the test relay (tools/refservice/quic_relay through relay_peer.py):
the server's "RelayAssignment" starts one route trial per connection; a relay presenting a
pinned key is joined and kept, anything else falls back to the WebSocket with the route
reports; the relay session ends on what the relay does wrong. The headless client runs these
(resume mode, no share); the video route itself runs in the window (test_relay_video.py)."""

import os
import time
import sys

import pytest

from conftest import SAVED, WAIT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "refservice"))
import relay_assignment  # noqa: E402
import relay_peer  # noqa: E402

TOKEN = relay_assignment.TOKEN


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return relay_peer.make_certs(str(tmp_path_factory.mktemp("relay-certs")))


@pytest.fixture
def relays():
    made = []

    def start(certset, *options):
        r = relay_peer.RelayPeer(certset, "--expect-token", TOKEN, *options)
        made.append(r)
        return r

    yield start
    for r in made:
        r.close()


def route_messages(svc, conn=1):
    return [j for j in svc.texts(conn) if j.get("type") == "RouteTelemetry"]


def strip_ts(m):
    assert m["ts"].endswith("Z") and len(m["ts"]) == 24, m
    return {k: v for k, v in m.items() if k not in ("type", "ts")}


def wait_routes(svc, count, conn=1, timeout=WAIT):
    svc.wait_event(lambda e: len(route_messages(svc, conn)) >= count, timeout)
    return [strip_ts(m) for m in route_messages(svc, conn)]


def run_client(client, svc, port, pins, env=None, **assign):
    svc.plans([relay_assignment.sys_step(), relay_assignment.assignment_step(port, pins, **assign)])
    c = client(saved=SAVED, env_extra=env or {})
    c.start()
    c.wait_line('ID: "client-1"')
    return c


WSS_ATTEMPT = {"event": "route-attempt", "attempted_route": "wss-legacy", "connection_attempt_id": None}
WSS_UP = {"event": "route-established", "attempted_route": "wss-legacy",
          "connection_attempt_id": "attempt-1"}
RELAY_ATTEMPT = {"event": "route-attempt", "attempted_route": "relay-udp-quic",
                 "connection_attempt_id": "attempt-1"}
RELAY_UP = {"event": "route-established", "attempted_route": "relay-udp-quic",
            "connection_attempt_id": "attempt-1"}


def fallback(reason=None):
    m = {"event": "route-change", "attempted_route": "relay-udp-quic",
         "connection_attempt_id": "attempt-1", "from_route": "relay-udp-quic",
         "to_route": "wss-legacy", "failed_route": "relay-udp-quic"}
    if reason:
        m["route_fallback_reason"] = reason
    return m


def test_pinned_relay_is_joined_and_kept_with_its_hello_reported(client, svc, certs, relays):
    relay = relays(certs["leaf"])
    c = run_client(client, svc, relay.port, [certs["leaf"]["pin"].upper()])
    join = relay.wait_event("join")
    assert join["token_match"] is True and join["attempt_id"] == "attempt-1", join
    assert join["role"] == 1 and join["version"] == 1
    assert join["bytes"] == 6 + len(TOKEN) + len("attempt-1")
    ack = relay.wait_event("hello_ack", lambda e: "caps" in e)
    assert ack["hex"] == "0003020100" and ack["caps"] == 0  # no video without the switch
    routes = wait_routes(svc, 4)
    assert sorted(map(str, routes)) == sorted(map(str, [WSS_ATTEMPT, WSS_UP, RELAY_ATTEMPT, RELAY_UP]))
    assert routes.index(RELAY_ATTEMPT) < routes.index(RELAY_UP)
    c.wait_line("Relay join established (attempt_id=attempt-1)")
    hs = relay.wait_event("handshake")
    assert hs["alpn"] == "sorvel-relay/1" and hs["sni"] == ""  # an IP literal is sent no name
    log = "\n".join(c.lines())
    assert ("relay_assignment: 受領 version=v1 relay=relay-test-1 kind=shared"
            "（保存のみ・SPKI pin 検証は未実装）") in log
    assert TOKEN not in log
    # A second assignment on the same connection is stored and logged, and dials nothing.
    svc.send(relay_assignment.assignment_step(relay.port, [certs["leaf"]["pin"]],
                                              relay_id="relay-test-2"), conn=1)
    c.wait_line(lambda l: "relay=relay-test-2" in l)
    c.signal()
    assert c.wait() == 0
    assert len(relay.all("handshake")) == 1
    assert not relay.all("closed") or relay.all("closed")[0]["by"] == "peer"
    assert [l for l in c.lines() if l.startswith("Relay session 終了")] == [
        "Relay session 終了 (attempt_id=attempt-1, hello_done=true): context canceled"]


@pytest.mark.parametrize("case", ["other key", "intermediate pin only", "wrong alpn", "no alpn"])
def test_unpinned_or_wrong_protocol_relay_falls_back_without_a_join(client, svc, certs, relays, case):
    served, pin, options = {
        "other key": (certs["other"], certs["leaf"]["pin"], ()),
        "intermediate pin only": (certs["chain"], certs["chain"]["intermediate_pin"], ()),
        "wrong alpn": (certs["leaf"], certs["leaf"]["pin"], ("--alpn", "h3")),
        "no alpn": (certs["leaf"], certs["leaf"]["pin"], ("--no-alpn",)),
    }[case]
    relay = relays(served, *options)
    c = run_client(client, svc, relay.port, [pin])
    routes = wait_routes(svc, 4)
    assert RELAY_ATTEMPT in routes and fallback() in routes, routes
    assert not relay.all("join")
    assert not [l for l in c.lines() if l.startswith("Relay join")]
    c.signal()
    assert c.wait() == 0


def test_pinned_chain_leaf_is_joined(client, svc, certs, relays):
    relay = relays(certs["chain"])
    c = run_client(client, svc, relay.port, [certs["chain"]["pin"]])
    relay.wait_event("join")
    c.wait_line("Relay join established (attempt_id=attempt-1)")
    c.signal()
    assert c.wait() == 0


@pytest.mark.parametrize("case,reason", [("refused", "relay-unreachable"),
                                         ("black hole", "handshake-timeout")])
def test_unreachable_relay_reason(client, svc, certs, relays, case, reason):
    relay = relays(None, "--closed-port" if case == "refused" else "--black-hole")
    c = run_client(client, svc, relay.port, [certs["leaf"]["pin"]])
    routes = wait_routes(svc, 4, timeout=WAIT)
    assert fallback(reason) in routes, routes
    c.signal()
    assert c.wait() == 0


def test_refused_join_closes_the_probe(client, svc, certs, relays):
    relay = relays(certs["leaf"], "--ack", "0100")
    c = run_client(client, svc, relay.port, [certs["leaf"]["pin"]])
    c.wait_line("Relay join rejected (attempt_id=attempt-1): relay join: ack not accepted")
    closed = relay.wait_event("closed")
    assert closed["by"] == "peer" and closed["app_error"] == 0, closed
    assert RELAY_UP not in wait_routes(svc, 3)
    c.signal()
    assert c.wait() == 0


def test_assignment_without_token_probes_only(client, svc, certs, relays):
    relay = relays(certs["leaf"])
    c = run_client(client, svc, relay.port, [certs["leaf"]["pin"]], token=None)
    assert relay.wait_event("closed")["by"] == "peer"
    assert not relay.all("join")
    assert RELAY_ATTEMPT in wait_routes(svc, 3)
    assert not [l for l in c.lines() if l.startswith("Relay join")]
    c.signal()
    assert c.wait() == 0


def test_malformed_assignment_starts_no_trial(client, svc, certs, relays):
    relay = relays(certs["leaf"])
    svc.plans([relay_assignment.sys_step(),
               {"send": {"type": "RelayAssignment", "connection_attempt_id": "attempt-1",
                         "relay_assignment": {"relay_id": "x"}}},
               relay_assignment.assignment_step(relay.port, [certs["leaf"]["pin"]],
                                                kind="dedicated")])
    c = client(saved=SAVED)
    c.start()
    c.wait_line("relay_assignment: 破棄 (missing relay_assignment_version)")
    c.wait_line('Route trial skipped (監査外): relay trial 準備: relay_kind "dedicated": '
                "第1段は shared 限定 (registry §2 v0.4.7)")
    assert sorted(map(str, [strip_ts(m) for m in route_messages(svc)])) == \
        sorted(map(str, [WSS_ATTEMPT, WSS_UP]))
    assert not relay.all("handshake")
    c.signal()
    assert c.wait() == 0


# What the relay does on its control streams, and how the session takes it.
SESSION_CASES = {
    "duplicate hello": (("--qctrl", "0100030101020003010102"), True,
                        "relaystream: duplicate hello on qctrl stream"),
    "lane 07 drained, then hello": (("--qctrl", "07aabbcc", "--qctrl-fin", "--qctrl", "010003010102"),
                                    True, None),
    "empty stream": (("--qctrl", "", "--qctrl-fin"), False, "EOF"),
}


@pytest.mark.parametrize("case", list(SESSION_CASES))
def test_relay_control_streams(client, svc, certs, relays, case):
    options, hello, end = SESSION_CASES[case]
    relay = relays(certs["leaf"], *options)
    c = run_client(client, svc, relay.port, [certs["leaf"]["pin"]])
    c.wait_line("Relay join established (attempt_id=attempt-1)")
    if end is not None:
        c.wait_line(f"Relay session 終了 (attempt_id=attempt-1, hello_done={str(hello).lower()}): {end}")
        assert relay.wait_event("closed")["by"] == "peer"
    else:
        # The hello came on the stream after the drained one: the drain ended without error.
        ack = relay.wait_event("hello_ack", lambda e: e.get("caps") == 0)
        opened = relay.all("qctrl_open")
        assert [o["hex"] for o in opened] == ["07aabbcc", "010003010102"], opened
        assert ack["stream"] == opened[1]["stream"]
        assert not relay.all("closed")
        assert not [l for l in c.lines() if l.startswith("Relay session 終了")]
    routes = wait_routes(svc, 3)
    assert (RELAY_UP in wait_routes(svc, 4)) if hello else (RELAY_UP not in routes)
    c.signal()
    assert c.wait() == 0


def test_second_assignment_during_the_trial_does_not_change_the_join(client, svc, certs, relays):
    # Relay A expects its own token; relay B's assignment (same attempt) arrives while A's
    # trial runs. The join to A carries A's token.
    relay = relays(certs["leaf"])
    svc.plans([relay_assignment.sys_step(),
               relay_assignment.assignment_step(relay.port, [certs["leaf"]["pin"]]),
               relay_assignment.assignment_step(relay.port + 1, [certs["other"]["pin"]],
                                                token="token-of-relay-b", relay_id="relay-b")])
    c = client(saved=SAVED)
    c.start()
    c.wait_line(lambda l: "relay=relay-b" in l)
    join = relay.wait_event("join")
    assert join["token_match"] is True and join["token_len"] == len(TOKEN), join
    c.wait_line("Relay join established (attempt_id=attempt-1)")
    c.signal()
    assert c.wait() == 0


def test_reconnect_cancels_the_session_and_a_malformed_assignment_dials_nothing(
        client, svc, certs, relays):
    relay = relays(certs["leaf"], "--caps", "2")
    svc.plans([relay_assignment.sys_step(),
               relay_assignment.assignment_step(relay.port, [certs["leaf"]["pin"]]),
               {"sleep": 1.5}, {"close": 1000}],
              [relay_assignment.sys_step(),
               {"send": {"type": "RelayAssignment", "connection_attempt_id": "attempt-2",
                         "relay_assignment": "not an object"}}])
    c = client(saved=SAVED, env_extra={"SORVEL_QVIDEO_SEND": "1"})
    c.start()
    c.wait_line("Relay join established (attempt_id=attempt-1)")
    c.wait_line('ID: "client-2"')
    c.wait_line(lambda l: l.startswith("relay_assignment: 破棄 (decode: "))
    time.sleep(1.0)
    lines = c.lines()
    assert "Relay session 終了 (attempt_id=attempt-1, hello_done=true): context canceled" in lines
    assert not [l for l in lines if l.startswith("qvideo 実データ経路の喪失")]
    assert relay.wait_event("closed")["by"] == "peer"
    assert len(relay.all("handshake")) == 1  # the new connection did not dial the old assignment
    assert LOST_OR_SWITCH.isdisjoint({str(strip_ts(m)) for m in route_messages(svc, 1)})
    assert [strip_ts(m)["attempted_route"] for m in route_messages(svc, 2)] == ["wss-legacy"] * 2
    c.signal()
    assert c.wait() == 0


LOST_OR_SWITCH = {str(fallback("route-lost")),
                  str({"event": "route-change", "attempted_route": "relay-udp-quic",
                       "connection_attempt_id": "attempt-1", "from_route": "wss-legacy",
                       "to_route": "relay-udp-quic"})}
