"""The scripted state of the fake management service.

Tests build it before a run (`state.add_team(...)`, `team.add_fleet(...)`, ...) and read it after
one. The handlers mutate it under the service's lock; a test that changes it while molv is running
holds `service.lock` too.

Identifiers that the service makes up: token IDs "tok-" + 8 hex digits, enrollment batch IDs
"batch-" + 12 hex digits, device identities 64 hex digits. Secrets are unpadded base64url of 32
random bytes behind a short prefix; enrollment tokens are team.project.batch.secret, the shape
that provisioning profiles carry.
"""

from __future__ import annotations

import base64
import datetime
import hashlib
import json
import secrets
from dataclasses import dataclass, field
from typing import Any

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from peers.management.routing import RawJSON, now_ms

TOKEN_PREFIX = "mvk_"
# molv checks the three-character prefix of browser sessions; keep in step with its constant.
SESSION_PREFIX = "mv_"
SESSION_LIFETIME_MS = 24 * 3600 * 1000


def secret(prefix: str = "") -> str:
    return prefix + base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()


def rfc3339(ms: int) -> str:
    moment = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def digest_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@dataclass
class Credential:
    """An API token or a browser (CLI) session; `secret` is what goes after "Bearer "."""

    secret: str
    team: str
    kind: str = "token"  # or "session"
    id: str = ""
    name: str = ""
    email: str | None = None
    scopes: list[str] = field(default_factory=lambda: ["read"])
    created_at: int = field(default_factory=now_ms)
    expires_at: int | None = None  # Unix ms; None never expires
    revoked: bool = False

    def valid(self, at_ms: int) -> bool:
        return not self.revoked and (self.expires_at is None or at_ms < self.expires_at)

    def listing(self) -> dict:
        """The entry of GET /tokens: never the secret."""
        return {"createdAt": rfc3339(self.created_at),
                "expiresAt": self.expires_at, "id": self.id, "name": self.name,
                "scopes": list(self.scopes)}

    def me(self) -> dict:
        """GET /me: "email" only for a person's credential, so molv prints null for a bot."""
        value: dict[str, Any] = {"id": self.id, "kind": self.kind, "name": self.name,
                                 "organization": self.team, "scopes": list(self.scopes)}
        if self.email is not None:
            value["email"] = self.email
        return value


@dataclass
class Release:
    id: str
    payload: str
    signature: str

    def to_json(self) -> dict:
        return {"id": self.id, "payload": self.payload, "signature": self.signature}


@dataclass
class Build:
    version: str
    release_id: str
    repository: str = "example/app"
    revision: str = "0" * 40
    run_url: str | None = None
    source_image: str = "registry.example.test/app:1"
    managed_image: str = "registry.example.test/app@sha256:" + "0" * 64
    created_at: int = field(default_factory=now_ms)

    def to_json(self) -> dict:
        source = {"repository": self.repository, "revision": self.revision}
        if self.run_url:
            source["runURL"] = self.run_url
        return {"createdAt": rfc3339(self.created_at), "managedImage": self.managed_image,
                "releaseId": self.release_id, "source": source,
                "sourceImage": self.source_image, "version": self.version}


@dataclass
class PlatformRelease:
    """A platform (OS) release record; `release` is the document's exact JSON bytes."""

    id: str
    release: bytes
    key_id: str = "platform-key-1"
    image: str = ""

    def to_json(self) -> dict:
        return {"id": self.id, "image": self.image, "keyId": self.key_id,
                "release": RawJSON(self.release)}

    def hardware(self) -> tuple[str, str] | None:
        """(board, medium) of the release document, when it names them."""
        try:
            doc = json.loads(self.release)
        except ValueError:
            return None
        if isinstance(doc, dict) and isinstance(doc.get("board"), str) and isinstance(
                doc.get("medium"), str):
            return doc["board"], doc["medium"]
        return None


@dataclass
class Train:
    id: str
    release_id: str | None = None
    revision: int = 0
    # (revision, release ID) for every accepted pin, oldest first.
    history: list[tuple[int, str | None]] = field(default_factory=list)

    def to_json(self) -> dict:
        return {"id": self.id, "releaseId": self.release_id, "revision": self.revision}


@dataclass
class OSStatus:
    """What a device reports of its OS and what it has been told to install."""

    current: str | None = None  # platform release ID running now
    assigned: str | None = None
    generation: int = 0  # 0: never assigned

    def to_json(self) -> dict:
        assignment = None
        if self.generation:
            assignment = {"generation": self.generation, "platformReleaseId": self.assigned}
        pending = self.generation and self.assigned != self.current
        return {"assignment": assignment, "currentPlatformReleaseId": self.current,
                "state": "installing" if pending else "current"}


@dataclass
class Device:
    id: str
    name: str = ""
    board: str = "nanopi-m5"
    medium: str = "nvme"
    online: bool = True
    train: str | None = None
    train_revision: int = 0
    os: OSStatus | None = field(default_factory=OSStatus)  # None: reports no OS status
    extra: dict = field(default_factory=dict)  # merged into the record as given
    local_mode: Any = None  # a localmode.LocalMode when the device may be reached locally

    def to_json(self) -> dict:
        value = {"board": self.board, "id": self.id, "medium": self.medium, "name": self.name,
                 "online": self.online,
                 "releaseTrain": {"id": self.train, "revision": self.train_revision}}
        if self.os is not None:
            value["os"] = self.os.to_json()
        value.update(self.extra)
        return value


