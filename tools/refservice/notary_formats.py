#!/usr/bin/python3
"""The notarised-recording formats in plain Python: the reference side's own copy.

Everything the notary service and the operator peer sign, hash, seal or check is built here
from first principles (a small deterministic CBOR encoder of our own, checked against cbor2's
decoder), so the reference peers verify the client instead of sharing its code.

Contents
  cbor_encode(value)              deterministic CBOR: shortest heads, definite lengths, map keys
                                  sorted by their encoded bytes; int, bytes, str, list, dict,
                                  None, bool (floats are refused: nothing here carries one)
  cbor_decode_canonical(data)     decodes exactly one item with cbor2 and re-encodes it; raises
                                  NotCanonical unless the bytes are identical and nothing trails
  cbor_decode_prefix(data)        (value, rest): one canonical item at the front, the remainder
  final_signing_bytes(sid, party, root_hex, last_sig_hex)
  proof_signing_bytes(proof)      proof: dict with the JSON keys of a session proof
  leaf_hash(sid, party, seq, sealed)
  ingest_req_signing_bytes(sid, party, seq, leaf, operator_pk, client_pk)
  merkle_root(leaves)             RFC 6962 tree hash over the leaf hashes (b"" for none)
  is_hex32(text)
  Transcript(...).bytes() / .hash(); transcript_signing_bytes(th, role)
  sign_transcript(priv, role, th), verify_transcript_sig(pk, role, sig, th)
  derive_keys(shared, th) -> Keys(key_o, key_c, confirm_o, confirm_c)
  seal_nonce(seq), seal_aad(sid, party, seq), seal_chunk(...), open_chunk(...)
  encode_envelope(env) / encode_chunk(env, payload) / decode_chunk(plaintext)
  validate_envelope(env)          raises FormatError with the first rule the envelope breaks

Ed25519 keys are cryptography objects or raw bytes: private keys as 32-byte seeds or 64-byte
seed-then-public-key strings; public keys 32 bytes.
"""

import hashlib
import hmac
import io
from collections import namedtuple

import cbor2
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

TAG_FINAL = b"sd-notary/0.4/final"
TAG_PROOF = b"sd-notary/0.4/proof"
TAG_LEAF = b"sd-notary/0.4/leaf"
TAG_INGEST_REQ = b"sd-notary/0.4/ingest-req"
# The reference notary's own anchor layout (the client does not check anchors).
TAG_ANCHOR = b"sd-notary/0.4/anchor"
TAG_KX = b"sd-notary/kx/v1"
TAG_KX_SIG = b"sd-notary/kx/v1/sig"
TAG_MEDIA = b"sd-notary/media/v1"

SUITE_ID = 1
INFO_KEY_O = b"sd-notary/media/v1 key O"
INFO_KEY_C = b"sd-notary/media/v1 key C"
INFO_CONFIRM_O = b"sd-notary/media/v1 confirm O"
INFO_CONFIRM_C = b"sd-notary/media/v1 confirm C"

FRAME_TYPES = {"jpeg": 0, "h264": 1, "tilebatch_v1": 2}
FMP4_TYPES = ("init", "media")
# Envelope fields: key, kind ("u" unsigned, "i" signed, "t" text, "b" bytes), omitted when zero.
ENVELOPE_FIELDS = [
    ("v", "u", False), ("type", "t", False), ("init_ref", "u", True), ("width", "u", False),
    ("height", "u", False), ("pts_ms", "u", False), ("hdr", "b", True), ("monitor", "u", True),
    ("screen_w", "u", True), ("screen_h", "u", True), ("offset_x", "i", True),
    ("offset_y", "i", True), ("quality", "u", True),
]
U64_MAX = (1 << 64) - 1


class FormatError(ValueError):
    """A value that breaks one of the format's rules; the text names the rule."""


class NotCanonical(FormatError):
    """CBOR that decodes but is not the deterministic encoding of what it decodes to."""


# ---- deterministic CBOR ------------------------------------------------------------------------

def _head(major, n):
    if n < 0:
        raise FormatError("negative CBOR head")
    if n < 24:
        return bytes([(major << 5) | n])
    if n <= 0xFF:
        return bytes([(major << 5) | 24, n])
    if n <= 0xFFFF:
        return bytes([(major << 5) | 25]) + n.to_bytes(2, "big")
    if n <= 0xFFFFFFFF:
        return bytes([(major << 5) | 26]) + n.to_bytes(4, "big")
    if n <= U64_MAX:
        return bytes([(major << 5) | 27]) + n.to_bytes(8, "big")
    raise FormatError("integer does not fit 64 bits")


