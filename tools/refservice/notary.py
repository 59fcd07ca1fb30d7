#!/usr/bin/python3
"""Reference notary service: sessions, the key-exchange mailbox, chunk ingest and finalize.

It checks every request independently (notary_formats.py), anchors chunks with its own key,
signs proofs, keeps an event log, and can misbehave on request. The operator side of the key
exchange (kx_operator.py) runs inside it, started for each opened session whose operator key
is the notary's operator identity. Routes, control routes, modes and events: NOTARY.md.

Standalone:
    /usr/bin/python3 tools/refservice/notary.py --state-dir D [--port 0] [--org ORG]
prints one JSON line {"url", "port", "ca", "notary_pk", "n_key_id", "operator_pk"} and serves
until interrupted. refservice.py --notary runs the same service beside its own.
"""

import argparse
import asyncio
import base64
import binascii
import datetime
import hashlib
import json
import os
import re
import secrets
import ssl
import sys
import time

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kx_operator  # noqa: E402
import notary_formats as nf  # noqa: E402
from pki import make_pki, server_tls  # noqa: E402

API = "/diag/api/notary"
CONTROL = "/ref/notary"
MAX_MESSAGE = 8192
MAX_SEALED = 1048576
ROUTES = ("open", "kx", "ingest", "finalize")
SAFE_SID = re.compile(r"^[A-Za-z0-9_-]{1,80}$")
LOWER_HEX = re.compile(r"^[0-9a-f]*$")
VERSION = "0.4"
PROOF_KEYS = ("version", "session_id", "org_id", "operator_pk", "client_pk", "started_at", "ended_at",
              "merkle_root_o", "merkle_root_c", "witnessed_root_o", "witnessed_root_c",
              "last_anchor_sig_o", "last_anchor_sig_c", "anchors_o", "anchors_c", "cosign_o",
              "cosign_c", "status", "n_pubkey", "n_key_id", "n_sig")


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


