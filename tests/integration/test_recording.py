"""Notarised recording through the real binary under Xvfb, against the reference notary and
its operator-side key-exchange peer (tools/refservice/notary.py, kx_operator.py): sharing
approved in the window records every sent frame; the operator's side opens each chunk with
its own KeyC to the very bytes the viewer received; the stop at exit finalizes and stores a
proof that verifies offline. A failed establishment leaves sharing untouched, and a kill
while the notary is slow leaves keys and a spool a later run does not reuse."""

import base64
import hashlib
import json
import pathlib
import signal
import stat
import sys

from conftest import WAIT
from test_screen_share import Painter, paint_scene, viewer_state, wait_for
from test_window import CODE_FIELD, SHARE_BUTTON, join, window, xvfb  # noqa: F401 (fixtures)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "refservice"))
import notary_formats as nf  # noqa: E402

ORG = "org-test"


def share(c, svc):
    c.click(SHARE_BUTTON)
    svc.wait_text(lambda j: "consent" in j and j["consent"]["state"] == "sharing")
    c.x("mousemove", "900", "700")


def recording_env(notary, tmp):
    env = notary.env(ORG)
    env["SORVEL_RECORDING_DIR"] = str(tmp / "rec")
    return env


def viewer_frames(svc):
    """sha256 of each frame the viewer received -> its header sequence number."""
    return {e["sha256"]: e["seq"] for e in svc.events() if e["kind"] == "binary" and "seq" in e}


def session_id_of(c):
    line = c.wait_line(lambda l: l.startswith("recording: established (session "))
    return line[len("recording: established (session "):-1]


def test_shared_frames_are_recorded_and_the_proof_verifies(window, svc, notary, xvfb, tmp_path):  # noqa: F811
    paint = Painter(xvfb.display)
    try:
        box = paint_scene(paint)
        c = window(env_extra=recording_env(notary, tmp_path)).start()
        join(c, svc)
        sid = session_id_of(c)
        share(c, svc)
        assert wait_for(lambda: viewer_state(svc)["frames"] >= 2), c.lines()
        paint.recolor(box, 0xF0E010)
        assert wait_for(lambda: len([e for e in notary.events("ingest")
                                     if e["result"] == "anchored"]) >= 3), c.lines()
        c.click((1000, 10))  # away from the page
        svc.send({"send": {"type": "Operation", "quit": True}})
        assert c.wait(WAIT) == 0
    finally:
        paint.close()
    lines = c.lines()
    opened = [i for i, l in enumerate(lines) if l.startswith(f"recording: session {sid} opened, "
                                                                 "client session pk ")]
    established = lines.index(f"recording: established (session {sid})")
    finalized = lines.index(f"recording: finalized (session {sid}, proof status client_final)")
    assert opened and opened[0] < established < finalized, lines
    assert lines[opened[0]].endswith(" — waiting for operator kx")
    assert not [l for l in lines if "（録画なしで継続）" in l]

    # Every sealed chunk opens with the operator's KeyC, its envelope is canonical CBOR (the
    # decrypt route reports an "error" for anything else), and
    # header ‖ payload is a frame the viewer received, with the same header sequence.
    peer = notary.wait_peer(sid)
    assert peer["status"] == "done"
    chunks = notary.decrypt(sid, payload=True)
    assert chunks, "nothing recorded"
    received = viewer_frames(svc)
    for ch in chunks:
        assert "error" not in ch, ch
        env = ch["envelope"]
        hdr = bytes.fromhex(env["hdr"])
        payload = base64.b64decode(ch["payload_b64"])
        digest = hashlib.sha256(hdr + payload).hexdigest()
        assert digest in received, (ch["seq"], env)
        assert received[digest] == int.from_bytes(hdr[4:6], "big")
    sess = notary.session(sid)
    assert len(sess["party_c"]["anchors"]) == len(chunks)

    # The key record and the proof: 0600, the proof in record order, verifying offline.
    data = pathlib.Path(c.env["SORVEL_RECORDING_DIR"])
    key_rec = data / "keys" / f"{sid}.json"
    proof_path = data / "proofs" / f"{sid}.json"
    for p in (key_rec, proof_path):
        assert stat.S_IMODE(p.stat().st_mode) == 0o600, p
    assert base64.b64decode(json.loads(key_rec.read_text())["key_c"]).hex() == peer["key_c"]
    proof = json.loads(proof_path.read_text())
    keys = list(proof)
    assert keys[:5] == ["version", "session_id", "org_id", "operator_pk", "client_pk"]
    assert keys[-4:] == ["status", "n_pubkey", "n_key_id", "n_sig"]
    assert proof["n_pubkey"] == notary.notary_pk
    assert nf.ed25519_verify(bytes.fromhex(notary.notary_pk), bytes.fromhex(proof["n_sig"]),
                             nf.proof_signing_bytes(proof))
    leaves = [bytes.fromhex(x) for x in sess["party_c"]["leaves"]]
    root = nf.merkle_root(leaves).hex()
    assert proof["merkle_root_c"] == root
    client_pk = bytes.fromhex(proof["client_pk"])
    assert client_pk.hex() == sess["client_pk"]
    assert nf.ed25519_verify(client_pk, bytes.fromhex(proof["cosign_c"]),
                             nf.final_signing_bytes(sid, "C", root, proof["last_anchor_sig_c"]))


