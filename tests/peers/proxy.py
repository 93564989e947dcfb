"""A CONNECT proxy on 127.0.0.1 that records what it is asked for and tunnels to loopback peers.

Host names that the test machine cannot resolve (such as "molvex.test") reach a local peer through
`hosts`, so a client can be pointed at a non-loopback origin without anything leaving loopback.
Only CONNECT is tunnelled; any other request is logged and answered 502, so a client that wrongly
sends plain HTTP through the proxy is seen but never served.
"""

from __future__ import annotations

import selectors
import socket
import threading
import traceback
from dataclasses import dataclass

from peers.process import stop_serving

_MAX_HEAD = 65536
_JOIN_SECONDS = 10.0


@dataclass(frozen=True)
class ProxyRequest:
    """One request as the proxy received it: `target` is "host:port" for CONNECT."""

    method: str
    target: str
    raw_head: bytes


class ConnectProxy:
    """`hosts` maps a requested host name to the address actually dialled (the port is kept).

    A CONNECT to a host that is not in `hosts` and is not itself a loopback address is refused
    with 403, so nothing is ever dialled beyond this machine.
    """

    def __init__(self, hosts: dict[str, str] | None = None):
        self.hosts = dict(hosts or {})
        self._lock = threading.Condition()
        self._requests: list[ProxyRequest] = []
        self.errors: list[str] = []
        self._stopping = threading.Event()
        self._listener: socket.socket | None = None
        self._open: set[socket.socket] = set()
        self._threads: list[threading.Thread] = []
        self.port = 0

    @property
    def requests(self) -> list[ProxyRequest]:
        with self._lock:
            return list(self._requests)

    @property
    def connect_targets(self) -> list[str]:
        return [r.target for r in self.requests if r.method == "CONNECT"]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self) -> ConnectProxy:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> ConnectProxy:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        self._listener = listener
        self.port = listener.getsockname()[1]
        thread = threading.Thread(target=self._accept_loop, name="proxy-accept", daemon=True)
        self._threads.append(thread)
        thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        with self._lock:
            connections = list(self._open)
        for name in stop_serving(self._listener, connections, self._threads, _JOIN_SECONDS):
            self.errors.append(f"proxy thread {name} did not end")

    def _track(self, sock: socket.socket) -> None:
        with self._lock:
            self._open.add(sock)

    def _forget(self, sock: socket.socket) -> None:
        with self._lock:
            self._open.discard(sock)
        sock.close()

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            self._track(client)
            thread = threading.Thread(target=self._connection, args=(client,),
                                      name=f"proxy-conn-{len(self._threads)}", daemon=True)
            self._threads.append(thread)
            thread.start()

    def _connection(self, client: socket.socket) -> None:
        upstream = None
        try:
            head, rest = self._read_head(client)
            if head is None:
                return
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split(" ")
            method, target = (parts[0], parts[1]) if len(parts) == 3 else (line, "")
            with self._lock:
                self._requests.append(ProxyRequest(method, target, head))
                self._lock.notify_all()
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                               b"Connection: close\r\n\r\n")
                return
            host, _, port = target.rpartition(":")
            host = host.strip("[]")
            address = self.hosts.get(host, host)
            if address not in ("127.0.0.1", "::1") or not port.isdigit():
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            try:
                upstream = socket.create_connection((address, int(port)), timeout=10)
            except OSError:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            upstream.settimeout(None)
            self._track(upstream)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            self._pipe(client, upstream)
        except OSError:
            pass
        except Exception:  # A peer bug: surface it to the test instead of losing it.
            with self._lock:
                self.errors.append(traceback.format_exc())
        finally:
            if upstream is not None:
                self._forget(upstream)
            self._forget(client)

    def _read_head(self, sock: socket.socket) -> tuple[bytes | None, bytes]:
        data = b""
        while b"\r\n\r\n" not in data:
            if len(data) > _MAX_HEAD:
                with self._lock:
                    self.errors.append("proxy request head too long")
                return None, b""
            chunk = sock.recv(4096)
            if not chunk:
                return None, b""
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        return head + b"\r\n\r\n", rest

    def _pipe(self, a: socket.socket, b: socket.socket) -> None:
        peer = {a: b, b: a}
        with selectors.DefaultSelector() as sel:
            sel.register(a, selectors.EVENT_READ)
            sel.register(b, selectors.EVENT_READ)
            while not self._stopping.is_set():
                for key, _ in sel.select(timeout=0.5):
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    peer[key.fileobj].sendall(data)