def cbor_encode(value):
    """The deterministic CBOR encoding of value."""
    if value is None:
        return b"\xf6"
    if value is True:
        return b"\xf5"
    if value is False:
        return b"\xf4"
    if isinstance(value, int):
        return _head(0, value) if value >= 0 else _head(1, -1 - value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        value = bytes(value)
        return _head(2, len(value)) + value
    if isinstance(value, str):
        raw = value.encode("utf-8")
        return _head(3, len(raw)) + raw
    if isinstance(value, (list, tuple)):
        return _head(4, len(value)) + b"".join(cbor_encode(v) for v in value)
    if isinstance(value, dict):
        items = sorted((cbor_encode(k), cbor_encode(v)) for k, v in value.items())
        for a, b in zip(items, items[1:]):
            if a[0] == b[0]:
                raise FormatError("duplicate CBOR map key")
        return _head(5, len(items)) + b"".join(k + v for k, v in items)
    raise FormatError(f"CBOR: unsupported value type {type(value).__name__}")


def cbor_decode_prefix(data):
    """Decodes one item at the start of data; returns (value, rest). Raises NotCanonical when
    those bytes are not the deterministic encoding of the decoded value."""
    data = bytes(data)
    fp = io.BytesIO(data)
    try:
        value = cbor2.CBORDecoder(fp).decode()
    except Exception as e:  # cbor2 raises several kinds; all mean "not CBOR"
        raise FormatError(f"CBOR: not decodable: {e}") from e
    used = fp.tell()
    try:
        again = cbor_encode(value)
    except FormatError as e:
        raise NotCanonical(f"CBOR: {e}") from e
    if again != data[:used]:
        raise NotCanonical("CBOR: not in deterministic encoding")
    return value, data[used:]


def cbor_decode_canonical(data):
    """Decodes data that must be exactly one item in deterministic encoding."""
    value, rest = cbor_decode_prefix(data)
    if rest:
        raise FormatError(f"CBOR: {len(rest)} bytes after the item")
    return value


# ---- helpers ------------------------------------------------------------------------------------

def sha256(data):
    return hashlib.sha256(data).digest()


def hex_field(text):
    """A hex text (either case, even length) as bytes; the empty text gives b""."""
    if not isinstance(text, str):
        raise FormatError(f"hex field is not text: {text!r}")
    if len(text) % 2 or any(c not in "0123456789abcdefABCDEF" for c in text):
        raise FormatError(f"invalid hex {text!r}")
    return bytes.fromhex(text)


def is_hex32(text):
    try:
        return len(hex_field(text)) == 32
    except FormatError:
        return False


def is_hex_len(text, n):
    try:
        return len(hex_field(text)) == n
    except FormatError:
        return False


def private_key(key):
    """An Ed25519PrivateKey from a key object, a 32-byte seed or a 64-byte seed‖public key."""
    if isinstance(key, Ed25519PrivateKey):
        return key
    key = bytes(key)
    if len(key) == 64:
        priv = Ed25519PrivateKey.from_private_bytes(key[:32])
        if public_bytes(priv) != key[32:]:
            raise FormatError("private key's public half does not match")
        return priv
    if len(key) == 32:
        return Ed25519PrivateKey.from_private_bytes(key)
    raise FormatError("Ed25519 private key must be 32 or 64 bytes")


def public_bytes(key):
    if isinstance(key, Ed25519PrivateKey):
        key = key.public_key()
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def private_bytes64(priv):
    """The 64-byte form (seed then public key) the client uses."""
    priv = private_key(priv)
    seed = priv.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                              serialization.NoEncryption())
    return seed + public_bytes(priv)


def ed25519_verify(pk, sig, message):
    """True when sig is a valid Ed25519 signature of message by the 32-byte key pk."""
    if not isinstance(pk, (bytes, bytearray)) or len(pk) != 32:
        return False
    if not isinstance(sig, (bytes, bytearray)) or len(sig) != 64:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(bytes(pk)).verify(bytes(sig), message)
        return True
    except (InvalidSignature, ValueError):
        return False


def ed25519_sign(priv, message):
    return private_key(priv).sign(message)


# ---- signing layouts ---------------------------------------------------------------------------

def _check_bytes(b):
    if b is None:
        raise FormatError("signing over nil byte field")
    return bytes(b)


