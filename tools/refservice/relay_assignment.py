#!/usr/bin/python3
"""The server's "RelayAssignment" message for a test relay (relay_peer.RelayPeer).

`assignment_step(port, pins, ...)` is a plan step for refservice.py ({"send": ...}): the
message names the relay on 127.0.0.1:port with the given SPKI pins (computed by
relay_peer.make_certs from the certificates themselves), a join token and the connection's
attempt id ("attempt-{n}" is the attempt id of refservice's default "Sys").
"""

TOKEN = "join-token-for-tests"


def assignment(port, pins, token=TOKEN, endpoint=None, kind="shared", relay_id="relay-test-1",
               version="v1"):
    body = {"relay_assignment_version": version, "relay_id": relay_id, "relay_kind": kind,
            "endpoint": endpoint if endpoint is not None else f"quic://127.0.0.1:{port}",
            "cert_fingerprints": list(pins), "region": "test"}
    if token is not None:
        body["join_token"] = token
    return body


def assignment_step(port, pins, attempt="attempt-{n}", **kw):
    return {"send": {"type": "RelayAssignment", "connection_attempt_id": attempt,
                     "relay_assignment": assignment(port, pins, **kw)}}


def sys_step(n_attempt="attempt-{n}"):
    return {"send": {"type": "Sys", "id": "client-{n}", "connection_attempt_id": n_attempt}}