def test_failed_establishment_leaves_sharing_alone(window, svc, notary, tmp_path):  # noqa: F811
    notary.kx_config(mode="bad_sig_o")
    c = window(env_extra=recording_env(notary, tmp_path)).start()
    join(c, svc)
    line = c.wait_line(lambda l: l.endswith("（録画なしで継続）"))
    assert line == "recording: 鍵確立: kx: handshake verification failed（録画なしで継続）"
    share(c, svc)
    assert wait_for(lambda: viewer_state(svc)["frames"] >= 2), c.lines()
    assert notary.events("ingest") == []
    svc.send({"send": {"type": "Operation", "quit": True}})
    assert c.wait(WAIT) == 0
    assert notary.events("finalize") == []


def test_partial_switches_record_nothing(window, svc, notary):  # noqa: F811
    c = window(env_extra={"SORVEL_NOTARY_URL": notary.url}).start()
    c.wait_line("recording: SORVEL_NOTARY_URL, SORVEL_NOTARY_ORG, SORVEL_NOTARY_OPERATOR_PK は 3 "
                "つ同時に設定する（録画の有効化条件）")
    join(c, svc)
    share(c, svc)
    assert wait_for(lambda: viewer_state(svc)["frames"] >= 2), c.lines()
    svc.send({"send": {"type": "Operation", "quit": True}})
    assert c.wait(WAIT) == 0
    assert notary.events() == []
    assert not [l for l in c.lines() if l.startswith("recording: ") and "3 つ同時" not in l]


def test_kill_while_the_notary_is_slow_leaves_keys_and_spool(window, svc, notary, xvfb, tmp_path):  # noqa: F811
    c = window(env_extra=recording_env(notary, tmp_path)).start()
    join(c, svc)
    sid = session_id_of(c)
    notary.modes(ingest={"delay": 30})
    share(c, svc)
    data = pathlib.Path(c.env["SORVEL_RECORDING_DIR"])
    spool = data / "spool" / sid
    assert wait_for(lambda: len(list(spool.glob("chunk-*.ct"))) >= 3), c.lines()
    c.proc.send_signal(signal.SIGKILL)
    c.wait(WAIT)
    notary.modes(ingest=None)
    peer = notary.wait_peer(sid)
    key_rec = data / "keys" / f"{sid}.json"
    assert stat.S_IMODE(key_rec.stat().st_mode) == 0o600
    key_c = base64.b64decode(json.loads(key_rec.read_text())["key_c"])
    assert key_c.hex() == peer["key_c"]
    seqs = []
    for f in sorted(spool.glob("chunk-*.ct")):
        seq = int(f.name[6:-3])
        plain = nf.open_chunk(sid, "C", seq, f.read_bytes(), key_c)
        env, payload = nf.decode_chunk(plain)[:2]
        assert env["type"] in ("jpeg", "h264", "tilebatch_v1") and payload
        seqs.append(seq)
    assert int((spool / "seq.next").read_text()) > max(seqs)
    # The next start opens a new notary session and leaves the old spool as it was.
    before = sorted(p.name for p in spool.iterdir())
    svc.reset()
    c2 = window(env_extra=recording_env(notary, tmp_path)).start()
    join(c2, svc)
    sid2 = session_id_of(c2)
    assert sid2 != sid
    assert sorted(p.name for p in spool.iterdir()) == before
    svc.send({"send": {"type": "Operation", "quit": True}})
    c2.wait(WAIT)


def enter_new_code(c, svc, code, conn):
    """Back at code entry, replaces the field's text with `code` through the keyboard and
    presses Enter; returns once connection `conn` has joined with it and been greeted. Under
    load a typed key can be lost (the page then refuses the short code and dials nothing):
    only then is the code typed again."""
    c.wait_painted()
    dialed = lambda: len([l for l in c.lines() if l == "Connected to WebSocket server."])
    before = dialed()
    for attempt in range(3):
        c.click(CODE_FIELD)
        c.key("ctrl+a")
        c.type_text(code)
        c.key("Return")
        if wait_for(lambda: dialed() > before, timeout=10.0):
            break
        if attempt == 2 or c.proc.poll() is not None:
            c.screenshot("new-code-failed")
            raise AssertionError("the new code did not connect:\n" + "\n".join(c.lines()))
    msg = svc.wait_event(lambda e: e["kind"] == "text" and e["conn"] == conn and
                         (e.get("json") or {}).get("type") == "Client")
    assert msg["json"]["code"] == code, msg
    c.wait_line(f'ID: "client-{conn}"')
    svc.wait_event(lambda e: e["kind"] == "text" and e["conn"] == conn and
                   "consent" in (e.get("json") or {}))