def final_signing_bytes(session_id, party, root_hex, last_sig_hex):
    return cbor_encode([TAG_FINAL, session_id, party, hex_field(root_hex), hex_field(last_sig_hex)])


PROOF_SIGNED = [  # (JSON key, kind) in layout order after the tag
    ("version", "t"), ("session_id", "t"), ("org_id", "t"), ("operator_pk", "h"),
    ("client_pk", "h"), ("started_at", "t"), ("ended_at", "t"), ("merkle_root_o", "h"),
    ("merkle_root_c", "h"), ("witnessed_root_o", "h"), ("witnessed_root_c", "h"),
    ("last_anchor_sig_o", "h"), ("last_anchor_sig_c", "h"), ("cosign_o", "h"), ("cosign_c", "h"),
    ("status", "t"), ("n_key_id", "t"),
]


def proof_signing_bytes(proof):
    """The proof layout of a proof given as its JSON object (absent optional keys count as
    empty); raises FormatError on a hex field that does not decode."""
    items = [TAG_PROOF]
    for key, kind in PROOF_SIGNED:
        value = proof.get(key, "")
        if value is None:
            value = ""
        if not isinstance(value, str):
            raise FormatError(f"proof field {key} is not text")
        items.append(hex_field(value) if kind == "h" else value)
    return cbor_encode(items)


def leaf_hash(session_id, party, seq, sealed):
    return sha256(cbor_encode([TAG_LEAF, session_id, party, int(seq), _check_bytes(sealed)]))


def ingest_req_signing_bytes(session_id, party, seq, leaf, operator_pk, client_pk):
    return cbor_encode([TAG_INGEST_REQ, session_id, _check_bytes(operator_pk),
                        _check_bytes(client_pk), party, int(seq), _check_bytes(leaf)])


def anchor_signing_bytes(anchor):
    """The reference notary's own anchor layout."""
    return cbor_encode([TAG_ANCHOR, anchor["session_id"], anchor["party"], anchor["seq_high"],
                        hex_field(anchor["chain"]), anchor["recv_time"], anchor["monotonic"],
                        hex_field(anchor.get("prev_sig", ""))])


def merkle_root(leaves):
    """RFC 6962 Merkle tree hash over the leaf hashes; b"" for no leaves."""
    n = len(leaves)
    if n == 0:
        return b""
    if n == 1:
        return sha256(b"\x00" + bytes(leaves[0]))
    k = 1
    while 2 * k < n:
        k *= 2
    return sha256(b"\x01" + merkle_root(leaves[:k]) + merkle_root(leaves[k:]))


# ---- key exchange ------------------------------------------------------------------------------

Keys = namedtuple("Keys", "key_o key_c confirm_o confirm_c")


class Transcript:
    def __init__(self, session_id, suite_id, operator_pk, client_pk, eph_o, eph_c):
        self.session_id = session_id
        self.suite_id = suite_id
        self.operator_pk = bytes(operator_pk)
        self.client_pk = bytes(client_pk)
        self.eph_o = bytes(eph_o)
        self.eph_c = bytes(eph_c)

    def validate(self):
        if not self.session_id:
            raise FormatError("transcript session id is empty")
        if self.suite_id != SUITE_ID:
            raise FormatError(f"unsupported suite id {self.suite_id:#x}")
        for name, value in (("operator identity", self.operator_pk), ("client identity", self.client_pk),
                            ("operator ephemeral", self.eph_o), ("client ephemeral", self.eph_c)):
            if len(value) != 32:
                raise FormatError(f"{name} key must be 32 bytes")

    def bytes(self):
        self.validate()
        return cbor_encode([TAG_KX, self.session_id, self.suite_id, self.operator_pk,
                            self.client_pk, self.eph_o, self.eph_c])

    def hash(self):
        return sha256(self.bytes())


def transcript_signing_bytes(th, role):
    return cbor_encode([TAG_KX_SIG, bytes(th), role])


def sign_transcript(priv, role, th):
    if role not in ("O", "C"):
        raise FormatError("role must be O or C")
    return ed25519_sign(priv, transcript_signing_bytes(th, role))


def verify_transcript_sig(pk, role, sig, th):
    if role not in ("O", "C"):
        return False
    return ed25519_verify(pk, sig, transcript_signing_bytes(th, role))