@dataclass
class OSPolicy:
    platform_release_ids: list[str] = field(default_factory=list)
    revision: int = 0
    history: list[tuple[int, list[str]]] = field(default_factory=list)

    def to_json(self) -> dict:
        return {"platformReleaseIds": list(self.platform_release_ids),
                "revision": self.revision}


@dataclass
class EnrollmentBatch:
    id: str
    token: str
    count: int | None  # None: unlimited
    lifetime_seconds: int | None  # None: valid until revoked or used up
    train: str | None = None
    created_at: int = field(default_factory=now_ms)

    @property
    def expires_at(self) -> int | None:
        if self.lifetime_seconds is None:
            return None
        return self.created_at + self.lifetime_seconds * 1000

    def to_json(self, with_token: bool = False) -> dict:
        value = {"count": self.count, "createdAt": rfc3339(self.created_at),
                 "expiresAt": self.expires_at, "id": self.id, "train": self.train}
        if with_token:
            value["token"] = self.token
        return value


@dataclass
class Fleet:
    """A project ("fleet" in the API)."""

    id: str
    name: str = ""
    devices: dict[str, Device] = field(default_factory=dict)
    trains: dict[str, Train] = field(default_factory=dict)
    os_policy: OSPolicy = field(default_factory=OSPolicy)
    batches: list[EnrollmentBatch] = field(default_factory=list)
    # The project's signed provisioning manifest (a release object), or None.
    provisioning_manifest: dict | None = None

    def to_json(self) -> dict:
        return {"id": self.id, "name": self.name}

    def add_device(self, id: str | None = None, **fields) -> Device:
        device = Device(id or secrets.token_hex(32), **fields)
        self.devices[device.id] = device
        return device

    def add_train(self, id: str, release_id: str | None = None, revision: int = 0) -> Train:
        train = Train(id, release_id, revision)
        self.trains[id] = train
        return train


@dataclass
class Team:
    """A team ("organization" in the API) and everything below it."""

    id: str
    state: State = field(repr=False)
    name: str = ""
    fleets: dict[str, Fleet] = field(default_factory=dict)
    releases: dict[str, Release] = field(default_factory=dict)
    builds: list[Build] = field(default_factory=list)  # listed in this order
    platform_releases: list[PlatformRelease] = field(default_factory=list)

    def to_json(self) -> dict:
        return {"id": self.id, "name": self.name}

    def add_fleet(self, id: str, name: str = "") -> Fleet:
        fleet = Fleet(id, name or id)
        self.fleets[id] = fleet
        return fleet

    def add_token(self, secret_text: str | None = None, *, name: str = "test token",
                  email: str | None = None, scopes: list[str] | None = None,
                  expires_at: int | None = None, kind: str = "token") -> Credential:
        prefix = SESSION_PREFIX if kind == "session" else TOKEN_PREFIX
        credential = Credential(
            secret_text or secret(prefix), self.id, kind, "tok-" + secrets.token_hex(4), name,
            email, list(scopes) if scopes is not None else ["read"], expires_at=expires_at)
        self.state.credentials[credential.secret] = credential
        return credential

    def tokens(self) -> list[Credential]:
        return [c for c in self.state.credentials.values()
                if c.team == self.id and c.kind == "token" and not c.revoked]

    def sign(self, payload: bytes) -> Release:
        """A release of `payload` (manifest JSON bytes) signed with the service's release key."""
        release = self.state.sign_release(payload)
        self.releases[release.id] = release
        return release

    def add_build(self, version: str, release_id: str | None = None, **fields) -> Build:
        if release_id is None:
            release_id = self.sign(json.dumps({"version": version}).encode()).id
        build = Build(version, release_id, **fields)
        self.builds.append(build)
        return build

    def add_platform_release(self, release: dict | bytes, **fields) -> PlatformRelease:
        """A platform release whose ID is the SHA-256 of the document's bytes unless given."""
        data = release if isinstance(release, bytes) else json.dumps(release).encode()
        fields.setdefault("id", digest_hex(data))
        record = PlatformRelease(release=data, **fields)
        self.platform_releases.append(record)
        return record

    def platform_release(self, id: str) -> PlatformRelease | None:
        return next((r for r in self.platform_releases if r.id == id), None)


@dataclass
class PendingLogin:
    """A code that the sign-in page handed to the browser and that waits for the exchange."""

    code: str
    team: str
    challenge: str
    redirect_uri: str
    email: str | None
    name: str


class State:
    def __init__(self) -> None:
        self.teams: dict[str, Team] = {}
        self.credentials: dict[str, Credential] = {}
        self.pending_logins: dict[str, PendingLogin] = {}
        self.release_key = ed25519.Ed25519PrivateKey.generate()
        # Signs the local-mode access grants that devices check.
        self.grant_key = ed25519.Ed25519PrivateKey.generate()

    def add_team(self, id: str, name: str = "") -> Team:
        team = Team(id, self, name or id)
        self.teams[id] = team
        return team

    @property
    def release_public_key(self) -> bytes:
        """The raw 32-byte Ed25519 key that verifies the releases this service signs."""
        return self.release_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                          serialization.PublicFormat.Raw)

    def sign_release(self, payload: bytes) -> Release:
        return Release(digest_hex(payload), base64.b64encode(payload).decode(),
                       base64.b64encode(self.release_key.sign(payload)).decode())

    def sessions(self, team: str | None = None) -> list[Credential]:
        return [c for c in self.credentials.values()
                if c.kind == "session" and (team is None or c.team == team)]
