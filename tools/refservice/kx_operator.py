#!/usr/bin/python3
"""The operator side ("O") of the recording key exchange, for tests and the reference notary.

It talks to the notary's mailbox over HTTPS exactly as an operator console would:
  1. posts "kx1" with its ephemeral X25519 key,
  2. waits for the client's "kx2", checks that it is version 1 of type "kx2", that the client's
     transcript signature (role "C") verifies with the pinned client key, and that "confirm_c"
     equals the ConfirmC of its own key derivation,
  3. posts "kx3" with its transcript signature (role "O") and ConfirmO.
A kx2 that fails a check ends the peer with status "failed" and no kx3 is sent.

Misbehaviour modes (`mode`):
  "normal"             as above
  "bad_sig_o"          kx3's sig_o has one bit flipped
  "confirm_off_by_one" kx3's confirm_o differs from ConfirmO in its last byte (31 of 32 match)
  "kx3_first"          posts a kx3 (random signature and confirmation) before its kx1
  "short_eph_o"        kx1's eph_o is 31 bytes
  "zero_eph_o"         kx1's eph_o is 32 zero bytes (a low-order point)
  "silent"             posts nothing at all
  "no_kx3"             checks kx2 and derives the keys like "normal" but never posts kx3
In the three kx1 modes the peer still waits for a kx2 (none should come).

Use from asyncio:
    peer = OperatorPeer(session_id, operator_priv, client_pk, mode="normal")
    await peer.run(HttpMailbox(base_url, org, session_id, "O", ssl_context))
or from a thread: peer.run_sync(base_url, org, cafile). Afterwards:
    peer.status         "idle", "running", "done", "failed" (peer.error says why), "silent" or
                        "withheld" (no_kx3: keys derived, kx3 not sent)
    peer.keys           notary_formats.Keys (key_o, key_c, confirm_o, confirm_c) once derived
    peer.transcript_hash
    peer.open_sealed(seq, sealed, party="C")   -> chunk plaintext (KeyC for "C", KeyO for "O")
    peer.decode_sealed(seq, sealed, party="C") -> (envelope dict, payload bytes, canonical
                                                   re-encoding of the envelope)
    peer.to_json()      status, error, mode, the keys and transcript hash in lower-case hex,
                        and the JSON key order of the kx2 it received ("kx2_keys")
"""

import asyncio
import base64
import binascii
import hmac
import json
import os
import ssl
import sys

import aiohttp
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import notary_formats as nf  # noqa: E402

KX_PATH = "/diag/api/notary/kx"
MAX_MESSAGE = 8192
MODES = ("normal", "bad_sig_o", "confirm_off_by_one", "kx3_first", "short_eph_o", "zero_eph_o", "silent",
         "no_kx3")
WIRE_KEYS = ("v", "t", "eph_o", "eph_c", "sig_c", "confirm_c", "sig_o", "confirm_o")


class KxError(Exception):
    pass


def wire_message(t, **fields):
    """A mailbox message as the client writes it: keys in the fixed order, byte fields as
    padded standard Base64, empty fields left out."""
    obj = {"v": 1, "t": t}
    for key in WIRE_KEYS[2:]:
        value = fields.get(key)
        if value:
            obj[key] = base64.b64encode(value).decode()
    return json.dumps(obj, separators=(",", ":")).encode()


def parse_wire(body, expected):
    """(fields, key order) of a mailbox message; raises KxError unless it is JSON of version 1
    and the expected type with well-formed Base64 byte fields."""
    try:
        pairs = json.loads(body, object_pairs_hook=lambda p: p)
    except ValueError as e:
        raise KxError(f"message is not JSON: {e}") from e
    if not isinstance(pairs, list):
        raise KxError("message is not a JSON object")
    obj = dict(pairs)
    if obj.get("v") != 1 or isinstance(obj.get("v"), bool):
        raise KxError(f"message version is {obj.get('v')!r}")
    if obj.get("t") != expected:
        raise KxError(f"expected {expected}, got {obj.get('t')!r}")
    out = {}
    for key in WIRE_KEYS[2:]:
        if key in obj:
            text = obj[key]
            try:
                raw = base64.b64decode(text, validate=True) if isinstance(text, str) else None
            except binascii.Error:
                raw = None
            if raw is None or base64.b64encode(raw).decode() != text:
                raise KxError(f"{key} is not padded standard Base64")
            out[key] = raw
    return out, [k for k, _ in pairs]


