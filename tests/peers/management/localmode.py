"""Local-mode access: the short-lived grants with which molv reaches one device directly.

POST /fleets/{fleet}/devices/{device}/local-mode/access takes {"clientPublicKey"} (a string, else
400) and answers a grant for a device whose `local_mode` is set and enabled (404 for an unknown
project or device, 403 "local mode is not enabled for this device" otherwise):
{"grant": {"payload", "signature"}, "expiresAt", "session", "revision", "developerPrivateKey",
"developerPublicKey", "transport"}. The payload is the standard base64 of the JSON of
{"version": 1, "deviceId", "session", "revision", "subject" (the credential's email or name),
"clientPublicKey", "issuedAt", "expiresAt"} (Unix seconds, expiry `lifetime` seconds ahead), and
the signature the standard base64 of the service's Ed25519 signature over those payload bytes
(`State.grant_key`); the developer key is the session's Ed25519 key as standard base64 of its
PKCS#8 DER form and of its raw public key. `LocalMode.changes` scripts the replies: its n-th
entry, when there is one, is merged into the n-th reply ("payload" into the payload instead).
Every payload issued is kept in `LocalMode.grants`.
"""

from __future__ import annotations

import base64
import json
import secrets
import time
from dataclasses import dataclass, field

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from peers.management.routing import ApiError, Call, Router, ok

routes = Router()


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def raw_public(key: ed25519.Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


@dataclass
class LocalMode:
    """A device's local mode as the service holds it; `transport` is the device's endpoint."""

    transport_key: bytes  # the device's raw 32-byte Ed25519 key
    port: int
    enabled: bool = True
    session: str = field(default_factory=lambda: secrets.token_hex(16))
    revision: int = 3
    lifetime: int = 300
    developer_key: ed25519.Ed25519PrivateKey = field(
        default_factory=ed25519.Ed25519PrivateKey.generate)
    changes: list[dict] = field(default_factory=list)
    grants: list[dict] = field(default_factory=list)

    @property
    def developer_public(self) -> str:
        return b64(raw_public(self.developer_key))

    def transport(self) -> dict:
        return {"version": 1, "publicKey": b64(self.transport_key), "port": self.port}


@routes.post("/fleets/{fleet}/devices/{device}/local-mode/access")
def access(call: Call):
    device = call.fleet().devices.get(call.params["device"])
    if device is None:
        raise ApiError(404, "device not found")
    client_key = call.member("clientPublicKey", str)
    local: LocalMode | None = getattr(device, "local_mode", None)
    if local is None or not local.enabled:
        raise ApiError(403, "local mode is not enabled for this device")
    changes = dict(local.changes[len(local.grants)]) if len(local.grants) < len(
        local.changes) else {}
    now = int(time.time())
    payload = {"version": 1, "deviceId": device.id, "session": local.session,
               "revision": local.revision,
               "subject": call.credential.email or call.credential.name,
               "clientPublicKey": client_key, "issuedAt": now, "expiresAt": now + local.lifetime}
    payload.update(changes.pop("payload", {}))
    local.grants.append(payload)
    data = json.dumps(payload).encode()
    private_der = local.developer_key.private_bytes(serialization.Encoding.DER,
                                                    serialization.PrivateFormat.PKCS8,
                                                    serialization.NoEncryption())
    reply = {"grant": {"payload": b64(data), "signature": b64(call.state.grant_key.sign(data))},
             "expiresAt": now + local.lifetime, "session": local.session,
             "revision": local.revision, "developerPrivateKey": b64(private_der),
             "developerPublicKey": local.developer_public, "transport": local.transport()}
    reply.update(changes)
    return ok(reply)
