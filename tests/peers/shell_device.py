"""A device agent's shell endpoints over pinned TLS 1.3 (pyOpenSSL), with WebSocket framing of its
own: the direct LAN endpoint (`/v1/support/connect`) and the USB recovery endpoints
(`/v1/usb/hello`, `/v1/usb/connect`).

The device shows a self-signed certificate for its Ed25519 key (`keys[i]` for the i-th TLS
connection, the last one for every later connection), optionally followed by a second certificate
or replaced by an RSA one, and asks for a client certificate, which it requires and whose key it
compares with the key the grant names. After the WebSocket upgrade it runs the terminal side of the
support stream: "ready", each of the `banner` chunks as a data chunk of its own, a prompt as one
data chunk, then every operator chunk is acknowledged and its terminal record logged; an input that
holds "exit\\r" or the byte 0x04 ends the session with `end_reason` after the `farewell` chunk
("bye\\r\\n"). On the USB link it asks for `leases` renewals first. With `redirect` set it answers
every request with a redirect there instead.

Everything it sees goes into `events` (and, run as a module, to standard output as JSON lines).
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import socket
import sys
import threading
import time
import uuid

from cryptography.hazmat.primitives.asymmetric import ed25519, rsa
from OpenSSL import SSL, crypto

from peers.relay import _GUID, Closed, Device
from peers.support_api import session_route, valid_grant
from peers.tls_device import TLSListener, certificate, client_key, raw, read_body, read_head

PROMPT = b"molv-device$ "


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def sign_proof(key: ed25519.Ed25519PrivateKey, identity: dict) -> dict:
    payload = b64(json.dumps(identity, separators=(",", ":")).encode())
    signature = key.sign(b"molvex-usb-proof-v1." + payload.encode())
    return {"payload": payload, "signature": b64(signature)}


class WebSocket(Device):
    """The server side of one upgraded connection, framed as the relay peer frames it."""

    def __init__(self, conn: SSL.Connection):
        super().__init__(conn, "")

    def send(self, message: dict) -> None:
        self.send_text(json.dumps(message, separators=(",", ":")))


class ShellDevice:
    def __init__(self, host: str, port: int = 0, *, mode: str = "direct", keys=None,
                 second_certificate: bool = False, rsa_key: bool = False, leases: int = 0,
                 lease_changes: dict | None = None, end_reason: str = "finished",
                 identity: dict | None = None, authorization: dict | None = None,
                 scope: int = 0, log=None, server_cert=None, direct_device=None,
                 grant_changes: dict | None = None, control: tuple = ("waiting", "ready"),
                 control_later: tuple[str, ...] = (), usb_device_key: bytes | None = None,
                 lease_extra: dict | None = None, redirect: str | None = None,
                 banner: tuple[bytes, ...] = (), farewell: bytes = b"bye\r\n"):
        self.mode = mode
        self.banner = banner
        self.farewell = farewell
        self.keys = keys or [ed25519.Ed25519PrivateKey.generate()]
        self.second_certificate = second_certificate
        self.rsa_key = rsa.generate_private_key(65537, 2048) if rsa_key else None
        self.leases = leases
        self.lease_changes = lease_changes or {}
        self.end_reason = end_reason
        self.identity = identity or {}
        self.authorization = authorization
        self.session = "s-" + str(uuid.uuid4())
        self.server_cert = server_cert
        self.direct_device = direct_device
        self.grant_changes = grant_changes or {}
        self.control = control
        self.control_later = control_later
        self.usb_device_key = usb_device_key
        self.grants: dict[str, dict] = {}
        self.lease_extra = lease_extra or {}
        self.redirect = redirect
        self.events: list[dict] = []
        self._log = log
        self._lock = threading.Lock()
        self._listener = TLSListener(host, port, scope)
        self.port = self._listener.port

    @property
    def public_key(self) -> bytes:
        return raw(self.keys[0].public_key())

    def event(self, **fields) -> None:
        with self._lock:
            self.events.append(fields)
        if self._log is not None:
            self._log(fields)

    def __enter__(self) -> ShellDevice:
        self._listener.start(self._context, self._serve,
                             lambda index, e: self.event(handshake_error=repr(e),
                                                         connection=index))
        return self

    def __exit__(self, *exc) -> None:
        self._listener.stop()

    def _context(self, index: int) -> SSL.Context:
        key = self.keys[min(index, len(self.keys) - 1)]
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        if self.server_cert is not None:
            # The management service and its relay: a certificate from the tests' authority.
            ctx.use_certificate_file(str(self.server_cert.cert_path))
            ctx.use_privatekey_file(str(self.server_cert.key_path))
            return ctx
        ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
        shown = self.rsa_key or key
        ctx.use_privatekey(crypto.PKey.from_cryptography_key(shown))
        ctx.use_certificate(crypto.X509.from_cryptography(certificate(shown, "device")))
        if self.second_certificate:
            other = ed25519.Ed25519PrivateKey.generate()
            ctx.add_extra_chain_cert(crypto.X509.from_cryptography(certificate(other, "issuer")))
        ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *args: True)
        return ctx

    def _serve(self, conn: SSL.Connection, index: int) -> None:
        client = client_key(conn) or b""
        try:
            head = read_head(conn)
            if head is None:
                return
            method, target, header_list, rest = head
            headers = {n.lower(): v for n, v in header_list}
            self.event(request=target, method=method, connection=index, client_key=b64(client),
                       headers=headers)
            self._route(conn, method, target, headers, rest, client, index)
        except (SSL.Error, OSError, EOFError, ValueError, Closed) as e:
            self.event(connection_error=repr(e), connection=index)

    @staticmethod
    def _reply(conn: SSL.Connection, status: int, body: dict, location: str | None = None) -> None:
        data = json.dumps(body).encode()
        extra = f"Location: {location}\r\n" if location else ""
        conn.sendall(f"HTTP/1.1 {status} Reply\r\nContent-Type: application/json\r\n{extra}"
                     f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n".encode() + data)

    def proof(self, client: bytes, index: int, **changes) -> dict:
        key = self.keys[min(index, len(self.keys) - 1)]
        public = raw(key.public_key())
        identity = {"version": 1, "organization": "acme", "project": "kiosk", "board": "rpi5",
                    "medium": "sd", "deviceId": hashlib.sha256(public).hexdigest(),
                    "publicKey": b64(public), "clientPublicKey": b64(client), "id": self.session,
                    "nonce": os.urandom(32).hex(), **self.identity, **changes}
        return sign_proof(key, identity)

    @staticmethod
    def _read_body(conn, headers, rest) -> bytes:
        return read_body(conn, int(headers.get("content-length", "0")), rest)[0]

    def _relay(self, conn, method, target, headers, rest) -> None:
        parts = target.split("/")
        route = session_route(method, target)
        if route == "grant":
            body = json.loads(self._read_body(conn, headers, rest))
            self.event(grant_request=body, authorization=headers.get("authorization"))
            grant = valid_grant(body)
            grant["authorization"] = {"payload": b64(b"granted " + grant["id"].encode()),
                                      "signature": b64(b"s" * 64)}
            if body.get("transport") == "lan" and self.direct_device is not None:
                grant["lanTransport"] = {"version": 1, "publicKey": b64(self.direct_device.public_key),
                                         "port": self.direct_device.port}
            grant.update(self.grant_changes)
            grant = {k: v for k, v in grant.items() if v is not None}
            self.grants[grant["id"]] = grant
            return self._reply(conn, 200, grant)
        if route == "revoke":
            self.event(revoked=parts[-1])
            return self._reply(conn, 200, {})
        if method == "POST" and target.endswith("/usb-recovery"):
            body = json.loads(self._read_body(conn, headers, rest))
            self.event(usb_request=body, authorization=headers.get("authorization"))
            return self._reply(conn, 200, {
                "authorization": {"payload": b64(b"usb " + body["proof"]["payload"][:16].encode()),
                                  "signature": b64(b"u" * 64)},
                "devicePublicKey": b64(self.usb_device_key or b"")})
        if method == "GET" and target.endswith("/connect") and len(parts) == 9:
            sid = parts[7]
            grant = self.grants.get(sid)
            if grant is None or headers.get("authorization") != "Bearer " + grant["token"]:
                return self._reply(conn, 403, {"error": "relay refused"})
            ws = self._upgrade(conn, headers, rest)
            if grant.get("transport") == "lan":
                return self._control(ws, sid)
            return self._stream(ws, sid, b"", 0)
        return self._reply(conn, 404, {"error": "unknown endpoint"})

    def _control(self, ws: WebSocket, sid: str) -> None:
        # Each item of control: an operation of this session, a whole message (a dict), a binary
        # message (bytes, or ("binary", op) for an operation of this session), or None for the
        # relay going away.
        for item in self.control:
            if item is None:
                return
            if isinstance(item, bytes):
                ws.send_raw(ws.frame(item, opcode=2))
                continue
            if isinstance(item, tuple):  # ("binary", op): that operation as a binary message
                frame = {"type": "support", "support": {"op": item[1], "id": sid}}
                ws.send_raw(ws.frame(json.dumps(frame).encode(), opcode=2))
                continue
            ws.send(item if isinstance(item, dict) else
                    {"type": "support", "support": {"op": item, "id": sid}})
        if self.control_later:
            for _ in range(400):
                if any("record" in e for e in self.direct_device.events):
                    break
                time.sleep(0.025)
            for op in self.control_later:
                ws.send({"type": "support", "support": {"op": op, "id": sid}})
        while True:
            try:
                self.event(control_frame=ws.recv())
            except Closed:
                return

    def _route(self, conn, method, target, headers, rest, client, index) -> None:
        if self.redirect is not None:
            return self._reply(conn, 302, {}, location=self.redirect)
        if self.mode == "relay":
            return self._relay(conn, method, target, headers, rest)
        if self.mode == "usb" and method == "GET" and target == "/v1/usb/hello":
            return self._reply(conn, 200, self.proof(client, index))
        upgrade = headers.get("upgrade", "").lower() == "websocket"
        if self.mode == "direct" and target == "/v1/support/connect" and upgrade:
            try:
                support = json.loads(base64.b64decode(headers["molvex-support"], validate=True))
            except (KeyError, ValueError):
                return self._reply(conn, 403, {"error": "no support header"})
            self.event(support_header=support)
            if support.get("clientPublicKey") != b64(client) or support.get("op") != "open":
                return self._reply(conn, 403, {"error": "client certificate not granted"})
            return self._stream(self._upgrade(conn, headers, rest), support["id"], client, index)
        if self.mode == "usb" and target == "/v1/usb/connect" and upgrade:
            try:
                grant = json.loads(base64.b64decode(headers["molvex-usb-grant"], validate=True))
            except (KeyError, ValueError):
                return self._reply(conn, 403, {"error": "no grant"})
            self.event(usb_grant=grant)
            if self.authorization is not None and grant != self.authorization:
                return self._reply(conn, 403, {"error": "grant refused"})
            return self._stream(self._upgrade(conn, headers, rest), self.session, client, index)
        return self._reply(conn, 404, {"error": "unknown endpoint"})

    @staticmethod
    def _upgrade(conn, headers, rest) -> WebSocket:
        # molv sends nothing before the upgrade's answer.
        assert rest == b"", rest
        accept = b64(hashlib.sha1(headers["sec-websocket-key"].encode() + _GUID).digest())
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        return WebSocket(conn)

    def _stream(self, ws: WebSocket, sid: str, client: bytes, index: int) -> None:
        def support(op: str, **fields) -> dict:
            return {"type": "support", "support": {"op": op, "id": sid, **fields}}

        seq = 0

        def send_data(data: bytes) -> None:
            nonlocal seq
            seq += 1
            ws.send(support("data", seq=seq, data=b64(data)))
            while True:
                frame = receive()
                if frame is None:
                    raise EOFError
                if frame.get("type") == "support" and frame["support"].get("op") == "ack":
                    assert frame["support"].get("seq") == seq, frame
                    return
                handle(frame)

        def receive() -> dict | None:
            try:
                frame = ws.recv()
            except Closed:
                self.event(closed=True)
                return None
            self.event(frame=frame)
            return frame

        ended = False

        def handle(frame: dict) -> None:
            nonlocal ended
            body = frame.get("support") or {}
            if body.get("op") != "data":
                return
            data = base64.b64decode(body["data"], validate=True)
            ws.send(support("ack", seq=body["seq"]))
            record = json.loads(data)
            self.event(record=record)
            if "input" in record:
                keys = base64.b64decode(record["input"], validate=True)
                if b"exit\r" in keys or b"\x04" in keys:
                    ended = True

        for _ in range(self.leases):
            ws.send({"usbProof": self.proof(client, index, **self.lease_changes),
                     "type": "usb-lease", **self.lease_extra})
            while True:
                frame = receive()
                if frame is None:
                    return
                if frame.get("type") == "usb-grant":
                    break
        ws.send(support("ready"))
        for chunk in self.banner:
            send_data(chunk)
        send_data(PROMPT)
        while not ended:
            frame = receive()
            if frame is None:
                return
            handle(frame)
        send_data(self.farewell)
        ws.send(support("end", reason=self.end_reason))
        while receive() is not None:
            pass


class _Certificate:
    def __init__(self, cert_path: str, key_path: str):
        self.cert_path, self.key_path = cert_path, key_path


def main(config: dict) -> None:
    """Runs a device or the relay from config until terminated, for a test that needs it inside a
    network namespace: keys as hex seeds, "interface" the scope of a link-local host, "cert" and
    "key" the relay's certificate files. Events go to standard output as JSON lines."""
    options = {k: v for k, v in config.items()
               if k not in ("host", "port", "keys", "interface", "cert", "key", "usb_device_key")}
    if "keys" in config:
        options["keys"] = [ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(k))
                           for k in config["keys"]]
    if "interface" in config:
        options["scope"] = socket.if_nametoindex(config["interface"])
    if "cert" in config:
        options["server_cert"] = _Certificate(config["cert"], config["key"])
    if "usb_device_key" in config:
        options["usb_device_key"] = bytes.fromhex(config["usb_device_key"])
    device = ShellDevice(config["host"], config.get("port", 0),
                         log=lambda e: print(json.dumps(e), flush=True), **options)
    with device:
        print(json.dumps({"ready": True, "port": device.port, "session": device.session}),
              flush=True)
        threading.Event().wait()


if __name__ == "__main__":
    main(json.loads(sys.argv[1]))