class HttpMailbox:
    """The notary's store-and-forward mailbox over HTTPS for one party of one session."""

    def __init__(self, base_url, org, session_id, party, ssl_context, http=None):
        self.url = base_url.rstrip("/") + KX_PATH
        self.org = org
        self.session_id = session_id
        self.party = party
        self.ssl = ssl_context
        self.http = http

    async def __aenter__(self):
        if self.http is None:
            self.http = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=30))
            self._own = True
        return self

    async def __aexit__(self, *exc):
        if getattr(self, "_own", False):
            await self.http.close()

    async def post(self, message):
        body = {"from": self.party, "message": base64.b64encode(message).decode(), "session_id": self.session_id}
        async with self.http.post(self.url, json=body, ssl=self.ssl, headers={"X-Diag-Org": self.org}) as r:
            if r.status != 200:
                raise KxError(f"mailbox post refused: HTTP {r.status}")
            return int((await r.json())["seq"])

    async def fetch(self, after):
        q = {"after": str(after), "party": self.party, "session_id": self.session_id}
        async with self.http.get(self.url, params=q, ssl=self.ssl, headers={"X-Diag-Org": self.org}) as r:
            if r.status != 200:
                raise KxError(f"mailbox fetch refused: HTTP {r.status}")
            msgs = (await r.json())["messages"]
            return [(int(m["seq"]), m["from"], base64.b64decode(m["message"])) for m in msgs]