def derive_keys(shared, th):
    """The four stream keys from an X25519 shared secret and the transcript hash (HKDF-SHA-256,
    salt = transcript hash)."""
    shared = bytes(shared)
    if len(shared) != 32:
        raise FormatError("shared secret must be 32 bytes")
    if not any(shared):
        raise FormatError("all-zero X25519 shared secret")
    prk = hmac.new(bytes(th), shared, hashlib.sha256).digest()  # HKDF-Extract

    def expand(info):
        return HKDFExpand(algorithm=hashes.SHA256(), length=32, info=info).derive(prk)

    return Keys(expand(INFO_KEY_O), expand(INFO_KEY_C), expand(INFO_CONFIRM_O), expand(INFO_CONFIRM_C))


# ---- sealing ------------------------------------------------------------------------------------

def seal_nonce(seq):
    return b"\x00" * 4 + int(seq).to_bytes(8, "big")


def seal_aad(session_id, party, seq):
    return cbor_encode([TAG_MEDIA, session_id, party, SUITE_ID, int(seq)])


def seal_chunk(session_id, party, seq, plaintext, key):
    if party not in ("O", "C"):
        raise FormatError("party must be O or C")
    return AESGCM(bytes(key)).encrypt(seal_nonce(seq), bytes(plaintext), seal_aad(session_id, party, seq))


def open_chunk(session_id, party, seq, sealed, key):
    """The plaintext of a sealed chunk; raises FormatError when it does not authenticate."""
    try:
        return AESGCM(bytes(key)).decrypt(seal_nonce(seq), bytes(sealed), seal_aad(session_id, party, seq))
    except InvalidTag as e:
        raise FormatError("sealed chunk does not authenticate") from e


# ---- envelope -----------------------------------------------------------------------------------

def validate_envelope(env):
    """Raises FormatError with the first rule a (decoded) envelope dict breaks."""
    get = lambda k: env.get(k, 0)  # noqa: E731
    if get("v") != 1:
        raise FormatError(f"unsupported envelope version {get('v')}")
    typ = env.get("type", "")
    if len(typ.encode("utf-8")) > 16:
        raise FormatError(f"envelope type too long ({len(typ.encode('utf-8'))} bytes)")
    hdr = env.get("hdr", b"")
    if typ in FRAME_TYPES:
        if get("init_ref"):
            raise FormatError("frame envelope must not carry init_ref")
        if len(hdr) != 8:
            raise FormatError("frame envelope requires the 8-byte wire header")
        if hdr[:4] != b"NTRS":
            raise FormatError("frame envelope wire header has wrong magic")
        if hdr[6] != FRAME_TYPES[typ]:
            raise FormatError("envelope type and wire codec byte disagree")
        if not get("width") or not get("height"):
            raise FormatError("frame envelope requires a non-zero send resolution")
    elif typ in FMP4_TYPES:
        if typ == "init" and get("init_ref"):
            raise FormatError("init envelope must not carry init_ref")
        if typ == "media" and not get("init_ref"):
            raise FormatError("media envelope requires init_ref")
        if hdr or any(get(k) for k in ("monitor", "screen_w", "screen_h", "offset_x", "offset_y", "quality")):
            raise FormatError("fMP4 envelope must not carry frame fields")
    else:
        raise FormatError("unknown envelope type")


def envelope_map(env):
    """The CBOR map of an envelope dict: zero-valued omissible fields left out."""
    out = {}
    for key, kind, omit in ENVELOPE_FIELDS:
        value = env.get(key, b"" if kind == "b" else "" if kind == "t" else 0)
        if omit and not value:
            continue
        out[key] = bytes(value) if kind == "b" else value
    return out


def encode_chunk(env, payload):
    validate_envelope(env)
    return cbor_encode(envelope_map(env)) + bytes(payload)


def decode_chunk(plaintext):
    """(envelope dict, payload) of a chunk plaintext. The envelope must be a canonical map with
    known keys of the right kinds, omit what is zero, and validate."""
    env, payload = cbor_decode_prefix(plaintext)
    if not isinstance(env, dict):
        raise FormatError("envelope is not a CBOR map")
    kinds = {k: (kind, omit) for k, kind, omit in ENVELOPE_FIELDS}
    for key, value in env.items():
        if key not in kinds:
            raise FormatError(f"unknown envelope key {key!r}")
        kind, omit = kinds[key]
        ok = {"u": lambda v: isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= U64_MAX,
              "i": lambda v: isinstance(v, int) and not isinstance(v, bool) and -(1 << 63) <= v < (1 << 63),
              "t": lambda v: isinstance(v, str),
              "b": lambda v: isinstance(v, bytes)}[kind](value)
        if not ok:
            raise FormatError(f"envelope key {key!r} has the wrong kind")
        if omit and not value:
            raise FormatError(f"envelope key {key!r} is zero and should be omitted")
    for key, kind, omit in ENVELOPE_FIELDS:
        if not omit and key not in env:
            raise FormatError(f"envelope key {key!r} is missing")
    validate_envelope(env)
    return env, payload


