"""Self-checks of the reference notary and operator peer (tools/refservice/notary*.py,
kx_operator.py): the byte vectors of the formats, Merkle roots computed two ways, and full
rounds against the running service over TLS with a Python client side playing "C".
"""

import base64
import hashlib
import json
import os
import re
import sys
import threading
import time

import cbor2
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "refservice"))
import kx_operator  # noqa: E402
import notary_formats as nf  # noqa: E402

ORG = "org-test"
H = lambda b: hashlib.sha256(b).digest()  # noqa: E731


def raw_pk(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


# ---- formats -------------------------------------------------------------------------------------

def test_layout_byte_vectors():
    sid24 = "abcdefghijklmnopqrstuvwx"
    final = nf.final_signing_bytes("s1", "C", "11" * 32, "")
    ingest = nf.ingest_req_signing_bytes("s1", "C", 256, b"\x22" * 32, b"\x01" * 32, b"\x02" * 32)
    leaf_layout = nf.cbor_encode([nf.TAG_LEAF, "s1", "C", 24, b"ct"])
    proof = nf.proof_signing_bytes({"version": "0.4", "session_id": "s1"})
    tr = nf.Transcript("s1", 1, b"\x01" * 32, b"\x02" * 32, b"\x03" * 32, b"\x04" * 32).bytes()
    cases = [
        # (what, bytes, expected prefix, expected suffix)
        ("aad s1/C/5", nf.seal_aad("s1", "C", 5), "855273642d6e6f746172792f6d656469612f763162733161430105", ""),
        ("nonce 5", nf.seal_nonce(5), "00" * 11 + "05", ""),
        ("final head", final, "8553" + b"sd-notary/0.4/final".hex() + "62733161435820" + "11" * 32, "40"),
        ("ingest head", ingest, "875818" + b"sd-notary/0.4/ingest-req".hex() + "627331" + "5820" + "01" * 32,
         "5820" + "02" * 32 + "6143" + "190100" + "5820" + "22" * 32),
        ("leaf head", leaf_layout, "8552" + b"sd-notary/0.4/leaf".hex() + "6273316143" + "1818", "426374"),
        ("proof head", proof, "9253" + b"sd-notary/0.4/proof".hex() + "63302e34627331" + "60", "6060"),
        ("transcript", tr, "874f" + b"sd-notary/kx/v1".hex() + "62733101" + "5820" + "01" * 32, "5820" + "04" * 32),
        ("transcript sig", nf.transcript_signing_bytes(b"\x05" * 32, "O"),
         "8353" + b"sd-notary/kx/v1/sig".hex() + "5820" + "05" * 32 + "614f", ""),
        ("sid of 24", nf.final_signing_bytes(sid24, "C", "00" * 32, "")[21:23], "7818", ""),
    ]
    for what, data, prefix, suffix in cases:
        assert data.hex().startswith(prefix), what
        assert data.hex().endswith(suffix), what
    assert len(nf.seal_aad("s1", "C", 5)) == 27 and len(nf.seal_nonce(5)) == 12
    # The proof layout has 18 elements; absent optional fields are empty strings, not null.
    assert len(cbor2.loads(proof)) == 18 and b"\xf6" not in proof
    # The encoder agrees with cbor2's canonical mode on every layout built above.
    for what, data, _, _ in cases:
        if what in ("nonce 5", "sid of 24"):
            continue
        assert cbor2.dumps(cbor2.loads(data), canonical=True) == data


@pytest.mark.parametrize("seq,head", [(1, "01"), (23, "17"), (24, "1818"), (256, "190100"),
                                      (65536, "1a00010000"), (2**32, "1b0000000100000000")])
def test_sequence_numbers_in_shortest_form(seq, head):
    aad = nf.seal_aad("s1", "C", seq)
    assert aad.hex().endswith("01" + head)
    assert nf.cbor_decode_canonical(aad)[4] == seq


def _merkle_levels(leaves):
    """RFC 6962 tree hash computed bottom-up: pair neighbours, carry an odd last node up."""
    level = [H(b"\x00" + x) for x in leaves]
    while len(level) > 1:
        nxt = [H(b"\x01" + level[i] + level[i + 1]) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    return level[0]


@pytest.mark.parametrize("n", [1, 3, 4, 5, 8])
def test_merkle_root_two_ways(n):
    leaves = [H(bytes([i])) for i in range(n)]
    root = nf.merkle_root(leaves)
    assert len(root) == 32 and root == _merkle_levels(leaves)
    if n == 1:
        assert root == H(b"\x00" + leaves[0])
    if n == 3:
        a, b, c = (H(b"\x00" + x) for x in leaves)
        assert root == H(b"\x01" + H(b"\x01" + a + b) + c)
    if n == 5:  # split at 4, not at 2
        assert root == H(b"\x01" + nf.merkle_root(leaves[:4]) + H(b"\x00" + leaves[4]))


def test_canonical_decoding_refuses_what_cbor2_accepts():
    bad = [
        ("non-shortest uint", "1801"),
        ("non-shortest length", "5801ff"),
        ("indefinite bytes", "5f41614162ff"),
        ("indefinite array", "9f01ff"),
        ("unsorted map keys", "a2646d6f646501617601"),
        ("duplicate map key", "a2617601617602"),
        ("float", "f93c00"),
        ("trailing byte", "0101"),
    ]
    for what, hexdata in bad:
        data = bytes.fromhex(hexdata)
        cbor2.loads(data)  # cbor2 itself takes every one of these
        with pytest.raises(nf.FormatError):
            nf.cbor_decode_canonical(data)
    assert nf.cbor_decode_canonical(bytes.fromhex("a2617601646d6f646501")) == {"v": 1, "mode": 1}


def _hdr(codec):
    return b"NTRS\x00\x01" + bytes([codec, 1])


def test_envelope_rules_and_key_order():
    env = {"v": 1, "type": "jpeg", "width": 640, "height": 360, "pts_ms": 40, "hdr": _hdr(0)}
    plain = nf.encode_chunk(env, b"PAYLOAD")
    decoded, payload = nf.decode_chunk(plain)
    assert payload == b"PAYLOAD" and decoded == env
    assert list(cbor2.loads(plain)) == ["v", "hdr", "type", "width", "height", "pts_ms"]
    neg = nf.encode_chunk({**env, "offset_x": -1920, "monitor": 1}, b"")
    assert nf.decode_chunk(neg)[0]["offset_x"] == -1920 and b"\x68offset_x\x39\x07\x7f" in neg
    cases = [
        ({**env, "hdr": _hdr(1)}, "envelope type and wire codec byte disagree"),
        ({**env, "hdr": _hdr(0)[:7]}, "frame envelope requires the 8-byte wire header"),
        ({**env, "hdr": b"XTRS" + _hdr(0)[4:]}, "frame envelope wire header has wrong magic"),
        ({**env, "type": "tilebatch", "hdr": _hdr(2)}, "unknown envelope type"),
        ({**env, "type": "x" * 17}, "envelope type too long (17 bytes)"),
        ({**env, "width": 0}, "frame envelope requires a non-zero send resolution"),
        ({**env, "v": 2}, "unsupported envelope version 2"),
    ]
    for bad, text in cases:
        with pytest.raises(nf.FormatError, match=r"^" + __import__("re").escape(text)):
            nf.encode_chunk(bad, b"")
    nf.encode_chunk({**env, "type": "h264", "hdr": _hdr(1)}, b"")
    nf.encode_chunk({**env, "type": "tilebatch_v1", "hdr": _hdr(2)}, b"")
    # A decoder refuses an envelope that spells out a zero optional field.
    spelled = nf.cbor_encode({**env, "monitor": 0}) + b"P"
    with pytest.raises(nf.FormatError, match="should be omitted"):
        nf.decode_chunk(spelled)


def test_key_derivation_and_sealing():
    th = H(b"transcript")
    shared = H(b"shared")
    keys = nf.derive_keys(shared, th)
    for info, got in ((b"sd-notary/media/v1 key O", keys.key_o), (b"sd-notary/media/v1 key C", keys.key_c),
                      (b"sd-notary/media/v1 confirm O", keys.confirm_o),
                      (b"sd-notary/media/v1 confirm C", keys.confirm_c)):
        assert got == HKDF(algorithm=hashes.SHA256(), length=32, salt=th, info=info).derive(shared)
    assert len(set(keys)) == 4
    with pytest.raises(nf.FormatError, match="all-zero"):
        nf.derive_keys(bytes(32), th)
    s1 = nf.seal_chunk("s1", "C", 1, b"plain", keys.key_c)
    s2 = nf.seal_chunk("s1", "C", 2, b"plain", keys.key_c)
    assert s1 != s2 and len(s1) == len(b"plain") + 16
    assert nf.open_chunk("s1", "C", 1, s1, keys.key_c) == b"plain"
    for sid, party, seq in (("s2", "C", 1), ("s1", "O", 1), ("s1", "C", 2)):
        with pytest.raises(nf.FormatError):
            nf.open_chunk(sid, party, seq, s1, keys.key_c)
    assert not nf.verify_transcript_sig(b"\x00" * 32, "X", b"\x00" * 64, th)


# ---- a Python client side against the running service -------------------------------------------

class ClientC:
    """Plays party "C" over HTTPS: open, the client half of the exchange, ingest, finalize."""

    def __init__(self, notary, operator_pk=None, prefix="", org=ORG):
        self.n = notary
        self.prefix = prefix
        self.org = org
        self.sign = Ed25519PrivateKey.generate()
        self.pk = raw_pk(self.sign)
        self.operator_pk = bytes.fromhex(operator_pk or notary.operator_pk)
        self.eph = X25519PrivateKey.generate()
        self.last_anchor = ""
        self.leaves = []

    def post(self, path, body, raw=None):
        status, headers, data = self.n.call("POST", self.prefix + "/diag/api/notary" + path, body,
                                            headers={"X-Diag-Org": self.org}, raw=raw)
        return status, headers, data

    def open(self):
        status, _, data = self.post("/session", {"client_pk": self.pk.hex(), "operator_pk": self.operator_pk.hex()})
        self.opened = json.loads(data)
        self.sid = self.opened["session_id"]
        return status, self.opened

    def mailbox_post(self, obj):
        msg = json.dumps(obj, separators=(",", ":")).encode()
        status, _, data = self.post("/kx", {"from": "C", "message": base64.b64encode(msg).decode(),
                                            "session_id": self.sid})
        return status, json.loads(data)

    def fetch(self, after=0):
        status, _, data = self.n.call("GET", self.prefix + "/diag/api/notary/kx", headers={"X-Diag-Org": self.org},
                                      query={"after": after, "party": "C", "session_id": self.sid})
        return status, (json.loads(data)["messages"] if status == 200 else None)

    def wait_message(self, after=0, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            status, msgs = self.fetch(after)
            assert status == 200
            if msgs:
                m = msgs[0]
                return m["seq"], json.loads(base64.b64decode(m["message"]))
            time.sleep(0.05)
        return None, None

    def kx(self, tamper=None, kx3_timeout=10):
        """Runs the client half; returns (keys, error text or None)."""
        s1, m1 = self.wait_message()
        if m1 is None:
            return None, "no kx1"
        if m1.get("t") != "kx1":
            return None, f"first message is {m1.get('t')}"
        eph_o = base64.b64decode(m1["eph_o"])
        eph_c = raw_pk(self.eph)
        try:
            th = nf.Transcript(self.sid, 1, self.operator_pk, self.pk, eph_o, eph_c).hash()
            keys = nf.derive_keys(self.eph.exchange(X25519PublicKey.from_public_bytes(eph_o)), th)
        except (ValueError, nf.FormatError) as e:
            return None, f"kx1 refused: {e}"
        sig_c = nf.sign_transcript(self.sign, "C", th)
        confirm_c = keys.confirm_c
        if tamper == "sig_c":
            sig_c = bytes([sig_c[0] ^ 1]) + sig_c[1:]
        elif tamper == "confirm_c":
            confirm_c = confirm_c[:31] + bytes([confirm_c[31] ^ 1])
        b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
        assert self.mailbox_post({"v": 1, "t": "kx2", "eph_c": b64(eph_c), "sig_c": b64(sig_c),
                                  "confirm_c": b64(confirm_c)})[0] == 200
        _, m3 = self.wait_message(after=s1, timeout=0.3 if tamper else kx3_timeout)
        if m3 is None:
            return keys, "no kx3"
        if m3.get("t") != "kx3":
            return None, f"expected kx3, got {m3.get('t')}"
        sig_o, confirm_o = base64.b64decode(m3["sig_o"]), base64.b64decode(m3["confirm_o"])
        if not nf.verify_transcript_sig(self.operator_pk, "O", sig_o, th):
            return keys, "sig_o does not verify"
        if confirm_o != keys.confirm_o:
            same = sum(a == b for a, b in zip(confirm_o, keys.confirm_o))
            return keys, f"confirm_o matches in {same} of 32 bytes"
        self.keys = keys
        return keys, None

    def ingest(self, seq, plaintext=None, sealed=None, acknowledge=True):
        if sealed is None:
            sealed = nf.seal_chunk(self.sid, "C", seq, plaintext, self.keys.key_c)
        leaf = nf.leaf_hash(self.sid, "C", seq, sealed)
        sig = self.sign.sign(nf.ingest_req_signing_bytes(self.sid, "C", seq, leaf, self.operator_pk, self.pk)).hex()
        body = {"ciphertext": base64.b64encode(sealed).decode(), "party": "C", "seq_high": seq,
                "session_id": self.sid, "sig": sig}
        status, headers, data = self.post("/ingest", body)
        if status == 200 and acknowledge:
            try:
                anchor = json.loads(data)
                self.last_anchor = anchor["sig"]
                self.leaves.append(leaf)
            except (ValueError, KeyError):
                pass
        return status, headers, data

    def finalize(self, root_hex=None):
        root_hex = root_hex or nf.merkle_root(self.leaves).hex()
        sig = self.sign.sign(nf.final_signing_bytes(self.sid, "C", root_hex, self.last_anchor))
        body = {"last_anchor_sig": self.last_anchor, "merkle_root": root_hex, "party": "C",
                "session_id": self.sid, "sig": sig.hex()}
        status, _, data = self.post("/finalize", body)
        return status, (json.loads(data) if status == 200 else data), sig.hex()


def check_proof(proof, sid, notary_pk, cosign):
    """The client's three checks of a proof, as (session id, notary signature, co-signature)."""
    try:
        signed = nf.proof_signing_bytes(proof)
        n_sig_ok = nf.ed25519_verify(bytes.fromhex(notary_pk), bytes.fromhex(proof["n_sig"]), signed)
    except (nf.FormatError, ValueError):
        n_sig_ok = False
    return proof["session_id"] == sid, n_sig_ok, proof.get("cosign_c") == cosign


def frame_chunk(i):
    env = {"v": 1, "type": "jpeg", "width": 320, "height": 200, "pts_ms": 33 * i, "hdr": _hdr(0),
           "quality": 1 if i % 2 else 0}
    return nf.encode_chunk(env, b"\xff\xd8frame%d" % i)


def test_full_round_over_tls(notary):
    c = ClientC(notary)
    status, opened = c.open()
    assert status == 201 and opened["n_pubkey"] == notary.notary_pk
    assert re.fullmatch(r"[A-Za-z0-9_-]{1,80}", c.sid)
    keys, err = c.kx()
    assert err is None
    peer = notary.wait_peer(c.sid)
    assert peer["status"] == "done", peer
    assert [peer[k] for k in nf.Keys._fields] == [k.hex() for k in keys]
    assert peer["kx2_keys"] == ["v", "t", "eph_c", "sig_c", "confirm_c"]

    for seq in (1, 2, 3, 10):
        assert c.ingest(seq, frame_chunk(seq))[0] == 200
    first = nf.seal_chunk(c.sid, "C", 2, frame_chunk(2), keys.key_c)
    # A retransmission of an anchored chunk gets the same anchor and adds no leaf.
    status, _, data = c.ingest(2, sealed=first, acknowledge=False)
    assert status == 200 and json.loads(data)["seq_high"] == 2
    # The same number with another ciphertext is a nonce reuse; a lower number out of order.
    assert c.ingest(3, frame_chunk(99))[0] == 409
    assert c.ingest(7, frame_chunk(7))[0] == 200
    assert [e["seq"] for e in notary.events("nonce_reuse")] == [3]
    assert [(e["seq"], e["highest"]) for e in notary.events("out_of_order")] == [(7, 10)]

    anchors = notary.session(c.sid)["party_c"]["anchors"]
    assert [a["seq_high"] for a in anchors] == [1, 2, 3, 10, 7]
    for prev, a in zip([None] + anchors, anchors):
        assert a.get("prev_sig") == (prev["sig"] if prev else None)
        assert nf.ed25519_verify(bytes.fromhex(notary.notary_pk), bytes.fromhex(a["sig"]), nf.anchor_signing_bytes(a))

    # The operator side opens every chunk with its KeyC and re-encodes the envelope canonically.
    chunks = notary.decrypt(c.sid, payload=True)
    assert [ch["seq"] for ch in chunks] == [1, 2, 3, 10, 7]
    for ch in chunks:
        plain = frame_chunk(ch["seq"])
        env, payload = nf.decode_chunk(plain)
        assert bytes.fromhex(ch["envelope_cbor"]) + base64.b64decode(ch["payload_b64"]) == plain
        assert ch["envelope"]["pts_ms"] == env["pts_ms"]

    # A root that does not match the anchored chunks is refused; the right one gives a proof.
    assert c.finalize(nf.merkle_root(c.leaves[:-1]).hex())[0] == 409
    status, proof, cosign = c.finalize()
    assert status == 200
    assert check_proof(proof, c.sid, notary.notary_pk, cosign) == (True, True, True)
    assert proof["merkle_root_c"] == proof["witnessed_root_c"] == nf.merkle_root(c.leaves).hex()
    assert proof["last_anchor_sig_c"] == anchors[-1]["sig"] and proof["org_id"] == ORG
    assert [e["covered"] for e in notary.events("finalize")] == [5]


def test_requests_are_checked(notary):
    c = ClientC(notary)
    c.open()
    assert c.kx()[1] is None
    plain = frame_chunk(1)
    sealed = nf.seal_chunk(c.sid, "C", 1, plain, c.keys.key_c)
    leaf = nf.leaf_hash(c.sid, "C", 1, sealed)
    good = {"ciphertext": base64.b64encode(sealed).decode(), "party": "C", "seq_high": 1,
            "session_id": c.sid,
            "sig": c.sign.sign(nf.ingest_req_signing_bytes(c.sid, "C", 1, leaf, c.operator_pk, c.pk)).hex()}
    other = Ed25519PrivateKey.generate()
    unpadded = base64.b64encode(sealed + b"x" * (len(sealed) % 3 == 0)).decode().rstrip("=")
    cases = [
        ("wrong signer", {**good, "sig": other.sign(nf.ingest_req_signing_bytes(
            c.sid, "C", 1, leaf, c.operator_pk, c.pk)).hex()}, 401),
        ("signed for another seq", {**good, "seq_high": 2}, 401),
        ("upper-case sig", {**good, "sig": good["sig"].upper()}, 400),
        ("unpadded base64", {**good, "ciphertext": unpadded}, 400),
        ("url-safe base64", {**good, "ciphertext": base64.urlsafe_b64encode(b"\xfb\xff" * 20).decode()}, 400),
        ("seq 0", {**good, "seq_high": 0}, 400),
        ("extra key", {**good, "extra": 1}, 400),
        ("unknown session", {**good, "session_id": "ns-unknown"}, 404),
    ]
    for what, body, status in cases:
        assert c.post("/ingest", body)[0] == status, what
    assert c.n.call("POST", "/diag/api/notary/ingest", good)[0] == 400  # no X-Diag-Org
    assert c.post("/ingest", good)[0] == 200
    assert not notary.events("nonce_reuse")


@pytest.mark.parametrize("route,mode,check", [
    ("open", {"mode": "status_200"}, lambda st, h, b: st == 200),
    ("open", {"mode": "bad_pubkey"}, lambda st, h, b: st == 201 and len(json.loads(b)["n_pubkey"]) == 62),
    ("open", {"mode": "interval_0"}, lambda st, h, b: json.loads(b)["anchor_interval_seconds"] == 0),
    ("open", {"mode": "unsafe_sid"}, lambda st, h, b: json.loads(b)["session_id"] == "../evil.json"),
    ("ingest", {"mode": "429", "retry_after": "7"}, lambda st, h, b: st == 429 and h.get("Retry-After") == "7"),
    ("ingest", {"mode": "429", "retry_after": "Wed, 21 Oct 2026 07:28:00 GMT"},
     lambda st, h, b: st == 429 and h.get("Retry-After").startswith("Wed")),
    ("ingest", {"mode": "404"}, lambda st, h, b: st == 404 and len(b) == 10240),
    ("ingest", {"mode": "malformed_200"}, lambda st, h, b: st == 200 and b == b'{"session_id": '),
    ("ingest", {"mode": "500", "count": 2}, lambda st, h, b: st == 500),
])
def test_failure_modes(notary, route, mode, check):
    notary.kx_config(auto=False)
    c = ClientC(notary)
    if route == "open":
        notary.modes(open={**mode, "count": 1})
        status, _, data = c.post("/session", {"client_pk": c.pk.hex(), "operator_pk": c.operator_pk.hex()})
        assert check(status, None, data)
        assert c.open()[0] == 201  # counted down: the next open is answered normally
        return
    c.open()
    c.keys = nf.Keys(*(os.urandom(32) for _ in range(4)))
    notary.modes(**{route: mode})
    st, h, b = c.ingest(1, frame_chunk(1))
    assert check(st, h, b)
    n = mode.get("count")
    if n:
        assert [c.ingest(1, frame_chunk(1))[0] for _ in range(n)] == [500] * (n - 1) + [200]
        assert [e["result"] for e in notary.events("ingest")] == ["injected_500"] * n + ["anchored"]


@pytest.mark.parametrize("mode,expect", [
    ("wrong_sid", (False, True, True)),
    ("bad_nsig", (True, False, True)),
    ("upper_cosign", (True, True, False)),
    ("only_cosign_o", (True, True, False)),
    ("bad_root", (True, True, True)),
    ("nonhex_root", (True, False, True)),
])
def test_finalize_modes(notary, mode, expect):
    notary.kx_config(auto=False)
    c = ClientC(notary)
    c.open()
    c.keys = nf.Keys(*(os.urandom(32) for _ in range(4)))
    assert c.ingest(1, frame_chunk(1))[0] == 200
    notary.modes(finalize={"mode": mode, "count": 1})
    status, proof, cosign = c.finalize()
    assert status == 200 and check_proof(proof, c.sid, notary.notary_pk, cosign) == expect
    if mode == "upper_cosign":
        assert proof["cosign_c"] == cosign.upper()
    if mode == "only_cosign_o":
        assert "cosign_c" not in proof and proof["cosign_o"] == cosign
    if mode == "bad_root":
        assert proof["merkle_root_c"] != nf.merkle_root(c.leaves).hex()
    status, proof, cosign = c.finalize()
    assert status == 200 and check_proof(proof, c.sid, notary.notary_pk, cosign) == (True, True, True)


def test_mailbox_modes(notary):
    notary.kx_config(auto=False)
    c = ClientC(notary)
    c.open()
    notary.modes(kx={"mode": "500", "count": 2, "method": "GET"})
    assert [c.fetch()[0] for _ in range(3)] == [500, 500, 200]
    notary.modes(kx={"mode": "404"})
    assert c.fetch()[0] == 404 and c.mailbox_post({"v": 1})[0] == 404
    notary.modes(kx={"mode": "oversize", "count": 1})
    status, msgs = c.fetch()
    assert status == 200 and [len(base64.b64decode(m["message"])) for m in msgs] == [8193]
    notary.modes(kx={"mode": "malformed_200", "count": 1})
    assert c.n.call("GET", "/diag/api/notary/kx", headers={"X-Diag-Org": ORG},
                    query={"after": 0, "party": "C", "session_id": c.sid})[::2] == (200, b'{"messages": [')
    notary.modes(kx=None)
    assert c.fetch() == (200, [])


@pytest.mark.parametrize("mode,expect", [
    ("bad_sig_o", "sig_o does not verify"),
    ("confirm_off_by_one", "confirm_o matches in 31 of 32 bytes"),
    ("kx3_first", "first message is kx3"),
    ("short_eph_o", "kx1 refused: operator ephemeral key must be 32 bytes"),
    ("zero_eph_o", "kx1 refused"),
    ("silent", "no kx1"),
    ("no_kx3", "no kx3"),
])
def test_operator_peer_misbehaves(notary, mode, expect):
    notary.kx_config(mode=mode)
    c = ClientC(notary)
    c.open()
    if mode == "silent":
        assert notary.wait_peer(c.sid)["status"] == "silent"
        assert c.fetch() == (200, [])
        return
    if mode == "no_kx3":
        keys, err = c.kx(kx3_timeout=0.3)
        peer = notary.wait_peer(c.sid)
        assert (err, peer["status"], peer["key_c"]) == ("no kx3", "withheld", keys.key_c.hex())
        assert [json.loads(base64.b64decode(m["message"]))["t"] for m in c.fetch()[1]] == ["kx1"]
        return
    keys, err = c.kx()
    assert err is not None and err.startswith(expect)
    if mode in ("bad_sig_o", "confirm_off_by_one"):
        # The keys themselves still agree: only kx3 was spoiled.
        assert notary.peer(c.sid)["key_c"] == keys.key_c.hex()


@pytest.mark.parametrize("tamper,error", [("sig_c", "kx2 sig_c does not verify"),
                                          ("confirm_c", "kx2 confirm_c does not match")])
def test_operator_peer_refuses_bad_kx2(notary, tamper, error):
    c = ClientC(notary)
    c.open()
    _, err = c.kx(tamper=tamper)
    assert err == "no kx3"
    peer = notary.wait_peer(c.sid)
    assert (peer["status"], peer["error"]) == ("failed", error)


def test_operator_peer_from_pytest(notary):
    """The peer runs in the test's own thread with a key the notary does not know."""
    op = Ed25519PrivateKey.generate()
    c = ClientC(notary, operator_pk=raw_pk(op).hex())
    c.open()
    assert notary.peer(c.sid) is None  # not the notary's operator: no peer of its own
    peer = kx_operator.OperatorPeer(c.sid, op, c.pk)
    t = threading.Thread(target=peer.run_sync, args=(notary.url, ORG, notary.ca))
    t.start()
    keys, err = c.kx()
    t.join(30)
    assert err is None and peer.status == "done" and peer.keys == keys
    sealed = nf.seal_chunk(c.sid, "C", 4, frame_chunk(4), keys.key_c)
    env, payload, canon = peer.decode_sealed(4, sealed)
    assert canon + payload == frame_chunk(4) and env["pts_ms"] == 132


def test_prefix_org_drop_and_interval_anchors(notary):
    notary.kx_config(auto=False)
    notary.params(anchor_mode="interval", anchor_interval_seconds=3600)
    c = ClientC(notary, prefix="/base/v1")
    assert c.open()[0] == 201
    assert notary.events("open")[0]["path"] == "/base/v1/diag/api/notary/session"
    # A session belongs to the organisation that opened it.
    other = ClientC(notary, org="other-org")
    other.sid = c.sid
    assert other.fetch()[0] == 404 and c.fetch()[0] == 200
    c.keys = nf.Keys(*(os.urandom(32) for _ in range(4)))
    notary.modes(ingest={"mode": "drop", "count": 1})
    with pytest.raises(OSError):
        c.ingest(1, frame_chunk(1))
    # Within the interval every chunk is answered with the interval's one anchor.
    replies = [json.loads(c.ingest(seq, frame_chunk(seq))[2]) for seq in (1, 2, 3)]
    assert [r["seq_high"] for r in replies] == [1, 1, 1] and len({r["sig"] for r in replies}) == 1
    status, proof, cosign = c.finalize()
    assert status == 200 and check_proof(proof, c.sid, notary.notary_pk, cosign) == (True, True, True)
    assert len(proof["anchors_c"]) == 1 and notary.events("finalize")[0]["covered"] == 3


def test_vectors_hold_together():
    """The printed vectors (for another implementation to compare with) check out with plain
    library calls."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    v = nf.vectors()
    i = v["inputs"]
    assert v["aad"] == cbor2.dumps([b"sd-notary/media/v1", i["session_id"], "C", 1, 7]).hex()
    plain = AESGCM(bytes.fromhex(v["key_c"])).decrypt(bytes.fromhex(v["nonce"]), bytes.fromhex(v["sealed"]),
                                                     bytes.fromhex(v["aad"]))
    assert plain.hex() == v["chunk_plaintext"] and plain.endswith(bytes.fromhex(i["payload"]))
    env = cbor2.loads(plain)
    assert env["offset_x"] == -2560 and "offset_y" not in env and list(env)[:3] == ["v", "hdr", "type"]
    th = H(bytes.fromhex(v["transcript"]))
    assert th.hex() == v["transcript_hash"]
    for role, key in (("C", "client_pk"), ("O", "operator_pk")):
        sig = bytes.fromhex(v["transcript_sig_" + role.lower()])
        assert nf.ed25519_verify(bytes.fromhex(v[key]), sig, cbor2.dumps([b"sd-notary/kx/v1/sig", th, role]))
    leaf = H(cbor2.dumps([b"sd-notary/0.4/leaf", i["session_id"], "C", 7, bytes.fromhex(v["sealed"])]))
    assert leaf.hex() == v["leaf_hash"]
    assert v["merkle_roots"]["0"] == "" and v["merkle_roots"]["8"] == _merkle_levels(
        [bytes.fromhex(x) for x in i["leaves"]]).hex()
    assert nf.ed25519_verify(bytes.fromhex(v["client_pk"]), bytes.fromhex(v["final_sig"]), bytes.fromhex(v["final"]))
    assert cbor2.loads(bytes.fromhex(v["final"]))[3].hex() == v["merkle_roots"]["8"]
