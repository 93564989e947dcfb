"""Checks the shell device peer with the standard library's TLS client: the client certificate is
required, the upgrade checks the grant's key, and the stream runs as the shell tests rely on."""

import base64
import json
import os
import socket
import ssl
import struct

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from peers.shell_device import PROMPT, ShellDevice, b64, certificate, raw


def client_context(tmp_path, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if key is not None:
        (tmp_path / "key.pem").write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        (tmp_path / "cert.pem").write_bytes(
            certificate(key, "laptop").public_bytes(serialization.Encoding.PEM))
        ctx.load_cert_chain(tmp_path / "cert.pem", tmp_path / "key.pem")
    return ctx


def frame(message: dict) -> bytes:
    data = json.dumps(message).encode()
    mask = os.urandom(4)
    assert len(data) < 65536
    size = bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0xFE]) + struct.pack(
        "!H", len(data))
    return bytes([0x81]) + size + mask + bytes(
        c ^ mask[i % 4] for i, c in enumerate(data))


def read_frame(tls) -> dict:
    head = tls.recv(2)
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack("!H", tls.recv(2))[0]
    data = b""
    while len(data) < length:
        data += tls.recv(length - len(data))
    return json.loads(data)


def test_a_client_without_certificate_is_refused(tmp_path):
    with ShellDevice("127.0.0.1") as device:
        with socket.create_connection(("127.0.0.1", device.port), timeout=10) as sock:
            with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
                with client_context(tmp_path).wrap_socket(sock) as tls:
                    tls.sendall(b"GET / HTTP/1.1\r\n\r\n")
                    assert tls.recv(1) != b""


def test_the_stream_runs_after_an_upgrade_for_the_granted_key(tmp_path):
    laptop = ed25519.Ed25519PrivateKey.generate()
    sid = "s-" + "0" * 36
    header = b64(json.dumps({"op": "open", "id": sid,
                             "clientPublicKey": b64(raw(laptop.public_key()))}).encode())
    with ShellDevice("127.0.0.1") as device:
        with socket.create_connection(("127.0.0.1", device.port), timeout=10) as sock:
            with client_context(tmp_path, laptop).wrap_socket(sock) as tls:
                tls.sendall(("GET /v1/support/connect HTTP/1.1\r\nHost: d\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: "
                             f"{base64.b64encode(os.urandom(16)).decode()}\r\n"
                             "Sec-WebSocket-Version: 13\r\n"
                             f"Molvex-Support: {header}\r\n\r\n").encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    head += tls.recv(1)
                assert head.startswith(b"HTTP/1.1 101")
                assert read_frame(tls)["support"]["op"] == "ready"
                prompt = read_frame(tls)["support"]
                assert base64.b64decode(prompt["data"]) == PROMPT
                tls.sendall(frame({"type": "support", "support": {"op": "ack", "id": sid,
                                                                  "seq": 1}}))
                record = b64(json.dumps({"input": b64(b"exit\r")}).encode())
                tls.sendall(frame({"type": "support", "support": {"op": "data", "id": sid,
                                                                  "seq": 1, "data": record}}))
                assert read_frame(tls)["support"] == {"op": "ack", "id": sid, "seq": 1}
                assert base64.b64decode(read_frame(tls)["support"]["data"]) == b"bye\r\n"
                tls.sendall(frame({"type": "support", "support": {"op": "ack", "id": sid,
                                                                  "seq": 2}}))
                assert read_frame(tls)["support"] == {"op": "end", "id": sid,
                                                      "reason": "finished"}
    assert {"record": {"input": b64(b"exit\r")}} in device.events
