"""Platform (OS) releases published the way the service and the registry publish them, from keys
the test makes: the release document, its signed publication in the image configuration, the
image manifest naming it, the base-image parts as blobs, the service's record, and a provisioning
profile that trusts the keys.

`registry` is anything with `push_blob(repo, bytes)`, `push_manifest(repo, bytes)` and `url`
(the fake registry here, or the real one in peers.docker_registry).
"""

from __future__ import annotations

import base64
import hashlib
import json
import secrets
import urllib.parse
from dataclasses import dataclass, field

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from peers.management.provisioning import platform_repository

LABEL = b"molvex-platform-release-v1"
# The Docker image manifest type: a registry hands it back byte for byte when it is read by digest,
# whatever the request accepts (the distribution registry refuses an OCI manifest to a read
# without an Accept header).
MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json"
CONFIG_TYPE = "application/vnd.molvex.platform.config.v1+json"
PART_TYPE = "application/vnd.molvex.platform.part.v1"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Key:
    """An Ed25519 key; `id` is the hex SHA-256 of the raw public key (platform key IDs)."""

    def __init__(self) -> None:
        self.private = ed25519.Ed25519PrivateKey.generate()
        self.raw = self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                          serialization.PublicFormat.Raw)
        self.id = hashlib.sha256(self.raw).hexdigest()
        self.public_b64 = b64(self.raw)

    def sign(self, message: bytes) -> bytes:
        return self.private.sign(message)


@dataclass
class BaseFile:
    name: str
    data: bytes
    part_size: int

    @property
    def parts(self) -> list[bytes]:
        return [self.data[i:i + self.part_size] for i in range(0, len(self.data), self.part_size)]

    def entry(self) -> dict:
        return {"name": self.name, "sha256": hashlib.sha256(self.data).hexdigest(),
                "bytes": len(self.data),
                "parts": [{"digest": "sha256:" + hashlib.sha256(p).hexdigest(), "size": len(p)}
                          for p in self.parts]}


@dataclass
class Published:
    document: bytes
    record: object  # the service's PlatformRelease
    repository: str
    manifest_digest: str
    config_digest: str
    files: list[BaseFile] = field(default_factory=list)


def document(board: str, medium: str, version: str, files: list[BaseFile],
             provisioning: dict | None = None) -> bytes:
    doc = {"version": version, "board": board, "medium": medium,
           "compatibility": f"molvex,{board}-{medium}-v1",
           "files": [f.entry() for f in files]}
    if provisioning is not None:
        doc["provisioning"] = provisioning
    return json.dumps(doc, indent=1).encode()


def publish(team, registry, key: Key, board: str, medium: str, version: str,
            files: list[BaseFile], provisioning: dict | None = None,
            push_parts: bool = True) -> Published:
    """Signs the document, pushes everything and adds the service's record to `team`."""
    doc = document(board, medium, version, files, provisioning)
    release_id = hashlib.sha256(doc).hexdigest()
    payload = b64(doc)
    envelope = {"id": release_id, "keyId": key.id, "payload": payload,
                "signature": b64(key.sign(LABEL + b"\0" + payload.encode()))}
    config = json.dumps({"molvexPlatform": envelope}).encode()
    repository = platform_repository(team.id, board, medium)
    config_digest = registry.push_blob(repository, config)
    layers = []
    for f in files:
        for part in f.parts:
            digest = registry.push_blob(repository, part) if push_parts else \
                "sha256:" + hashlib.sha256(part).hexdigest()
            layers.append({"mediaType": PART_TYPE, "digest": digest, "size": len(part)})
    manifest = json.dumps({"schemaVersion": 2, "mediaType": MANIFEST_TYPE,
                           "config": {"mediaType": CONFIG_TYPE, "digest": config_digest,
                                      "size": len(config)},
                           "layers": layers}).encode()
    manifest_digest = registry.push_manifest(repository, manifest)
    host = urllib.parse.urlsplit(registry.url).netloc
    record = team.add_platform_release(doc, id=release_id, key_id=key.id,
                                       image=f"{host}/{repository}@{manifest_digest}")
    return Published(doc, record, repository, manifest_digest, config_digest, files)


def profile(service, team, fleet: str, published: Published, *, platform_keys: list[Key],
            release_key: Key, artifacts_origin: str, schema: int = 2, allowance: int | None = 5,
            **extra) -> dict:
    """The provisioning profile the service issues for `published` (nanopi-m5 style hardware)."""
    doc = json.loads(published.document)
    batch = "batch-" + secrets.token_hex(6)
    value = {"schemaVersion": schema, "deviceAllowance": allowance,
             "organization": team.id, "fleet": fleet, "board": doc["board"],
             "medium": doc["medium"], "platformReleaseId": published.record.id,
             "platformVersion": doc["version"], "coordinator": service.url,
             "token": f"{team.id}.{fleet}.{batch}.{secrets.token_urlsafe(24)}",
             "expiresAt": None, "batchId": batch, "releasePublicKey": release_key.public_b64,
             "artifacts": {"origin": artifacts_origin, "publicKey": Key().public_b64},
             "platformPublicKeys": {k.id: k.public_b64 for k in platform_keys}}
    value.update(extra)
    return value
