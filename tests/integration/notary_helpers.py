"""Test-side handle on the reference notary (tools/refservice/notary.py, NOTARY.md).

`NotaryControl(info, ca)` wraps the control routes under /ref/notary/ over TLS; conftest's
`notary` fixture hands one out after a reset. `env(org)` gives the client's three switches.
"""

import json
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

WAIT = 30.0


class NotaryControl:
    def __init__(self, info, ca):
        self.url = info["url"]
        self.notary_pk = info["notary_pk"]
        self.n_key_id = info["n_key_id"]
        self.operator_pk = info["operator_pk"]
        self.ca = ca
        self.ssl = ssl.create_default_context(cafile=ca)

    def call(self, method, path, body=None, query=None, headers=None, raw=None):
        """(status, headers, body bytes) of one request to the notary; never raises on a status."""
        url = self.url + path + ("?" + urllib.parse.urlencode(query) if query else "")
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        hdrs = {"Content-Type": "application/json"} if data is not None else {}
        hdrs.update(headers or {})
        req = urllib.request.Request(url, data=data, method=method, headers=hdrs)
        try:
            with urllib.request.urlopen(req, timeout=WAIT, context=self.ssl) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def _control(self, method, path, body=None, query=None):
        status, _, data = self.call(method, "/ref/notary" + path, body, query)
        if status != 200:
            raise AssertionError(f"notary control {path}: HTTP {status} {data[:200]!r}")
        return json.loads(data)

    def env(self, org="org-test"):
        return {"SORVEL_NOTARY_URL": self.url, "SORVEL_NOTARY_ORG": org,
                "SORVEL_NOTARY_OPERATOR_PK": self.operator_pk}

    def reset(self):
        return self._control("POST", "/reset", {})

    def modes(self, **routes):
        """modes(ingest={"mode": "500", "count": 2}); a route given None is cleared."""
        return self._control("POST", "/mode", routes)

    def params(self, **params):
        """params(anchor_mode="interval", anchor_interval_seconds=5, max_ms=..., max_bytes=...)."""
        return self._control("POST", "/params", params)

    def kx_config(self, **config):
        """kx_config(mode="bad_sig_o", auto=True, delay=0, timeout=120)."""
        return self._control("POST", "/kx-peer", config)

    def start_peer(self, session_id, mode="normal", delay=0):
        return self._control("POST", "/kx-peer", {"start": True, "session_id": session_id,
                                                  "mode": mode, "delay": delay})["peer"]

    def peer(self, session_id=None):
        q = {"session_id": session_id} if session_id else None
        return self._control("GET", "/kx-peer", query=q)["peer"]

    def wait_peer(self, session_id=None, statuses=("done", "failed", "silent", "withheld"), timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            p = self.peer(session_id)
            if p is not None and p["status"] in statuses:
                return p
            time.sleep(0.05)
        raise AssertionError(f"operator peer did not reach {statuses}")

    def events(self, kind=None, since=0):
        evs = self._control("GET", "/events", query={"since": since})["events"]
        return [e for e in evs if kind is None or e["kind"] == kind]

    def wait_event(self, pred, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for e in self.events():
                if pred(e):
                    return e
            time.sleep(0.05)
        raise AssertionError("notary: expected event did not come")

    def sessions(self):
        return self._control("GET", "/sessions")["sessions"]

    def session(self, session_id):
        return self._control("GET", "/sessions", query={"session_id": session_id})

    def decrypt(self, session_id, seq=None, party="C", payload=False):
        body = {"session_id": session_id, "party": party, "payload": payload}
        if seq is not None:
            body["seq"] = seq
        return self._control("POST", "/decrypt", body)["chunks"]
