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
from test_window import SHARE_BUTTON, join, window, xvfb  # noqa: F401 (fixtures)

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
