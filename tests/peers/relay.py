"""The management service's support API and relay, with a scripted device behind the relay.

One TLS listener on 127.0.0.1 serves the grant request (POST .../sessions), the revocation
(DELETE .../sessions/ID) and the relay WebSocket (GET /v1/devices/.../sessions/ID/connect). The
WebSocket framing is written out here, apart from any library, so that a script can also misbehave
on the wire: a frame of several megabytes, a connection cut half-way, bytes one at a time.

`grant` makes the reply to a grant request from its JSON body (the default echoes it as a valid
grant); `device` runs on the relay connection with a `Device` and plays the device's part.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import threading
import time
import traceback
from dataclasses import dataclass, field
from typing import Callable

from peers.process import stop_serving
from peers.support_api import TOKEN, session_route, valid_grant

CHUNK = 4096
_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def unmask(payload: bytes, mask: bytes) -> bytes:
    """A client frame's payload, unmasked."""
    n = len(payload)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")


class Closed(Exception):
    pass


class Device:
    """The device's end of one relay connection; with client set, the operator's end (its frames
    masked, as a client's must be)."""

    def __init__(self, sock: ssl.SSLSocket, session: str, client: bool = False):
        self.sock = sock
        self.id = session
        self.client = client
        self._lock = threading.Lock()

    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def frame(self, payload: bytes, opcode: int = 1) -> bytes:
        n = len(payload)
        masked = 0x80 if self.client else 0
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, masked | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, masked | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, masked | 127, n)
        if not self.client:
            return head + payload
        mask = os.urandom(4)
        return head + mask + unmask(payload, mask)

    def send_text(self, text: str) -> None:
        with self._lock:
            self.sock.sendall(self.frame(text.encode()))

    def support(self, op: str, **members) -> None:
        self.send_text(json.dumps({"type": "support", "support": {"op": op, "id": self.id,
                                                                  **members}}))

    def data(self, seq: int, chunk: bytes) -> None:
        self.support("data", seq=seq, data=base64.b64encode(chunk).decode())

    def _exact(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            got = self.sock.recv(n - len(out))
            if not got:
                raise Closed()
            out += got
        return out

    def recv(self) -> dict:
        """The next support message from molv, decoded. Each message must come as one frame."""
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exact(8))[0]
        mask = self._exact(4) if b1 & 0x80 else b"\0\0\0\0"
        payload = unmask(self._exact(n), mask)
        opcode = b0 & 0x0F
        if opcode == 8:
            raise Closed()
        assert b0 & 0x80 and opcode == 1, f"a message in fragments: {b0:#x}"
        return json.loads(payload)

    def expect(self, op: str) -> dict:
        message = self.recv()
        assert message["support"]["op"] == op, message
        return message["support"]

    def stream_out(self, chunks) -> None:
        """Sends chunks one at a time, each after the previous one's acknowledgement."""
        for seq, chunk in enumerate(chunks, 1):
            self.data(seq, chunk)
            ack = self.expect("ack")
            assert ack["seq"] == seq, ack


    def bridge(self, read: Callable[[], bytes] | None, write: Callable[[bytes], None],
               end_write: Callable[[], None] = lambda: None,
               end_read: Callable[[], None] = lambda: None) -> None:
        """Carries a byte stream each way, one chunk in flight each way: the peer's chunks go to
        write and what read returns goes to the peer. As the device: says "ready" first, calls
        end_write at the operator's eof and ends the session as finished when read returns
        nothing. As the client: sends once the device is ready, says "eof" when read returns
        nothing, and returns when the device ends the session. Without read nothing is sent.
        end_read must make a read that is under way return when the connection is gone."""
        turn = threading.Condition()
        state = {"ready": not self.client, "acked": 0, "over": False, "error": None}
        if not self.client:
            self.support("ready")

        def outgoing() -> None:
            seq = 0
            try:
                with turn:
                    turn.wait_for(lambda: state["ready"] or state["over"])
                if read is None:
                    return
                while chunk := read():
                    for at in range(0, len(chunk), CHUNK):
                        seq += 1
                        self.data(seq, chunk[at:at + CHUNK])
                        with turn:
                            turn.wait_for(lambda: state["acked"] == seq or state["over"], 30)
                            if state["acked"] != seq:
                                return
                if self.client:
                    self.support("eof")
                else:
                    self.support("end", reason="finished")
            except (OSError, Closed):
                pass
            except Exception as e:  # raised again on the receiving thread
                state["error"] = e

        sender = threading.Thread(target=outgoing, daemon=True)
        sender.start()
        incoming = 1
        try:
            while True:
                message = self.recv()["support"]
                op = message["op"]
                if op == "data":
                    assert message["seq"] == incoming, message
                    write(base64.b64decode(message["data"]))
                    self.support("ack", seq=incoming)
                    incoming += 1
                elif op in ("ack", "ready"):
                    with turn:
                        state["acked" if op == "ack" else "ready"] = message.get("seq", True)
                        turn.notify_all()
                elif op == "eof":
                    end_write()
                elif op == "end":
                    assert message.get("reason") == "finished", message
                    return
        except (OSError, Closed):
            if self.client:
                raise
        finally:
            with turn:
                state["over"] = True
                turn.notify_all()
            end_read()
            sender.join(30)
            if state["error"] is not None:
                raise state["error"]


