#!/usr/bin/python3
"""The relay's own client of one support session, in Python: the yardstick that the benchmarks
hold molv's logs and proxy against on the same relay.

support_client.py ORIGIN ORG FLEET DEVICE KIND asks for a grant (token from MOLVEX_TOKEN, trusted
certificates from SSL_CERT_FILE), opens the relay WebSocket and carries standard input (kind "ssh";
none for "logs") to the device and the device's bytes to standard output until the device ends the
session, then revokes it.
"""

from __future__ import annotations

import sys
from pathlib import Path

# The folder of the peers, not this script's own, whose http.py would stand in for the library's.
sys.path[0] = str(Path(__file__).resolve().parent.parent)

import http.client  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import socket  # noqa: E402
import ssl  # noqa: E402
import urllib.parse  # noqa: E402

from peers.relay import Device  # noqa: E402

LIFETIME = 900
BUDGET = 32 << 20


def main() -> int:
    origin, org, fleet, device, kind = sys.argv[1:6]
    token = os.environ["MOLVEX_TOKEN"]
    context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    host = urllib.parse.urlsplit(origin)
    sessions = f"/v1/organizations/{org}/fleets/{fleet}/devices/{device}/sessions"
    request = {"kind": kind, **({"service": "supervisor"} if kind == "logs" else {}),
               "lifetimeSeconds": LIFETIME, "maxBytes": int(os.environ.get("BUDGET", BUDGET))}
    api = http.client.HTTPSConnection(host.hostname, host.port, context=context)
    api.request("POST", sessions, json.dumps(request),
                {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    grant = json.loads(api.getresponse().read())

    raw = socket.create_connection((host.hostname, host.port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock = context.wrap_socket(raw, server_hostname=host.hostname)
    path = f"/v1/devices/{org}/{fleet}/{device}/sessions/{grant['id']}/connect"
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host.netloc}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  f"Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {grant['token']}\r\n\r\n")
                 .encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    if not head.startswith(b"HTTP/1.1 101"):
        print("support WebSocket admission failed", file=sys.stderr)
        return 1
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    Device(sock, grant["id"], client=True).bridge(
        (lambda: stdin.read1(1 << 16)) if kind != "logs" else None, stdout.write)
    stdout.flush()
    sock.close()
    api.request("DELETE", f"{sessions}/{grant['id']}", headers={"Authorization": "Bearer " + token})
    api.getresponse().read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
