"""A device's development endpoint on loopback: HTTPS over TLS 1.3 with pyOpenSSL.

The device shows a self-signed certificate for its own Ed25519 transport key (optionally followed
by an issuer's certificate) and pins nothing: it asks for a client certificate, takes any, and
then checks the request the way a device checks molv's: POST /v1/development, a
"Molvex-Local-Grant" header holding {"payload", "signature"} whose signature verifies with the
service's grant key, whose payload names this device, has not expired by the device's clock
(`clock_offset` seconds ahead of the real one) and names the client certificate's key, and a body
whose first line is a request of the grant's session. A refusal is 403 {"error": reason}.
Otherwise the reply is `reply` (a `peers.http.Reply`; a ready status by default), or, when `store`
is set, the answer of that `peers.dev_store.DevStore` (a refusal there is 409 {"error"}). Every request is
logged in `calls`: method, target, headers, body, the client certificate's raw key and the reason
of a refusal.
"""

from __future__ import annotations

import base64
import json
import threading
import time
from dataclasses import dataclass

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519
from OpenSSL import SSL, crypto

from peers.dev_store import DevStore, Refused
from peers.http import Reply
from peers.tls_device import TLSListener, certificate, client_key, raw, read_body, read_head


@dataclass
class Call:
    method: str
    target: str
    headers: list[tuple[str, str]]
    body: bytes
    client_key: bytes | None
    refusal: str | None

    def header(self, name: str) -> str | None:
        return next((v for n, v in self.headers if n.lower() == name.lower()), None)


class DevDevice:
    def __init__(self, device_id: str, grant_key: ed25519.Ed25519PublicKey, *,
                 host: str = "127.0.0.1", with_issuer: bool = False):
        self.device_id = device_id
        self.grant_key = grant_key
        self.host = host
        self.key = ed25519.Ed25519PrivateKey.generate()
        self.public_key = raw(self.key.public_key())
        self.clock_offset = 0
        self.reply: Reply | None = None
        self.store: DevStore | None = None
        self.calls: list[Call] = []
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
        ctx.use_privatekey(crypto.PKey.from_cryptography_key(self.key))
        if with_issuer:
            issuer = ed25519.Ed25519PrivateKey.generate()
            ctx.use_certificate(crypto.X509.from_cryptography(
                certificate(self.key, "device", (issuer, "device issuer"))))
            ctx.add_extra_chain_cert(crypto.X509.from_cryptography(
                certificate(issuer, "device issuer")))
        else:
            ctx.use_certificate(crypto.X509.from_cryptography(certificate(self.key, "device")))
        ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *args: True)
        self._ctx = ctx
        self._lock = threading.Lock()
        self._listener = TLSListener(host)
        self.port = self._listener.port
        self.handshake_errors: list[str] = []

    # Life cycle ---------------------------------------------------------------------------

    def __enter__(self) -> DevDevice:
        self._listener.start(lambda index: self._ctx, self._serve,
                             lambda index, e: self.handshake_errors.append(repr(e)))
        return self

    def __exit__(self, *exc) -> None:
        self._listener.stop()

    # One connection -----------------------------------------------------------------------

    def _serve(self, conn: SSL.Connection, index: int) -> None:
        key = client_key(conn)
        buffer = b""
        try:
            while not self._listener.stopping:
                head = read_head(conn, buffer)
                if head is None:
                    return
                method, target, headers, buffer = head
                length = int(next((v for n, v in headers if n.lower() == "content-length"), 0))
                body, buffer = read_body(conn, length, buffer)
                call = Call(method, target, headers, body, key, None)
                call.refusal = self._refusal(call)
                with self._lock:
                    self.calls.append(call)
                reply = self._answer(call)
                self._send(conn, reply)
        except (SSL.Error, OSError, ValueError, EOFError):
            return

    def _refusal(self, call: Call) -> str | None:
        if call.method != "POST" or call.target != "/v1/development":
            return "unknown endpoint"
        try:
            grant = json.loads(call.header("Molvex-Local-Grant") or "")
            payload = base64.b64decode(grant["payload"], validate=True)
            self.grant_key.verify(base64.b64decode(grant["signature"], validate=True), payload)
            access = json.loads(payload)
        except (ValueError, KeyError, TypeError, InvalidSignature):
            return "invalid grant"
        if access.get("deviceId") != self.device_id:
            return "grant for another device"
        if access.get("expiresAt", 0) <= time.time() + self.clock_offset:
            return "grant expired"
        if call.client_key is None or access.get("clientPublicKey") != base64.b64encode(
                call.client_key).decode():
            return "grant for another client"
        try:
            request = json.loads(call.body.split(b"\n", 1)[0])
        except ValueError:
            return "invalid request"
        if request.get("session") != access.get("session"):
            return "request of another session"
        return None

    def _answer(self, call: Call) -> Reply:
        if call.refusal is not None:
            return Reply.json({"error": call.refusal}, 403)
        if self.store is not None:
            line, _, payload = call.body.partition(b"\n")
            try:
                return Reply.json(self.store.handle(json.loads(line), payload))
            except Refused as e:
                return Reply.json({"error": str(e)}, 409)
        return self.reply if self.reply is not None else Reply.json({"ready": True})

    @staticmethod
    def _send(conn: SSL.Connection, reply: Reply) -> None:
        body = reply.body if isinstance(reply.body, bytes) else b"".join(reply.body)
        headers = list(reply.headers)
        if not any(n.lower() == "content-length" for n, _ in headers):
            headers.append(("Content-Length", str(len(body))))
        head = f"HTTP/1.1 {reply.status} {reply.reason or 'Reply'}\r\n"
        head += "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        conn.sendall(head.encode("latin-1") + body)