def test_a_new_code_finalizes_the_first_recording_before_the_second(window, svc, notary, xvfb,  # noqa: F811
                                                                    tmp_path):
    paint = Painter(xvfb.display)
    try:
        box = paint_scene(paint)
        c = window(env_extra=recording_env(notary, tmp_path)).start()
        join(c, svc)
        sid1 = session_id_of(c)
        share(c, svc)
        assert wait_for(lambda: len([e for e in notary.events("ingest")
                                     if e["session_id"] == sid1 and e["result"] == "anchored"]) >= 2), \
            c.lines()
        # The operator's side ends the session: the page goes back to code entry, the first
        # recording stays open until a new code arrives.
        svc.send({"close": 1000}, conn=1)
        svc.wait_event(lambda e: e["kind"] == "closed" and e["conn"] == 1)
        c.wait_line(lambda l: l.startswith("WebSocket read error: "))
        enter_new_code(c, svc, "654321", conn=2)
        line = c.wait_line(lambda l: l.startswith("recording: established (session ") and sid1 not in l)
        sid2 = line[len("recording: established (session "):-1]
        c.click(SHARE_BUTTON)
        svc.wait_event(lambda e: e["kind"] == "text" and e["conn"] == 2 and
                       ((e.get("json") or {}).get("consent") or {}).get("state") == "sharing")
        c.x("mousemove", "900", "700")
        paint.recolor(box, 0x20C040)
        assert wait_for(lambda: len([e for e in notary.events("ingest")
                                     if e["session_id"] == sid2 and e["result"] == "anchored"]) >= 2), \
            c.lines()
        c.click((1000, 10))
        svc.send({"send": {"type": "Operation", "quit": True}}, conn=2)
        assert c.wait(WAIT) == 0
    finally:
        paint.close()
    assert sid2 != sid1
    lines = c.lines()

    # The client's log: the first recording is finalized (its proof stored) before the
    # second notary session is even opened; the second is finalized at exit.
    fin1 = lines.index(f"recording: finalized (session {sid1}, proof status client_final)")
    opened2 = [i for i, l in enumerate(lines) if l.startswith(f"recording: session {sid2} opened, ")]
    est2 = lines.index(f"recording: established (session {sid2})")
    fin2 = lines.index(f"recording: finalized (session {sid2}, proof status client_final)")
    assert opened2 and fin1 < opened2[0] < est2 < fin2, lines
    assert not [l for l in lines if "（録画なしで継続）" in l or "finalize failed" in l or
                "skipping finalize" in l], lines

    # The notary's log in its own order: every chunk of the first session came in before its
    # finalize, which covered all of them, and only then was the second session opened.
    events = notary.events()
    fin_events = [e for e in events if e["kind"] == "finalize" and e["session_id"] == sid1]
    assert len(fin_events) == 1, fin_events
    fin_ev = fin_events[0]
    assert fin_ev["party"] == "C" and fin_ev["covered"] == fin_ev["leaves"] >= 2, fin_ev
    open2 = [e for e in events if e["kind"] == "open" and e["reply_session_id"] == sid2]
    assert len(open2) == 1 and fin_ev["i"] < open2[0]["i"], (fin_ev, open2)
    assert all(e["i"] < fin_ev["i"] for e in events if e["kind"] == "ingest" and e["session_id"] == sid1)

    # The first proof was on disk, 0600 and signed by the notary, before that open.
    data = pathlib.Path(c.env["SORVEL_RECORDING_DIR"])
    proof1 = data / "proofs" / f"{sid1}.json"
    assert stat.S_IMODE(proof1.stat().st_mode) == 0o600
    assert proof1.stat().st_mtime <= open2[0]["t"], (proof1.stat().st_mtime, open2[0]["t"])
    proof = json.loads(proof1.read_text())
    assert proof["session_id"] == sid1 and proof["status"] == "client_final"
    assert nf.ed25519_verify(bytes.fromhex(notary.notary_pk), bytes.fromhex(proof["n_sig"]),
                             nf.proof_signing_bytes(proof))
    sess1 = notary.session(sid1)
    assert proof["merkle_root_c"] == nf.merkle_root(
        [bytes.fromhex(x) for x in sess1["party_c"]["leaves"]]).hex()

    # The second recording holds frames of the second connection, opened with its own KeyC.
    assert notary.wait_peer(sid2)["status"] == "done"
    chunks = notary.decrypt(sid2, payload=True)
    assert len(chunks) >= 2
    second = {e["sha256"] for e in svc.events()
              if e["kind"] == "binary" and e["conn"] == 2 and "seq" in e}
    for ch in chunks:
        assert "error" not in ch, ch
        hdr = bytes.fromhex(ch["envelope"]["hdr"])
        assert hashlib.sha256(hdr + base64.b64decode(ch["payload_b64"])).hexdigest() in second, ch["seq"]
    proof2 = data / "proofs" / f"{sid2}.json"
    assert stat.S_IMODE(proof2.stat().st_mode) == 0o600
    assert json.loads(proof2.read_text())["session_id"] == sid2
