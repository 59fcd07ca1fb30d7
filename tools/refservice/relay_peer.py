#!/usr/bin/python3
"""The test relay for the relay route: certificates, pins and the quic_relay process.

quic_relay (tools/refservice/quic_relay, built with the tests, path in $SORVEL_QUIC_RELAY)
is the QUIC server; this module makes what it serves and drives it:

- `make_certs(dir)` writes three certificate sets and computes their pins here, from the
  certificates' SubjectPublicKeyInfo, independently of the client's code:
    "leaf":  a self-signed certificate with its key (pin: its own key)
    "other": another self-signed certificate with another key (serve it to fail the pin check)
    "chain": a leaf issued by an intermediate issued by a root; the served file holds leaf and
             intermediate; "pin" is the leaf's key, "intermediate_pin" the intermediate's
- `RelayPeer(certs["leaf"], "--expect-token", tok, ...)` starts quic_relay with the extra
  options of its README, reads its JSON lines into `events` and offers `wait_event`,
  `command`, `close`.
- `BlackHole()` is a UDP socket that reads and never answers; `closed_port()` a port nothing
  listens on.

Run by hand:
    /usr/bin/python3 tools/refservice/relay_peer.py certs DIR       # prints the sets as JSON
    /usr/bin/python3 tools/refservice/relay_peer.py serve [quic_relay options...]
"""

import datetime
import hashlib
import ipaddress
import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

ALPN = "sorvel-relay/1"
HOST_NAME = "relay.test"


def spki_pin(cert):
    """Lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo."""
    spki = cert.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(spki).hexdigest()


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject_key, subject, issuer_key, issuer, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(_name(subject))
         .issuer_name(_name(issuer))
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(minutes=5))
         .not_valid_after(now + datetime.timedelta(days=2))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if not ca:
        b = b.add_extension(x509.SubjectAlternativeName([
            x509.DNSName(HOST_NAME), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def _write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chmod(path, 0o600)


def _write_certs(path, certs):
    with open(path, "wb") as f:
        for c in certs:
            f.write(c.public_bytes(serialization.Encoding.PEM))


def make_certs(directory):
    """Writes the three certificate sets into `directory`; returns them as a dict."""
    os.makedirs(directory, exist_ok=True)
    out = {}
    for name in ("leaf", "other"):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = _cert(key, HOST_NAME, key, HOST_NAME, ca=False)
        cpath = os.path.join(directory, name + ".pem")
        kpath = os.path.join(directory, name + ".key")
        _write_certs(cpath, [cert])
        _write_key(kpath, key)
        out[name] = {"cert": cpath, "key": kpath, "pin": spki_pin(cert),
                     "der": os.path.join(directory, name + ".der")}
        with open(out[name]["der"], "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.DER))
    root_key = ec.generate_private_key(ec.SECP256R1())
    inter_key = ec.generate_private_key(ec.SECP256R1())
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    inter = _cert(inter_key, "Relay Test Intermediate", root_key, "Relay Test Root", ca=True)
    leaf = _cert(leaf_key, HOST_NAME, inter_key, "Relay Test Intermediate", ca=False)
    cpath = os.path.join(directory, "chain.pem")
    kpath = os.path.join(directory, "chain.key")
    _write_certs(cpath, [leaf, inter])
    _write_key(kpath, leaf_key)
    out["chain"] = {"cert": cpath, "key": kpath, "pin": spki_pin(leaf),
                    "intermediate_pin": spki_pin(inter)}
    return out


def relay_binary():
    path = os.environ.get("SORVEL_QUIC_RELAY")
    if path:
        return path
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", "build", "tools", "quic_relay")


class RelayPeer:
    """A running quic_relay: `port`, `events` (parsed report lines), `wait_event`."""

    def __init__(self, certset, *options, binary=None):
        argv = [binary or relay_binary()]
        if certset is not None:
            argv += ["--cert", certset["cert"], "--key", certset["key"]]
        argv += [str(o) for o in options]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.events = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        first = self.wait_event("listening", timeout=10)
        if first is None:
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.close()
            raise RuntimeError("quic_relay did not start: " + err.strip())
        self.port = first["port"]

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line:
                continue
            try:
                ev = json.loads(line)
            except ValueError:
                ev = {"event": "unparsed", "line": line}
            with self._cv:
                self.events.append(ev)
                self._cv.notify_all()
        with self._cv:
            self.events.append({"event": "exit"})
            self._cv.notify_all()

    def wait_event(self, name, pred=None, timeout=10.0, start=0):
        """The first event named `name` (from index `start`) for which pred holds, or None."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for ev in self.events[start:]:
                    if ev.get("event") == name and (pred is None or pred(ev)):
                        return ev
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(left)

    def all(self, name):
        with self._cv:
            return [e for e in self.events if e.get("event") == name]

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (BrokenPipeError, ValueError, OSError):
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class BlackHole:
    """A UDP socket on 127.0.0.1 that reads everything and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self._stop = False
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self.sock.settimeout(0.2)
        self._thread.start()

    def _drain(self):
        while not self._stop:
            try:
                self.sock.recv(65536)
                self.received += 1
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def closed_port():
    """A UDP port on 127.0.0.1 that nothing listens on (bound once, then released)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "certs":
        print(json.dumps(make_certs(sys.argv[2])))
        return 0
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            certs = make_certs(d)
            print(json.dumps({"pins": [certs["leaf"]["pin"]]}), flush=True)
            argv = [relay_binary(), "--cert", certs["leaf"]["cert"], "--key",
                    certs["leaf"]["key"]] + sys.argv[2:]
            return subprocess.call(argv)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
