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
import datetime
import json
import socket
import struct
import threading
import time
from dataclasses import dataclass

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import NameOID
from OpenSSL import SSL, crypto

from peers.dev_store import DevStore, Refused
from peers.http import Reply


def _raw(key) -> bytes:
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def _certificate(key: ed25519.Ed25519PrivateKey, name: str,
                 issuer: tuple[ed25519.Ed25519PrivateKey, str] | None = None) -> x509.Certificate:
    now = datetime.datetime.now(datetime.timezone.utc)
    signer, issuer_name = issuer if issuer else (key, name)
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name)]))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(hours=1))
            .sign(signer, None))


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
        self.public_key = _raw(self.key.public_key())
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
                _certificate(self.key, "device", (issuer, "device issuer"))))
            ctx.add_extra_chain_cert(crypto.X509.from_cryptography(
                _certificate(issuer, "device issuer")))
        else:
            ctx.use_certificate(crypto.X509.from_cryptography(_certificate(self.key, "device")))
        ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *args: True)
        self._ctx = ctx
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._threads: list[threading.Thread] = []
        self._open: list[socket.socket] = []
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self.handshake_errors: list[str] = []

    # Life cycle ---------------------------------------------------------------------------

    def __enter__(self) -> DevDevice:
        thread = threading.Thread(target=self._accept, name="dev-device-accept", daemon=True)
        self._threads.append(thread)
        thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stopping.set()
        with self._lock:
            for sock in self._open:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in list(self._threads):
            thread.join(10)
        self._listener.close()

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            sock.settimeout(None)
            # A timeout through Python would make the socket non-blocking, which pyOpenSSL does
            # not drive.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 30, 0))
            with self._lock:
                self._open.append(sock)
            thread = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self._threads.append(thread)
            thread.start()

    # One connection -----------------------------------------------------------------------

    def _serve(self, sock: socket.socket) -> None:
        conn = SSL.Connection(self._ctx, sock)
        conn.set_accept_state()
        try:
            conn.do_handshake()
        except SSL.Error as e:
            self.handshake_errors.append(repr(e))
            sock.close()
            return
        cert = conn.get_peer_certificate()
        key = cert.to_cryptography().public_key() if cert is not None else None
        client_key = _raw(key) if isinstance(key, ed25519.Ed25519PublicKey) else None
        buffer = b""
        try:
            while not self._stopping.is_set():
                while b"\r\n\r\n" not in buffer:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = [tuple(part.strip() for part in line.split(":", 1))
                           for line in lines[1:]]
                length = int(next((v for n, v in headers if n.lower() == "content-length"), 0))
                while len(buffer) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                body, buffer = buffer[:length], buffer[length:]
                call = Call(method, target, headers, body, client_key, None)
                call.refusal = self._refusal(call)
                with self._lock:
                    self.calls.append(call)
                reply = self._answer(call)
                self._send(conn, reply)
        except (SSL.Error, OSError, ValueError):
            return
        finally:
            try:
                conn.shutdown()
            except SSL.Error:
                pass
            sock.close()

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