def forward(port: int) -> Callable[[Device], None]:
    """A device that forwards the stream to a TCP port on loopback (an SSH server, say)."""
    def device(d: Device) -> None:
        with socket.create_connection(("127.0.0.1", port)) as target:
            d.bridge(lambda: target.recv(1 << 16), target.sendall,
                     lambda: target.shutdown(socket.SHUT_WR),
                     lambda: target.shutdown(socket.SHUT_RDWR))
    return device


@dataclass
class Call:
    method: str
    path: str
    headers: dict
    body: bytes


@dataclass
class Relay:
    certificate: object
    grant: Callable[[dict], object] = valid_grant
    device: Callable[[Device], None] | None = None
    status: int = 200
    calls: list[Call] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)

    def start(self) -> "Relay":
        self._ctx = self.certificate.server_context(alpn=())
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._stop = False
        self._threads: list[threading.Thread] = []
        self._open: list[socket.socket] = []
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    @property
    def origin(self) -> str:
        return f"https://127.0.0.1:{self.port}"

    def stop(self) -> None:
        self._stop = True
        for name in stop_serving(self._listener, list(self._open), self._threads):
            self.errors.append(f"relay thread {name} did not end")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        assert self.errors == [], "\n".join(self.errors)

    def deletes(self) -> list[str]:
        return [c.path for c in self.calls if c.method == "DELETE"]

    def grant_requests(self) -> list[dict]:
        return [json.loads(c.body) for c in self.calls if c.method == "POST"]

    def _accept(self) -> None:
        while not self._stop:
            try:
                raw, _ = self._listener.accept()
            except OSError:
                return
            # Each message waits for its answer: no waiting to fill a segment.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._open.append(raw)
            thread = threading.Thread(target=self._serve, args=(raw,), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _serve(self, raw: socket.socket) -> None:
        sock = None
        try:
            sock = self._ctx.wrap_socket(raw, server_side=True)
            self._open.append(sock)
            while True:
                head = b""
                while b"\r\n\r\n" not in head:
                    got = sock.recv(1)
                    if not got:
                        return
                    head += got
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                body = b""
                length = int(headers.get("content-length", "0"))
                while len(body) < length:
                    body += sock.recv(length - len(body))
                self.calls.append(Call(method, path, headers, body))
                if headers.get("upgrade", "").lower() == "websocket":
                    return self._relay(sock, path, headers)
                self._answer(sock, method, path, body)
        except (OSError, ssl.SSLError, Closed):
            pass
        except Exception:
            self.errors.append(traceback.format_exc())
        finally:
            # The TLS socket owns the descriptor once it wraps it.
            (sock or raw).close()

    def _answer(self, sock, method: str, path: str, body: bytes) -> None:
        if session_route(method, path) == "revoke":
            sock.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
            return
        reply = self.grant(json.loads(body)) if self.status < 300 else {"error": "no"}
        data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
        sock.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"\r\n" % (self.status, len(data)) + data)

    def _relay(self, sock, path: str, headers: dict) -> None:
        if headers.get("authorization") != "Bearer " + TOKEN:
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + _GUID)
                                  .digest()).decode()
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        session = path.split("/sessions/")[1].split("/")[0]
        if self.device is not None:
            self.device(Device(sock, session))
