"""A scripted HTTP/1.1 server on loopback, plain or TLS, that logs every request byte for byte.

The request parser is deliberately our own rather than `http.server`: tests assert on the exact
request target and header order that molv sends, so nothing may be normalised on the way in.

Replies come, in this order, from the queue of one-shot replies, then the route table
(method + path without the query), then the default reply (404). A reply is a `Reply` or a
callable that takes the `Request` and returns one.
"""

from __future__ import annotations

import errno
import http
import json
import selectors
import socket
import ssl
import struct
import threading
import traceback
from collections import deque
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Self, Union

from peers.ca import ServerCertificate

_MAX_LINE = 65536
_MAX_HEADERS = 200
# Long enough for a sanitizer build of molv to finish a request; only reached when a test hangs.
_JOIN_SECONDS = 10.0


@dataclass
class Request:
    """One request as it arrived. `target` is the request target exactly as sent."""

    method: str
    target: str
    version: str
    headers: list[tuple[str, str]]
    body: bytes
    raw_head: bytes
    connection: int
    tls: bool

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0]

    @property
    def query(self) -> str | None:
        parts = self.target.split("?", 1)
        return parts[1] if len(parts) == 2 else None

    def header(self, name: str) -> str | None:
        """The first value of header `name` (matched without regard to case), or None."""
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name: str) -> list[str]:
        lower = name.lower()
        return [v for n, v in self.headers if n.lower() == lower]

    def json(self):
        return json.loads(self.body)


