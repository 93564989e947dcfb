"""The management service's session routes that the relay peers share: the grant a request
gets and which route a request takes."""

from __future__ import annotations

import time
import uuid

TOKEN = "relay-token"


def valid_grant(request: dict) -> dict:
    """The grant a service would give for the request."""
    grant = {"op": "grant", "id": "s-" + str(uuid.uuid4()), "token": TOKEN,
             "expiresAt": int(time.time() * 1000) + request["lifetimeSeconds"] * 1000,
             "maxBytes": request["maxBytes"]}
    for key in ("kind", "target", "transport", "clientPublicKey", "service", "logQuery"):
        if key in request:
            grant[key] = request[key]
    return grant


def session_route(method: str, path: str) -> str | None:
    """"grant" for a grant request (POST .../sessions), "revoke" for a revocation (DELETE
    .../sessions/ID), else None."""
    if method == "POST" and path.endswith("/sessions"):
        return "grant"
    if method == "DELETE" and "/sessions/" in path:
        return "revoke"
    return None