def vectors():
    """Values of every format for fixed inputs (lower-case hex), for cross-checking another
    implementation: `/usr/bin/python3 notary_formats.py vectors` prints them as JSON."""
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

    def x25519_pub(priv):
        return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    op_seed, cl_seed = bytes([1]) * 32, bytes([2]) * 32
    op_pk, cl_pk = public_bytes(private_key(op_seed)), public_bytes(private_key(cl_seed))
    eph_o, eph_c = X25519PrivateKey.from_private_bytes(bytes([3]) * 32), X25519PrivateKey.from_private_bytes(bytes([4]) * 32)
    sid = "ns-0123456789abcdef01234567"
    tr = Transcript(sid, SUITE_ID, op_pk, cl_pk, x25519_pub(eph_o), x25519_pub(eph_c))
    th = tr.hash()
    shared = eph_o.exchange(x25519_pub_key(x25519_pub(eph_c)))
    keys = derive_keys(shared, th)
    env = {"v": 1, "type": "jpeg", "width": 1280, "height": 720, "pts_ms": 123456,
           "hdr": b"NTRS\x00\x07\x00\x01", "monitor": 1, "screen_w": 2560, "screen_h": 1440,
           "offset_x": -2560, "offset_y": 0, "quality": 2}
    plain = encode_chunk(env, b"\xff\xd8\xff\xe0payload")
    sealed = seal_chunk(sid, "C", 7, plain, keys.key_c)
    leaf = leaf_hash(sid, "C", 7, sealed)
    leaves = [sha256(bytes([i])) for i in range(8)]
    final = final_signing_bytes(sid, "C", merkle_root(leaves).hex(), "ab" * 64)
    proof = {"version": "0.4", "session_id": sid, "org_id": "org", "operator_pk": op_pk.hex(),
             "client_pk": cl_pk.hex(), "started_at": "2026-01-01T00:00:00Z", "merkle_root_c": "11" * 32,
             "cosign_c": "22" * 64, "status": "client_final", "n_key_id": "k1"}
    return {
        "inputs": {"operator_seed": op_seed.hex(), "client_seed": cl_seed.hex(), "eph_o_priv": "03" * 32,
                   "eph_c_priv": "04" * 32, "session_id": sid, "envelope": {k: (v.hex() if isinstance(v, bytes) else v)
                                                                             for k, v in env.items()},
                   "payload": "ffd8ffe07061796c6f6164", "seq": 7, "leaves": [x.hex() for x in leaves],
                   "final_last_anchor_sig": "ab" * 64, "proof": proof},
        "operator_pk": op_pk.hex(), "client_pk": cl_pk.hex(),
        "transcript": tr.bytes().hex(), "transcript_hash": th.hex(),
        "transcript_sig_c": sign_transcript(cl_seed, "C", th).hex(),
        "transcript_sig_o": sign_transcript(op_seed, "O", th).hex(),
        "shared": shared.hex(), **{k: getattr(keys, k).hex() for k in Keys._fields},
        "chunk_plaintext": plain.hex(), "aad": seal_aad(sid, "C", 7).hex(), "nonce": seal_nonce(7).hex(),
        "sealed": sealed.hex(), "leaf_hash": leaf.hex(),
        "ingest_req": ingest_req_signing_bytes(sid, "C", 7, leaf, op_pk, cl_pk).hex(),
        "ingest_sig": ed25519_sign(cl_seed, ingest_req_signing_bytes(sid, "C", 7, leaf, op_pk, cl_pk)).hex(),
        "merkle_roots": {str(n): merkle_root(leaves[:n]).hex() for n in range(0, 9)},
        "final": final.hex(), "final_sig": ed25519_sign(cl_seed, final).hex(),
        "proof_signing_bytes": proof_signing_bytes(proof).hex(),
    }


def x25519_pub_key(raw):
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
    return X25519PublicKey.from_public_bytes(raw)


if __name__ == "__main__":
    import json
    import sys
    if sys.argv[1:] != ["vectors"]:
        sys.exit("usage: notary_formats.py vectors")
    print(json.dumps(vectors(), indent=1))
