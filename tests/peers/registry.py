"""A fake OCI-distribution registry: reads of manifests and blobs by digest under /v2/.

Objects are pushed by the test (`push_blob`, `push_manifest`) into a repository. A read needs a
bearer token that this registry issued for that repository and that has not expired (401 with a
WWW-Authenticate challenge otherwise); an unknown object is 404 with the distribution error body.
`fault(digest, reply)` scripts one-shot misbehaviour for a digest (a `Reply` from peers.http, or a
callable that gets the request and the object's bytes); the helpers below make the usual ones.
Every request is logged by the underlying `HTTPServer` (`requests`), so tests assert the order of
reads and that a cache hit reads nothing.
"""

from __future__ import annotations

import hashlib
import re
import secrets
import threading
import time
from collections.abc import Callable
from typing import Union

from peers.ca import ServerCertificate
from peers.http import HTTPServer, Reply, Request, ServedPeer

_PATH = re.compile(r"^/v2/(?P<repo>[a-z0-9-]+/[a-z0-9-]+)/(?P<kind>blobs|manifests)/"
                   r"(?P<ref>sha256:[0-9a-f]{64})$")
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"

Fault = Union[Reply, Callable[[Request, bytes], Reply]]


def digest_of(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


def chunks(data: bytes, size: int = 1 << 20):
    view = memoryview(data)
    for at in range(0, len(data), size):
        yield bytes(view[at:at + size])


def blob_reply(data: bytes) -> Reply:
    return Reply(200, [("Content-Type", "application/octet-stream"),
                       ("Docker-Content-Digest", digest_of(data))], chunks(data),
                 content_length=len(data))


# Scripted faults ---------------------------------------------------------------------------

def longer(extra: bytes = b"x") -> Fault:
    return lambda request, data: blob_reply(data + extra)


def shorter(by: int = 1) -> Fault:
    return lambda request, data: blob_reply(data[:-by])


def corrupted() -> Fault:
    return lambda request, data: blob_reply(bytes([data[0] ^ 1]) + data[1:])


def stalled(seconds: float = 3600.0) -> Fault:
    """Half the object, then nothing (until the client goes away)."""
    return lambda request, data: Reply(200, [], [data[:len(data) // 2], data[len(data) // 2:]],
                                       content_length=len(data), delay_mid_body=seconds)


def dropped() -> Fault:
    return lambda request, data: Reply(200, [], data, content_length=len(data),
                                       drop_mid_body=True)


class FakeRegistry(ServedPeer):
    def __init__(self, tls: ServerCertificate | None = None, **server_options):
        self.server = HTTPServer(tls, default=self._serve, **server_options)
        self._lock = threading.Lock()
        self.objects: dict[tuple[str, str, str], bytes] = {}  # (repo, kind, digest) -> bytes
        self.tokens: dict[str, tuple[str, int | None]] = {}  # token -> (repo, expires_at_ms)
        self._faults: dict[str, list[Fault]] = {}

    # Observation --------------------------------------------------------------------------

    def reads(self) -> list[str]:
        """"kind digest" of every request, in order."""
        out = []
        for request in self.requests:
            m = _PATH.match(request.path)
            out.append(f"{m['kind']} {m['ref']}" if m else f"{request.method} {request.path}")
        return out

    # Scripting ----------------------------------------------------------------------------

    def issue_token(self, repository: str, expires_at_ms: int | None = None) -> str:
        token = "reg_" + secrets.token_urlsafe(24)
        with self._lock:
            self.tokens[token] = (repository, expires_at_ms)
        return token

    def push_blob(self, repository: str, data: bytes) -> str:
        digest = digest_of(data)
        with self._lock:
            self.objects[(repository, "blobs", digest)] = data
        return digest

    def push_manifest(self, repository: str, data: bytes) -> str:
        digest = digest_of(data)
        with self._lock:
            self.objects[(repository, "manifests", digest)] = data
        return digest

    def fault(self, digest: str, *replies: Fault) -> None:
        """Answer the next reads of `digest` with these, one each."""
        with self._lock:
            self._faults.setdefault(digest, []).extend(replies)

    # Serving ------------------------------------------------------------------------------

    def _serve(self, request: Request) -> Reply:
        m = _PATH.match(request.path)
        if request.method != "GET" or m is None:
            return Reply.json({"errors": [{"code": "UNSUPPORTED"}]}, 404)
        repo, kind, ref = m["repo"], m["kind"], m["ref"]
        if not self._authorized(request, repo):
            return Reply.json(
                {"errors": [{"code": "UNAUTHORIZED", "message": "authentication required"}]},
                401, [("WWW-Authenticate",
                       f'Bearer realm="{self.url}/token",service="fake",'
                       f'scope="repository:{repo}:pull"')])
        with self._lock:
            data = self.objects.get((repo, kind, ref))
            faults = self._faults.get(ref)
            fault = faults.pop(0) if faults else None
        if fault is not None:
            return fault(request, data or b"") if callable(fault) else fault
        if data is None:
            return Reply.json({"errors": [{"code": "BLOB_UNKNOWN" if kind == "blobs"
                                           else "MANIFEST_UNKNOWN"}]}, 404)
        if kind == "manifests":
            return Reply(200, [("Content-Type", OCI_MANIFEST), ("Docker-Content-Digest", ref)],
                         data)
        return blob_reply(data)

    def _authorized(self, request: Request, repo: str) -> bool:
        values = request.header_values("Authorization")
        if len(values) != 1 or not values[0].startswith("Bearer "):
            return False
        with self._lock:
            grant = self.tokens.get(values[0][len("Bearer "):])
        if grant is None or grant[0] != repo:
            return False
        return grant[1] is None or time.time() * 1000 < grant[1]
