"""What the device peers share: their certificates, a listener that serves each connection on a
thread of its own after a pyOpenSSL server handshake, and the reading of a request's head and body
off it."""

from __future__ import annotations

import datetime
import socket
import struct
import threading
from typing import Callable

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, rsa
from cryptography.x509.oid import NameOID
from OpenSSL import SSL


def raw(key) -> bytes:
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def certificate(key, name: str, issuer: tuple[object, str] | None = None) -> x509.Certificate:
    """A certificate for key named name, valid for an hour either side of now: self-signed, or
    signed by issuer's key under issuer's name."""
    now = datetime.datetime.now(datetime.timezone.utc)
    signer, issuer_name = issuer if issuer else (key, name)
    algorithm = hashes.SHA256() if isinstance(signer, rsa.RSAPrivateKey) else None
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name)]))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(hours=1))
            .sign(signer, algorithm))


def client_key(conn: SSL.Connection) -> bytes | None:
    """The raw key of the client's certificate when it is an Ed25519 one."""
    cert = conn.get_peer_certificate()
    key = cert.to_cryptography().public_key() if cert is not None else None
    return raw(key) if isinstance(key, ed25519.Ed25519PublicKey) else None


class TLSListener:
    """Listens on host:port (an IPv6 host with its scope); `start` serves every connection."""

    def __init__(self, host: str, port: int = 0, scope: int = 0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port, 0, scope) if family == socket.AF_INET6 else (host, port))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._threads: list[threading.Thread] = []
        self._open: list[socket.socket] = []
        self._connections = 0

    def start(self, context: Callable[[int], SSL.Context],
              serve: Callable[[SSL.Connection, int], None],
              refused: Callable[[int, SSL.Error], None]) -> None:
        """For the i-th connection: the handshake with context(i), then serve(connection, i), or
        refused(i, error) when the handshake fails."""
        self._context, self._serve, self._refused = context, serve, refused
        self._spawn(self._accept)

    @property
    def stopping(self) -> bool:
        return self._stopping.is_set()

    def stop(self) -> None:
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

    def _spawn(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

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
                index = self._connections
                self._connections += 1
            self._spawn(self._connection, sock, index)

    def _connection(self, sock: socket.socket, index: int) -> None:
        conn = SSL.Connection(self._context(index), sock)
        conn.set_accept_state()
        try:
            conn.do_handshake()
        except SSL.Error as e:
            self._refused(index, e)
            sock.close()
            return
        try:
            self._serve(conn, index)
        finally:
            try:
                conn.shutdown()
            except SSL.Error:
                pass
            sock.close()


def read_head(conn: SSL.Connection, buffer: bytes = b""
              ) -> tuple[str, str, list[tuple[str, str]], bytes] | None:
    """The next request head after what buffer holds: method, target, headers in order and the
    bytes read past the head; None when the connection ends first."""
    while b"\r\n\r\n" not in buffer:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buffer += chunk
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return method, target, headers, rest


def read_body(conn: SSL.Connection, length: int, rest: bytes) -> tuple[bytes, bytes]:
    """length bytes of body starting with rest, and what was read past them; EOFError when the
    connection ends first."""
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        rest += chunk
    return rest[:length], rest[length:]