@dataclass
class Reply:
    """A scripted reply and how to misbehave while sending it.

    `content_length` overrides the Content-Length header (to promise more or less than the body);
    `close_delimited` sends none and ends the body by closing. `delay_before_headers` and
    `delay_mid_body` are pauses in seconds; `drop_mid_body` closes after the first half of the
    body. `action` "drop" closes without a reply (`reset` makes that an RST), "silent" holds the
    connection open without answering until the server stops.
    """

    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: Union[bytes, Iterable[bytes]] = b""
    reason: str | None = None
    content_length: int | None = None
    close_delimited: bool = False
    close: bool = False
    delay_before_headers: float = 0.0
    delay_mid_body: float = 0.0
    drop_mid_body: bool = False
    action: str = "reply"
    reset: bool = False

    @classmethod
    def json(cls, value, status: int = 200, headers: Iterable[tuple[str, str]] = ()) -> Reply:
        body = json.dumps(value).encode()
        return cls(status, [("Content-Type", "application/json"), *headers], body)

    @classmethod
    def text(cls, body: str | bytes, status: int = 200,
             content_type: str = "text/plain; charset=utf-8") -> Reply:
        data = body.encode() if isinstance(body, str) else body
        return cls(status, [("Content-Type", content_type)], data)

    @classmethod
    def redirect(cls, status: int, location: str) -> Reply:
        return cls(status, [("Location", location)])

    @classmethod
    def html_error(cls, status: int) -> Reply:
        phrase = _reason(status)
        page = (f"<html><head><title>{status} {phrase}</title></head>"
                f"<body><h1>{phrase}</h1></body></html>\n")
        return cls.text(page, status, "text/html")

    @classmethod
    def empty(cls, status: int = 204) -> Reply:
        return cls(status)

    @classmethod
    def of_size(cls, size: int, fill: bytes = b"x", status: int = 200) -> Reply:
        """A body of exactly `size` bytes."""
        body = (fill * (size // len(fill) + 1))[:size]
        return cls(status, [("Content-Type", "application/octet-stream")], body)

    @classmethod
    def drop(cls, reset: bool = False) -> Reply:
        return cls(action="drop", reset=reset)

    @classmethod
    def silent(cls) -> Reply:
        return cls(action="silent")


Handler = Union[Reply, Callable[[Request], Reply]]


def _reason(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


class _Closed(Exception):
    """The client went away in the middle of a request."""


class _BadRequest(Exception):
    pass


class HTTPServer:
    """A threaded HTTP/1.1 server on 127.0.0.1 (and [::1] on the same port with `ipv6`).

    `tls` serves HTTPS with that certificate (TLS 1.2 and 1.3). `silent` accepts connections and
    never reads or answers, not even a TLS handshake. Use as a context manager, or `start` and
    `stop`; `stop` ends every connection and joins every thread it started.
    """

    def __init__(self, tls: ServerCertificate | None = None, *, ipv6: bool = False,
                 silent: bool = False, url_host: str = "127.0.0.1",
                 default: Handler | None = None):
        self._tls_context = tls.server_context() if tls else None
        self._ipv6 = ipv6
        self._silent = silent
        self.url_host = url_host
        self._default = default if default is not None else Reply.text("no route\n", 404)
        self._lock = threading.Condition()
        self._routes: dict[tuple[str, str], Handler] = {}
        self._queue: deque[Handler] = deque()
        self._requests: list[Request] = []
        self._connections = 0
        self.errors: list[str] = []
        self.tls_errors: list[str] = []
        self._stopping = threading.Event()
        self._listeners: list[socket.socket] = []
        self._open: set[socket.socket] = set()
        self._threads: list[threading.Thread] = []
        self._accept_thread: threading.Thread | None = None
        self._wake_r: socket.socket | None = None
        self._wake_w: socket.socket | None = None
        self.port = 0

    # Scripting ----------------------------------------------------------------------------

    def route(self, method: str, path: str, handler: Handler) -> None:
        """Answer `method` (or "*" for any) on `path` (the target without its query)."""
        with self._lock:
            self._routes[(method, path)] = handler

    def enqueue(self, *replies: Handler) -> None:
        """Answer the next requests, whatever they are, with these replies in order."""
        with self._lock:
            self._queue.extend(replies)

    # Observation --------------------------------------------------------------------------

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    @property
    def connections(self) -> int:
        """How many connections were accepted so far."""
        with self._lock:
            return self._connections

    def wait_for_requests(self, count: int, timeout: float = 30.0) -> list[Request]:
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._requests) >= count, timeout):
                raise TimeoutError(f"expected {count} requests, got {len(self._requests)}")
            return list(self._requests)

    @property
    def scheme(self) -> str:
        return "https" if self._tls_context else "http"

    @property
    def url(self) -> str:
        return self.url_for(self.url_host)

    def url_for(self, host: str) -> str:
        if not self.port:
            raise RuntimeError("server not started")
        shown = f"[{host}]" if ":" in host else host
        return f"{self.scheme}://{shown}:{self.port}"

    # Life cycle ---------------------------------------------------------------------------

    def __enter__(self) -> HTTPServer:
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> HTTPServer:
        self._listeners = self._bind()
        self.port = self._listeners[0].getsockname()[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._accept_thread = threading.Thread(target=self._accept_loop, name="peer-accept",
                                               daemon=True)
        self._accept_thread.start()
        return self

    def stop(self) -> None:
        if self._accept_thread is None:
            return
        self._stopping.set()
        self._wake_w.send(b"x")
        self._accept_thread.join(_JOIN_SECONDS)
        for listener in self._listeners:
            listener.close()
        with self._lock:
            open_sockets = list(self._open)
        for sock in open_sockets:
            try:
                # The plain socket's shutdown: it wakes a blocked read, TLS or not.
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(_JOIN_SECONDS)
        self._wake_r.close()
        self._wake_w.close()
        left = [t.name for t in [self._accept_thread, *self._threads] if t.is_alive()]
        self._accept_thread = None
        if left:
            raise RuntimeError(f"peer threads still running: {left}")

    def _bind(self) -> list[socket.socket]:
        for _ in range(50):
            v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            v4.bind(("127.0.0.1", 0))
            if not self._ipv6:
                v4.listen(64)
                return [v4]
            v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                v6.bind(("::1", v4.getsockname()[1]))
            except OSError as e:
                v4.close()
                v6.close()
                if e.errno == errno.EADDRINUSE:
                    continue
                raise
            v4.listen(64)
            v6.listen(64)
            return [v4, v6]
        raise RuntimeError("no port free on both 127.0.0.1 and ::1")

    def _accept_loop(self) -> None:
        with selectors.DefaultSelector() as sel:
            for listener in self._listeners:
                sel.register(listener, selectors.EVENT_READ)
            sel.register(self._wake_r, selectors.EVENT_READ)
            while not self._stopping.is_set():
                for key, _ in sel.select():
                    if key.fileobj is self._wake_r:
                        return
                    try:
                        sock, _addr = key.fileobj.accept()
                    except OSError:
                        continue
                    with self._lock:
                        self._connections += 1
                        number = self._connections
                        self._open.add(sock)
                    thread = threading.Thread(target=self._connection, args=(sock, number),
                                              name=f"peer-conn-{number}", daemon=True)
                    self._threads.append(thread)
                    thread.start()

    # One connection -----------------------------------------------------------------------

    def _connection(self, sock: socket.socket, number: int) -> None:
        try:
            if self._silent:
                self._stopping.wait()
                return
            if self._tls_context:
                plain = sock
                sock = self._tls_context.wrap_socket(plain, server_side=True,
                                                     do_handshake_on_connect=False)
                with self._lock:
                    self._open.discard(plain)
                    self._open.add(sock)
                try:
                    sock.do_handshake()
                except (ssl.SSLError, OSError) as e:
                    if not self._stopping.is_set():
                        with self._lock:
                            self.tls_errors.append(str(e))
                    return
            reader = sock.makefile("rb", buffering=65536)
            try:
                while not self._stopping.is_set():
                    if not self._exchange(sock, reader, number):
                        return
            finally:
                reader.close()
        except (_Closed, OSError):
            pass
        except Exception:  # A peer bug: surface it to the test instead of losing it.
            with self._lock:
                self.errors.append(traceback.format_exc())
        finally:
            with self._lock:
                self._open.discard(sock)
            sock.close()

    def _exchange(self, sock: socket.socket, reader, number: int) -> bool:
        """Serves one request; False when the connection is to end."""
        try:
            request = self._read_request(sock, reader, number)
        except _BadRequest as e:
            with self._lock:
                self.errors.append(f"malformed request: {e}")
            self._send(sock, Reply.text(f"{e}\n", 400), None)
            return False
        if request is None:
            return False
        with self._lock:
            self._requests.append(request)
            self._lock.notify_all()
            handler = self._pick(request)
        try:
            reply = handler(request) if callable(handler) else handler
        except Exception:
            with self._lock:
                self.errors.append(traceback.format_exc())
            reply = Reply.text("peer handler failed\n", 500)
            reply.close = True
        if reply.action == "drop":
            if reply.reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if reply.action == "silent":
            self._stopping.wait()
            return False
        if reply.delay_before_headers and self._stopping.wait(reply.delay_before_headers):
            return False
        if not self._send(sock, reply, request):
            return False
        wants_close = (request.header("Connection") or "").lower() == "close"
        http10 = request.version == "HTTP/1.0" and (
            (request.header("Connection") or "").lower() != "keep-alive")
        return not (reply.close or reply.close_delimited or wants_close or http10)

    def _pick(self, request: Request) -> Handler:
        if self._queue:
            return self._queue.popleft()
        for key in ((request.method, request.path), ("*", request.path)):
            if key in self._routes:
                return self._routes[key]
        return self._default

    def _read_request(self, sock: socket.socket, reader, number: int) -> Request | None:
        line = reader.readline(_MAX_LINE + 1)
        if not line:
            return None
        head = [line]
        if not line.endswith(b"\r\n"):
            raise _BadRequest(f"request line not ended by CRLF: {line[:200]!r}")
        parts = line[:-2].decode("latin-1").split(" ")
        if len(parts) != 3 or not parts[0] or not parts[1] or not parts[2].startswith("HTTP/"):
            raise _BadRequest(f"bad request line: {line[:200]!r}")
        method, target, version = parts
        headers: list[tuple[str, str]] = []
        while True:
            raw = reader.readline(_MAX_LINE + 1)
            if not raw:
                raise _Closed()
            head.append(raw)
            if raw == b"\r\n":
                break
            if not raw.endswith(b"\r\n") or len(headers) >= _MAX_HEADERS:
                raise _BadRequest(f"bad header line: {raw[:200]!r}")
            name, sep, value = raw[:-2].decode("latin-1").partition(":")
            if not sep or not name or name != name.strip():
                raise _BadRequest(f"bad header line: {raw[:200]!r}")
            headers.append((name, value.strip(" \t")))
        request = Request(method, target, version, headers, b"", b"".join(head), number,
                          self._tls_context is not None)
        if request.header("Transfer-Encoding") is not None:
            raise _BadRequest("chunked request bodies are not supported by this peer")
        length_text = request.header("Content-Length")
        if length_text is not None:
            if not length_text.isdigit() or len(request.header_values("Content-Length")) > 1:
                raise _BadRequest(f"bad Content-Length: {length_text!r}")
            length = int(length_text)
            if length and (request.header("Expect") or "").lower() == "100-continue":
                sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            request.body = reader.read(length)
            if len(request.body) != length:
                raise _Closed()
        return request

    def _send(self, sock: socket.socket, reply: Reply, request: Request | None) -> bool:
        """Writes the reply; False when the connection is to end."""
        reason = reply.reason if reply.reason is not None else _reason(reply.status)
        headers = list(reply.headers)
        names = {n.lower() for n, _ in headers}
        bodiless = reply.status < 200 or reply.status in (204, 304)
        body = reply.body
        if "content-length" not in names and not bodiless and not reply.close_delimited:
            if reply.content_length is not None:
                length = reply.content_length
            elif isinstance(body, (bytes, bytearray)):
                length = len(body)
            else:
                raise ValueError("a streamed body needs content_length or close_delimited")
            headers.append(("Content-Length", str(length)))
        if (reply.close or reply.close_delimited) and "connection" not in names:
            headers.append(("Connection", "close"))
        head = f"HTTP/1.1 {reply.status} {reason}\r\n"
        head += "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        sock.sendall(head.encode("latin-1"))
        if bodiless or (request is not None and request.method == "HEAD"):
            return True
        if isinstance(body, (bytes, bytearray)):
            half = max(1, len(body) // 2) if body else 0
            chunks: Iterable[bytes] = [bytes(body[:half]), bytes(body[half:])]
        else:
            chunks = body
        for index, chunk in enumerate(chunks):
            if chunk:
                sock.sendall(chunk)
            if index == 0:
                if reply.drop_mid_body:
                    return False
                if reply.delay_mid_body and self._stopping.wait(reply.delay_mid_body):
                    return False
        return True


class ServedPeer:
    """A peer that one `HTTPServer` (`self.server`, set by the subclass) serves: its life cycle,
    origin and request log."""

    server: HTTPServer

    def start(self) -> Self:
        self.server.start()
        return self

    def stop(self) -> None:
        self.server.stop()

    def __enter__(self) -> Self:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def url(self) -> str:
        return self.server.url

    @property
    def requests(self) -> list[Request]:
        return self.server.requests