class Reject(Exception):
    """A request the notary refuses: HTTP status and the reason logged as an event."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


class PartyLog:
    """What one party of one session has uploaded and been anchored for."""

    def __init__(self):
        self.seqs = []        # appended sequence numbers, in arrival order
        self.leaves = []      # their leaf hashes
        self.sealed = {}      # seq -> sealed chunk as uploaded
        self.anchors = []     # the anchors made, in order
        self.replies = []     # the anchor answered for each appended chunk
        self.anchored_at = 0.0  # monotonic time of the latest anchor
        self.by_seq = {}      # seq -> index into the lists above
        self.chain = bytes(32)
        self.finalize_sig = None


class Session:
    def __init__(self, sid, org, operator_pk, client_pk):
        self.sid = sid
        self.org = org
        self.operator_pk = operator_pk
        self.client_pk = client_pk
        self.started_at = now_text()
        self.mailbox = []     # (seq, from, message bytes)
        self.parties = {"O": PartyLog(), "C": PartyLog()}
        self.proof = None

    def pk(self, party):
        return self.operator_pk if party == "O" else self.client_pk


def _strict_json_object(raw, keys):
    """The request body as a dict plus its key order; the key set must be exactly keys."""
    try:
        pairs = json.loads(raw, object_pairs_hook=lambda p: p)
    except (ValueError, UnicodeDecodeError) as e:
        raise Reject(400, f"body is not JSON: {e}")
    if not isinstance(pairs, list):
        raise Reject(400, "body is not a JSON object")
    order = [k for k, _ in pairs]
    if len(set(order)) != len(order):
        raise Reject(400, "duplicate key in body")
    if set(order) != set(keys):
        raise Reject(400, f"body keys {order} are not {sorted(keys)}")
    return dict(pairs), order


def _text(obj, key):
    v = obj[key]
    if not isinstance(v, str):
        raise Reject(400, f"{key} is not text")
    return v


def _lower_hex(obj, key, n=None):
    v = _text(obj, key)
    if len(v) % 2 or not LOWER_HEX.match(v):
        raise Reject(400, f"{key} is not lower-case hex")
    b = bytes.fromhex(v)
    if n is not None and len(b) not in (n if isinstance(n, tuple) else (n,)):
        raise Reject(400, f"{key} is not {n} bytes")
    return b


def _b64(text, what):
    if not isinstance(text, str):
        raise Reject(400, f"{what} is not text")
    try:
        raw = base64.b64decode(text, validate=True)
    except binascii.Error:
        raise Reject(400, f"{what} is not Base64")
    if base64.b64encode(raw).decode() != text:
        raise Reject(400, f"{what} is not padded standard Base64")
    return raw


class Notary:
    def __init__(self, org=None, notary_seed=None, operator_seed=None, chunk_max_ms=2000,
                 chunk_max_bytes=MAX_SEALED, anchor_interval=5, console=False):
        self.org = org
        self.key = nf.private_key(notary_seed or os.urandom(32))
        self.pk = nf.public_bytes(self.key)
        self.key_id = "ref-" + hashlib.sha256(self.pk).hexdigest()[:16]
        self.operator_key = nf.private_key(operator_seed or os.urandom(32))
        self.operator_pk = nf.public_bytes(self.operator_key)
        self.default_params = {"max_ms": chunk_max_ms, "max_bytes": chunk_max_bytes,
                               "anchor_interval_seconds": anchor_interval, "anchor_mode": "chunk"}
        self.console = console
        self.base_url = None
        self.client_ssl = None
        self._reset_state()

    def _reset_state(self):
        self.params = dict(self.default_params)
        self.sessions = {}
        self.events = []
        self.modes = {}
        self.seen = {}        # (sid, party, seq) -> SHA-256 of the first ciphertext seen
        self.monotonic = 0
        self.kx_config = {"mode": "normal", "auto": True, "delay": 0.0, "timeout": 120.0}
        self.peers = {}
        self.peer_tasks = []

    def event(self, kind, **fields):
        ev = {"i": len(self.events), "t": time.time(), "kind": kind, **fields}
        self.events.append(ev)
        if self.console:
            print("notary:", json.dumps({k: v for k, v in ev.items() if k not in ("i", "t")}), flush=True)
        return ev

    def info(self):
        return {"url": self.base_url, "notary_pk": self.pk.hex(), "n_key_id": self.key_id,
                "operator_pk": self.operator_pk.hex()}

    # ---- modes ---------------------------------------------------------------------------------

    def take_mode(self, route, method=None):
        """The failure mode for this request of route, if any; counts it down."""
        m = self.modes.get(route)
        if not m:
            return None
        if m.get("until") is not None and time.monotonic() >= m["until"]:
            self.modes.pop(route, None)
            return None
        if method is not None and m.get("method", "GET" if m.get("mode") == "oversize" else None) not in (None, method):
            return None
        if m.get("remaining") is not None:
            m["remaining"] -= 1
            if m["remaining"] <= 0:
                self.modes.pop(route, None)
        return m

    def set_modes(self, body):
        for route, m in body.items():
            if route not in ROUTES:
                raise Reject(400, f"unknown route {route!r}")
            if not m:
                self.modes.pop(route, None)
                continue
            m = dict(m)
            if "count" in m:
                m["remaining"] = int(m["count"])
            if "seconds" in m:
                m["until"] = time.monotonic() + float(m["seconds"])
            self.modes[route] = m

    async def _common(self, request, route, method=None):
        """Applies the route's delay and drop modes and checks the organisation header."""
        mode = self.take_mode(route, method)
        if mode and mode.get("delay"):
            await asyncio.sleep(float(mode["delay"]))
        if mode and mode.get("mode") == "drop":
            self.event("injected", route=route, mode="drop")
            request.transport.abort()
            raise web.HTTPServiceUnavailable()  # never reaches the client: the connection is gone
        org = request.headers.get("X-Diag-Org", "")
        if not org:
            raise Reject(400, "X-Diag-Org header missing")
        if self.org is not None and org != self.org:
            raise Reject(403, f"organisation {org!r} is not served here")
        if request.method == "POST":
            ctype = request.headers.get("Content-Type", "")
            if ctype.split(";")[0].strip().lower() != "application/json":
                raise Reject(415, f"Content-Type {ctype!r}")
        return mode, org

    def _session(self, sid, org):
        s = self.sessions.get(sid) if isinstance(sid, str) else None
        if s is None:
            raise Reject(404, f"unknown session {sid!r}")
        if s.org != org:
            raise Reject(404, f"session {sid!r} belongs to another organisation")
        return s

    def _wrap(self, route, handler, method=None):
        async def run(request):
            try:
                return await handler(request, *(await self._common(request, route, method)))
            except Reject as r:
                self.event("rejected", route=route, path=request.path, status=r.status, reason=r.reason)
                return web.json_response({"error": r.reason}, status=r.status)
        return run

    # ---- open ----------------------------------------------------------------------------------

    async def open(self, request, mode, org):
        body, order = _strict_json_object(await request.read(), ("client_pk", "operator_pk"))
        client_pk = _lower_hex(body, "client_pk", 32)
        operator_pk = _lower_hex(body, "operator_pk", 32)
        sid = "ns-" + secrets.token_hex(12)
        s = Session(sid, org, operator_pk, client_pk)
        self.sessions[sid] = s
        reply = {"session_id": sid, "n_pubkey": self.pk.hex(), "n_key_id": self.key_id,
                 "chunk_params": {"max_ms": self.params["max_ms"], "max_bytes": self.params["max_bytes"]},
                 "anchor_interval_seconds": self.params["anchor_interval_seconds"]}
        status = 201
        name = mode.get("mode") if mode else None
        if name == "status_200":
            status = 200
        elif name == "status":
            status = int(mode.get("status", 500))
        elif name == "bad_pubkey":
            reply["n_pubkey"] = mode.get("n_pubkey", self.pk.hex()[:62])
        elif name == "interval_0":
            reply["anchor_interval_seconds"] = 0
        elif name == "unsafe_sid":
            reply["session_id"] = mode.get("session_id", "../evil.json")
        if name:
            self.event("injected", route="open", mode=name, status=status)
        self.event("open", path=request.path, session_id=sid, org=org, client_pk=client_pk.hex(),
                   operator_pk=operator_pk.hex(), keys=order, reply_session_id=reply["session_id"])
        if status == 201 and reply["session_id"] == sid and operator_pk == self.operator_pk \
                and self.kx_config["auto"]:
            self.start_peer(s, self.kx_config["mode"])
        return web.json_response(reply, status=status)

    # ---- mailbox -------------------------------------------------------------------------------

    def _mailbox_mode(self, mode):
        if mode and mode.get("mode") in ("404", "500", "status"):
            status = {"404": 404, "500": 500}.get(mode["mode"]) or int(mode.get("status", 500))
            self.event("injected", route="kx", mode=mode["mode"], status=status)
            raise Reject(status, "injected")
        if mode and mode.get("mode") == "malformed_200":
            self.event("injected", route="kx", mode="malformed_200", status=200)
            return web.Response(status=200, body=mode.get("body", '{"messages": [').encode(),
                                content_type="application/json")
        return None

    async def kx_post(self, request, mode, org):
        body, order = _strict_json_object(await request.read(), ("from", "message", "session_id"))
        injected = self._mailbox_mode(mode)
        if injected is not None:
            return injected
        s = self._session(body["session_id"], org)
        sender = body["from"]
        if sender not in ("O", "C"):
            raise Reject(400, f"from {sender!r}")
        message = _b64(body["message"], "message")
        if not 1 <= len(message) <= MAX_MESSAGE:
            raise Reject(400, f"message of {len(message)} bytes")
        seq = len(s.mailbox) + 1
        s.mailbox.append((seq, sender, message))
        try:
            t = json.loads(message).get("t")
        except (ValueError, AttributeError):
            t = None
        self.event("kx_post", path=request.path, session_id=s.sid, party=sender, seq=seq, t=t, keys=order,
                   message=message.decode("utf-8", "replace"))
        return web.json_response({"seq": seq})

    async def kx_get(self, request, mode, org):
        q = request.query
        if sorted(q.keys()) != ["after", "party", "session_id"]:
            raise Reject(400, f"query keys {list(q.keys())}")
        injected = self._mailbox_mode(mode)
        if injected is not None:
            return injected
        s = self._session(q["session_id"], org)
        party = q["party"]
        if party not in ("O", "C"):
            raise Reject(400, f"party {party!r}")
        if not q["after"].isdigit():
            raise Reject(400, f"after {q['after']!r}")
        after = int(q["after"])
        msgs = [{"seq": seq, "from": frm, "message": base64.b64encode(m).decode()}
                for seq, frm, m in s.mailbox if seq > after and frm != party]
        if mode and mode.get("mode") == "oversize":
            size = int(mode.get("bytes", MAX_MESSAGE + 1))
            big = json.dumps({"v": 1, "t": "kx1", "pad": "x" * max(0, size - 30)}).encode()[:size]
            msgs.insert(0, {"seq": len(s.mailbox) + 1, "from": "O" if party == "C" else "C",
                            "message": base64.b64encode(big.ljust(size, b" ")).decode()})
            self.event("injected", route="kx", mode="oversize", status=200, bytes=size)
        self.event("kx_fetch", path=request.path, session_id=s.sid, party=party, after=after, returned=len(msgs),
                   query=request.query_string)
        return web.json_response({"messages": msgs})

    # ---- ingest --------------------------------------------------------------------------------

    def _anchor(self, s, party, log, seq):
        self.monotonic += 1
        anchor = {"session_id": s.sid, "party": party, "seq_high": seq, "chain": log.chain.hex(),
                  "recv_time": now_text(), "monotonic": self.monotonic}
        if log.anchors:
            anchor["prev_sig"] = log.anchors[-1]["sig"]
        anchor["sig"] = nf.ed25519_sign(self.key, nf.anchor_signing_bytes(anchor)).hex()
        return anchor

    async def ingest(self, request, mode, org):
        body, order = _strict_json_object(await request.read(),
                                          ("ciphertext", "party", "seq_high", "session_id", "sig"))
        s = self._session(body["session_id"], org)
        party = body["party"]
        if party not in ("O", "C"):
            raise Reject(400, f"party {party!r}")
        seq = body["seq_high"]
        if not isinstance(seq, int) or isinstance(seq, bool) or not 1 <= seq <= nf.U64_MAX:
            raise Reject(400, f"seq_high {seq!r}")
        sealed = _b64(body["ciphertext"], "ciphertext")
        if not 16 <= len(sealed) <= MAX_SEALED:
            raise Reject(413, f"ciphertext of {len(sealed)} bytes")
        sig = _lower_hex(body, "sig", 64)
        leaf = nf.leaf_hash(s.sid, party, seq, sealed)
        signed = nf.ingest_req_signing_bytes(s.sid, party, seq, leaf, s.operator_pk, s.client_pk)
        if not nf.ed25519_verify(s.pk(party), sig, signed):
            raise Reject(401, "ingest signature does not verify")
        log = s.parties[party]
        key = (s.sid, party, seq)
        digest = nf.sha256(sealed)
        first = self.seen.setdefault(key, digest)
        if first != digest:
            self.event("nonce_reuse", session_id=s.sid, party=party, seq=seq,
                       first_sha256=first.hex(), new_sha256=digest.hex())
            raise Reject(409, f"sequence number {seq} arrived with two different ciphertexts")
        fields = dict(path=request.path, session_id=s.sid, party=party, seq=seq, size=len(sealed), leaf=leaf.hex(), keys=order)
        if seq in log.by_seq:
            anchor = log.replies[log.by_seq[seq]]
            self.event("ingest", result="duplicate", **fields)
            return web.json_response(anchor)
        name = mode.get("mode") if mode else None
        if name:
            resp = self._ingest_failure(mode, name)
            if resp is not None:
                self.event("injected", route="ingest", mode=name, status=resp.status, seq=seq)
                self.event("ingest", result="injected_" + name, **fields)
                return resp
        if log.seqs and seq < max(log.seqs):
            self.event("out_of_order", session_id=s.sid, party=party, seq=seq, highest=max(log.seqs))
        log.chain = nf.sha256(log.chain + leaf)
        if self.params["anchor_mode"] == "interval" and log.anchors and \
                time.monotonic() - log.anchored_at < self.params["anchor_interval_seconds"]:
            anchor = log.anchors[-1]  # the chunk is covered by the next anchor
        else:
            anchor = self._anchor(s, party, log, seq)
            log.anchors.append(anchor)
            log.anchored_at = time.monotonic()
        log.by_seq[seq] = len(log.seqs)
        log.seqs.append(seq)
        log.leaves.append(leaf)
        log.sealed[seq] = sealed
        log.replies.append(anchor)
        self.event("ingest", result="anchored", monotonic=anchor["monotonic"], **fields)
        return web.json_response(anchor)

    def _ingest_failure(self, mode, name):
        if name == "429":
            headers = {}
            if mode.get("retry_after") is not None:
                headers["Retry-After"] = str(mode["retry_after"])
            return web.json_response({"error": "rate limited"}, status=429, headers=headers)
        if name in ("500", "status"):
            return web.json_response({"error": "injected"}, status=int(mode.get("status", 500)))
        if name == "404":
            return web.Response(status=404, body=b"x" * int(mode.get("body_bytes", 10240)),
                                content_type="text/plain")
        if name == "malformed_200":
            return web.Response(status=200, body=mode.get("body", '{"session_id": ').encode(),
                                content_type="application/json")
        return None

    # ---- finalize ------------------------------------------------------------------------------

    async def finalize(self, request, mode, org):
        body, order = _strict_json_object(
            await request.read(), ("last_anchor_sig", "merkle_root", "party", "session_id", "sig"))
        s = self._session(body["session_id"], org)
        party = body["party"]
        if party not in ("O", "C"):
            raise Reject(400, f"party {party!r}")
        root_hex = _text(body, "merkle_root")
        last_hex = _text(body, "last_anchor_sig")
        root = _lower_hex(body, "merkle_root", 32)
        last = _lower_hex(body, "last_anchor_sig", (0, 64))
        sig = _lower_hex(body, "sig", 64)
        if not nf.ed25519_verify(s.pk(party), sig, nf.final_signing_bytes(s.sid, party, root_hex, last_hex)):
            raise Reject(401, "finalize signature does not verify")
        log = s.parties[party]
        covered = self._covered(log, root, last)
        if covered is None:
            self.event("root_mismatch", session_id=s.sid, party=party, merkle_root=root_hex,
                       notary_root=nf.merkle_root(log.leaves).hex(), leaves=len(log.leaves))
            raise Reject(409, "merkle root or last anchor signature does not match the anchored chunks")
        log.finalize_sig = sig
        log.finalized = {"merkle_root": root_hex, "last_anchor_sig": last_hex, "covered": covered}
        proof = self._proof(s)
        s.proof = proof
        name = mode.get("mode") if mode else None
        if name:
            proof = self._finalize_failure(proof, name, party)
            self.event("injected", route="finalize", mode=name, status=200)
        self.event("finalize", path=request.path, session_id=s.sid, party=party, merkle_root=root_hex, covered=covered,
                   leaves=len(log.leaves), keys=order)
        return web.json_response(proof)

    @staticmethod
    def _covered(log, root, last):
        """How many anchored chunks the client's root and last anchor signature cover (a
        prefix of what the notary anchored: replies lost on the way may add more), or None."""
        for k in range(len(log.leaves), 0, -1):
            if nf.merkle_root(log.leaves[:k]) == root:
                return k if log.replies[k - 1]["sig"] == last.hex() else None
        return None

    def _proof(self, s):
        o, c = s.parties["O"], s.parties["C"]
        proof = {"version": VERSION, "session_id": s.sid, "org_id": s.org,
                 "operator_pk": s.operator_pk.hex(), "client_pk": s.client_pk.hex(),
                 "started_at": s.started_at, "ended_at": now_text()}
        for p, log in (("o", o), ("c", c)):
            if getattr(log, "finalized", None):
                proof["merkle_root_" + p] = log.finalized["merkle_root"].lower()
        for p, log in (("o", o), ("c", c)):
            if log.leaves:
                proof["witnessed_root_" + p] = nf.merkle_root(log.leaves).hex()
        for p, log in (("o", o), ("c", c)):
            if getattr(log, "finalized", None) and log.finalized["last_anchor_sig"]:
                proof["last_anchor_sig_" + p] = log.finalized["last_anchor_sig"].lower()
        proof["anchors_o"] = list(o.anchors)
        proof["anchors_c"] = list(c.anchors)
        for p, log in (("o", o), ("c", c)):
            if log.finalize_sig is not None:
                proof["cosign_" + p] = log.finalize_sig.hex()
        proof["status"] = "complete" if (o.finalize_sig and c.finalize_sig) else \
            ("client_final" if c.finalize_sig else "operator_final")
        proof["n_pubkey"] = self.pk.hex()
        proof["n_key_id"] = self.key_id
        return self._sign(proof)

    def _sign(self, proof):
        proof = {k: proof[k] for k in PROOF_KEYS if k in proof and k != "n_sig"}
        proof["n_sig"] = nf.ed25519_sign(self.key, nf.proof_signing_bytes(proof)).hex()
        return proof

    def _finalize_failure(self, proof, name, party):
        p = dict(proof)
        own, other = ("cosign_c", "cosign_o") if party == "C" else ("cosign_o", "cosign_c")
        if name == "wrong_sid":
            p["session_id"] = p["session_id"] + "-other"
            return self._sign(p)
        if name == "bad_nsig":
            sig = bytearray(bytes.fromhex(p["n_sig"]))
            sig[10] ^= 0x40
            p["n_sig"] = sig.hex()
            return p
        if name == "upper_cosign":
            p[own] = p[own].upper()
            return self._sign(p)
        if name == "only_cosign_o":  # only the other party's co-signature
            p[other] = p.pop(own)
            return self._sign(p)
        if name == "bad_root":
            key = "merkle_root_" + party.lower()
            p[key] = nf.sha256(b"not the root" + bytes.fromhex(p.get(key, ""))).hex()
            return self._sign(p)
        if name == "nonhex_root":  # the signature stays the one over the real root
            p["merkle_root_" + party.lower()] = "zz" * 32
            return p
        return p

    # ---- the operator peer ---------------------------------------------------------------------

    def start_peer(self, s, mode, delay=None):
        delay = self.kx_config["delay"] if delay is None else delay
        peer = kx_operator.OperatorPeer(s.sid, self.operator_key, s.client_pk, mode=mode,
                                        timeout=self.kx_config["timeout"])
        self.peers[s.sid] = peer

        async def go():
            if delay:
                await asyncio.sleep(delay)
            self.event("kx_peer", session_id=s.sid, status="running", mode=mode)
            async with kx_operator.HttpMailbox(self.base_url, s.org, s.sid, "O", self.client_ssl) as mb:
                await peer.run(mb)
            self.event("kx_peer", session_id=s.sid, status=peer.status, mode=mode, error=peer.error)

        self.peer_tasks.append(asyncio.ensure_future(go()))
        return peer

    # ---- control -------------------------------------------------------------------------------

    async def c_mode(self, request):
        body = await request.json()
        try:
            self.set_modes(body)
        except Reject as r:
            return web.json_response({"ok": False, "error": r.reason}, status=400)
        return web.json_response({"ok": True, "modes": self.modes})

    async def c_params(self, request):
        body = await request.json()
        for k, v in body.items():
            if k not in self.params or (k == "anchor_mode" and v not in ("chunk", "interval")):
                return web.json_response({"ok": False, "error": f"bad parameter {k}={v!r}"}, status=400)
            self.params[k] = v
        return web.json_response({"ok": True, "params": self.params})

    async def c_events(self, request):
        since = int(request.query.get("since", "0"))
        return web.json_response({"events": self.events[since:], "next": len(self.events)})

    async def c_reset(self, request):
        for t in self.peer_tasks:
            t.cancel()
        self._reset_state()
        return web.json_response({"ok": True, **self.info()})

    async def c_info(self, request):
        return web.json_response(self.info())

    def _session_json(self, s):
        out = {"session_id": s.sid, "org": s.org, "operator_pk": s.operator_pk.hex(),
               "client_pk": s.client_pk.hex(), "started_at": s.started_at,
               "mailbox": [{"seq": q, "from": f, "message": m.decode("utf-8", "replace")}
                           for q, f, m in s.mailbox],
               "proof": s.proof}
        for p, log in s.parties.items():
            out["party_" + p.lower()] = {
                "seqs": log.seqs, "leaves": [x.hex() for x in log.leaves],
                "merkle_root": nf.merkle_root(log.leaves).hex(), "anchors": log.anchors,
                "finalize": getattr(log, "finalized", None)}
        return out

    async def c_sessions(self, request):
        sid = request.query.get("session_id")
        if sid:
            s = self.sessions.get(sid)
            if s is None:
                return web.json_response({"error": "unknown session"}, status=404)
            return web.json_response(self._session_json(s))
        return web.json_response({"sessions": [self._session_json(s) for s in self.sessions.values()]})

    async def c_kx_peer(self, request):
        if request.method == "GET":
            sid = request.query.get("session_id")
            if sid is None and self.peers:
                sid = list(self.peers)[-1]
            peer = self.peers.get(sid)
            return web.json_response({"config": self.kx_config, "peer": peer.to_json() if peer else None})
        body = await request.json()
        if "mode" in body and body["mode"] not in kx_operator.MODES:
            return web.json_response({"ok": False, "error": f"unknown mode {body['mode']!r}"}, status=400)
        if body.get("start"):
            s = self.sessions.get(body.get("session_id"))
            if s is None:
                return web.json_response({"ok": False, "error": "unknown session"}, status=404)
            peer = self.start_peer(s, body.get("mode", self.kx_config["mode"]), body.get("delay", 0))
            return web.json_response({"ok": True, "peer": peer.to_json()})
        for k in ("mode", "auto", "delay", "timeout"):
            if k in body:
                self.kx_config[k] = body[k]
        return web.json_response({"ok": True, "config": self.kx_config})

    async def c_decrypt(self, request):
        body = await request.json()
        sid, party = body.get("session_id"), body.get("party", "C")
        s = self.sessions.get(sid)
        peer = self.peers.get(sid)
        if s is None or peer is None or peer.keys is None or party not in ("O", "C"):
            return web.json_response({"ok": False, "error": "no session with keys"}, status=404)
        log = s.parties[party]
        seqs = [int(body["seq"])] if "seq" in body else list(log.seqs)
        chunks = []
        for seq in seqs:
            sealed = log.sealed.get(seq)
            if sealed is None:
                chunks.append({"seq": seq, "error": "not anchored"})
                continue
            try:
                env, payload, canon = peer.decode_sealed(seq, sealed, party)
            except nf.FormatError as e:
                chunks.append({"seq": seq, "error": str(e)})
                continue
            env = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in env.items()}
            chunks.append({"seq": seq, "envelope": env, "envelope_cbor": canon.hex(),
                           "payload_size": len(payload),
                           "payload_b64": base64.b64encode(payload).decode() if body.get("payload") else None})
        return web.json_response({"ok": True, "chunks": chunks})

    # ---- wiring --------------------------------------------------------------------------------

    def app(self):
        app = web.Application(client_max_size=4 * 1024 * 1024)
        r = app.router
        # The client routes also answer under any path prefix (a base URL with a path).
        for base in (API, "/{prefix:[A-Za-z0-9._~/-]+}" + API):
            r.add_post(base + "/session", self._wrap("open", self.open))
            r.add_post(base + "/kx", self._wrap("kx", self.kx_post, "POST"))
            r.add_get(base + "/kx", self._wrap("kx", self.kx_get, "GET"))
            r.add_post(base + "/ingest", self._wrap("ingest", self.ingest))
            r.add_post(base + "/finalize", self._wrap("finalize", self.finalize))
        r.add_post(CONTROL + "/mode", self.c_mode)
        r.add_post(CONTROL + "/params", self.c_params)
        r.add_get(CONTROL + "/events", self.c_events)
        r.add_post(CONTROL + "/reset", self.c_reset)
        r.add_get(CONTROL + "/info", self.c_info)
        r.add_get(CONTROL + "/sessions", self.c_sessions)
        r.add_get(CONTROL + "/kx-peer", self.c_kx_peer)
        r.add_post(CONTROL + "/kx-peer", self.c_kx_peer)
        r.add_post(CONTROL + "/decrypt", self.c_decrypt)
        return app

    async def start(self, paths, host="127.0.0.1", port=0):
        """Serves over TLS with the reference certificate; returns the base URL."""
        runner = web.AppRunner(self.app(), access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, host, port, ssl_context=server_tls(paths))
        await site.start()
        port = runner.addresses[0][1]
        self.base_url = f"https://{host}:{port}"
        self.client_ssl = ssl.create_default_context(cafile=paths["ca.pem"])
        self.runner = runner
        return self.base_url