def _x25519_public(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class OperatorPeer:
    def __init__(self, session_id, operator_priv, client_pk, mode="normal", suite_id=nf.SUITE_ID,
                 poll_interval=0.1, timeout=120.0):
        if mode not in MODES:
            raise ValueError(f"unknown operator peer mode {mode!r}")
        self.session_id = session_id
        self.priv = nf.private_key(operator_priv)
        self.operator_pk = nf.public_bytes(self.priv)
        self.client_pk = bytes(client_pk)
        self.mode = mode
        self.suite_id = suite_id
        self.poll_interval = poll_interval
        self.timeout = timeout
        self.status = "idle"
        self.error = None
        self.keys = None
        self.transcript_hash = None
        self.kx2_keys = None
        self.eph = X25519PrivateKey.generate()

    # ---- the exchange ----------------------------------------------------------------------

    async def run(self, mailbox):
        """Runs the operator's side to its end; never raises for a protocol failure (see
        status and error)."""
        self.status = "running"
        try:
            await asyncio.wait_for(self._exchange(mailbox), self.timeout)
        except asyncio.TimeoutError:
            self._fail("timed out waiting for kx2")
        except (KxError, aiohttp.ClientError, OSError, ValueError, KeyError) as e:
            self._fail(str(e) or type(e).__name__)
        return self

    def _fail(self, why):
        self.status = "failed"
        self.error = why

    async def _exchange(self, mailbox):
        if self.mode == "silent":
            self.status = "silent"
            return
        if self.mode == "kx3_first":
            await mailbox.post(wire_message("kx3", sig_o=os.urandom(64), confirm_o=os.urandom(32)))
        eph_o = _x25519_public(self.eph)
        if self.mode == "short_eph_o":
            eph_o = eph_o[:31]
        elif self.mode == "zero_eph_o":
            eph_o = bytes(32)
        await mailbox.post(wire_message("kx1", eph_o=eph_o))
        after = 0
        while True:
            msgs = await mailbox.fetch(after)
            if msgs:
                break
            await asyncio.sleep(self.poll_interval)
        _, _, body = msgs[0]
        fields, self.kx2_keys = parse_wire(body, "kx2")
        eph_c = fields.get("eph_c", b"")
        sig_c = fields.get("sig_c", b"")
        confirm_c = fields.get("confirm_c", b"")
        tr = nf.Transcript(self.session_id, self.suite_id, self.operator_pk, self.client_pk, eph_o, eph_c)
        try:
            th = tr.hash()
        except nf.FormatError as e:
            raise KxError(f"kx2 transcript: {e}") from e
        if not nf.verify_transcript_sig(self.client_pk, "C", sig_c, th):
            raise KxError("kx2 sig_c does not verify")
        try:
            shared = self.eph.exchange(X25519PublicKey.from_public_bytes(eph_c))
            keys = nf.derive_keys(shared, th)
        except (ValueError, nf.FormatError) as e:
            raise KxError(f"key agreement: {e}") from e
        if len(confirm_c) != 32 or not hmac.compare_digest(confirm_c, keys.confirm_c):
            raise KxError("kx2 confirm_c does not match")
        self.keys, self.transcript_hash = keys, th
        sig_o = nf.sign_transcript(self.priv, "O", th)
        confirm_o = keys.confirm_o
        if self.mode == "bad_sig_o":
            sig_o = bytes([sig_o[0] ^ 0x01]) + sig_o[1:]
        elif self.mode == "confirm_off_by_one":
            confirm_o = confirm_o[:31] + bytes([confirm_o[31] ^ 0x01])
        elif self.mode == "no_kx3":
            self.status = "withheld"
            return
        await mailbox.post(wire_message("kx3", sig_o=sig_o, confirm_o=confirm_o))
        self.status = "done"

    def run_sync(self, base_url, org, cafile):
        """Runs the exchange in a fresh event loop of the calling thread."""
        ctx = ssl.create_default_context(cafile=cafile)

        async def go():
            async with HttpMailbox(base_url, org, self.session_id, "O", ctx) as mb:
                await self.run(mb)

        asyncio.run(go())
        return self

    # ---- after the exchange ----------------------------------------------------------------

    def _key_for(self, party):
        if self.keys is None:
            raise KxError("no keys: the exchange did not complete")
        return self.keys.key_c if party == "C" else self.keys.key_o

    def open_sealed(self, seq, sealed, party="C"):
        return nf.open_chunk(self.session_id, party, seq, sealed, self._key_for(party))

    def decode_sealed(self, seq, sealed, party="C"):
        env, payload = nf.decode_chunk(self.open_sealed(seq, sealed, party))
        return env, payload, nf.cbor_encode(nf.envelope_map(env))

    def to_json(self):
        out = {"session_id": self.session_id, "mode": self.mode, "status": self.status,
               "error": self.error, "operator_pk": self.operator_pk.hex(),
               "client_pk": self.client_pk.hex(), "kx2_keys": self.kx2_keys}
        if self.keys is not None:
            out.update({k: getattr(self.keys, k).hex() for k in nf.Keys._fields})
            out["transcript_hash"] = self.transcript_hash.hex()
        return out


def main():
    import argparse
    ap = argparse.ArgumentParser(description="Plays the operator side of one key exchange and "
                                 "prints the result (keys in hex) as one JSON line.")
    ap.add_argument("--url", required=True, help="notary base URL")
    ap.add_argument("--org", required=True)
    ap.add_argument("--session-id", required=True)
    ap.add_argument("--operator-seed", required=True, help="operator identity key seed, 64 hex digits")
    ap.add_argument("--client-pk", required=True, help="the client session public key, 64 hex digits")
    ap.add_argument("--ca", required=True, help="CA file the notary's certificate chains to")
    ap.add_argument("--mode", default="normal", choices=MODES)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    peer = OperatorPeer(args.session_id, bytes.fromhex(args.operator_seed), bytes.fromhex(args.client_pk),
                        mode=args.mode, timeout=args.timeout)
    peer.run_sync(args.url, args.org, args.ca)
    print(json.dumps(peer.to_json()), flush=True)
    return 0 if peer.status in ("done", "silent", "withheld") else 1


if __name__ == "__main__":
    sys.exit(main())