def add_arguments(ap, prefix=""):
    ap.add_argument(f"--{prefix}org", help="the only organisation served (default: any)")
    ap.add_argument(f"--{prefix}seed", help="notary signing key seed, 64 hex digits (default: random)")
    ap.add_argument(f"--{prefix}operator-seed", help="operator identity key seed, 64 hex digits (default: random)")


def from_args(args, prefix="", console=False):
    get = lambda name: getattr(args, (prefix + name).replace("-", "_"))  # noqa: E731
    seed, op = get("seed"), get("operator-seed")
    return Notary(org=get("org"), notary_seed=bytes.fromhex(seed) if seed else None,
                  operator_seed=bytes.fromhex(op) if op else None, console=console)


async def _main(args):
    paths = make_pki(args.state_dir)
    notary = from_args(args, console=args.console)
    await notary.start(paths, args.host, args.port)
    info = notary.info()
    info.update({"port": int(notary.base_url.rsplit(":", 1)[1]), "ca": paths["ca.pem"]})
    print(json.dumps(info), flush=True)
    await asyncio.Event().wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--state-dir", required=True, help="where the CA and certificate are written")
    ap.add_argument("--console", action="store_true", help="print every event")
    add_arguments(ap)
    args = ap.parse_args()
    try:
        asyncio.run(_main(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
