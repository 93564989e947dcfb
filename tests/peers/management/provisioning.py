"""Provisioning routes: the registry grants of platform releases and of application images, and
provisioning profiles.

POST /platform-releases/{id}/artifact-capability takes a JSON object (its members are ignored) and
answers a grant {"token", "repository", "origin"} plus "expiresAt" (Unix ms) when the grant has a
lifetime. The repository is team + "/platform-os-" + board + "-" + medium of the release
document. What the grants are comes from `service.artifact_grants`, an `ArtifactGrants` the test
sets: the registry origin, how a token is minted for a repository, the scripted lifetimes, and
every grant issued so far (so tests count renewals). 404 for an unknown release, 503 when the test
set no registry.

POST /fleets/{fleet}/provisioning-artifact-capability takes {"batchId", "image", "releaseId"}
(non-empty strings, else 400) and answers the same kind of grant for the image's repository: the
reference with the registry's host and "/" in front and "@" + digest behind it (400 for an image
of another registry or without a digest). Its grants come from `service.application_grants`
(503 when unset); 404 for an unknown project.

POST /fleets/{fleet}/provisioning-profiles takes {"platformReleaseId", "count" (1 to 1000, or null
for unlimited), "lifetimeSeconds" (positive, or null for no expiry)} and optionally
"profileVersion", "topology" and "train". It opens an enrollment batch in the project and answers
201 with the profile: schema "profileVersion" (1 when absent), board and medium of the release
document, the service's own origin as coordinator, the batch's token, and the trust of
`service.profile_trust` (a `ProfileTrust`; one made up per service when the test set none). The
"topology" member is written only for schemas 3 and 4, as profiles carry it. Refusals: 400 for a
bad member, an unlimited allowance below schema 2, or a topology the schema does not take; 404 for
an unknown release or train; 409 when the release's medium does not fit the topology.
`ProfileTrust.edit`, when set, may change the profile before it is sent.

The guided run's request may add "application" ({"mode": "none"}, {"mode": "train", "train"},
{"mode": "version" or "preload", "version"}, or {"mode": "preload", "train", "releaseId"}) and
"hardware" ({"releaseId", "sets"}). A schema-4 profile carries the application, with the signed
release of a version (the build's) or of a preloaded train; a schema-4 request without one is
refused with 400 "Choose an application bootstrap mode", as a service that does not know the
assignment is. "hardware" must name the project's provisioning manifest (409 otherwise), and the
profile carries that release with the sets. `service.schema_refusal`, when set, is the 400
message every schema-4 request gets (an older service).

GET /fleets/{fleet}/provisioning-manifest answers {"release": the project's signed manifest} or
{} when the project has none; `Fleet.provisioning_manifest` holds it (see `signed_release`).
"""

from __future__ import annotations

import base64
import hashlib
import json
import secrets
import urllib.parse
from collections.abc import Callable
from dataclasses import dataclass, field

from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives import serialization

from peers.management.routing import ApiError, Call, Router, now_ms, ok
from peers.management.state import EnrollmentBatch, secret

routes = Router()


@dataclass
class ArtifactGrants:
    """`mint(repository, expires_at_ms or None)` gives a bearer token the registry accepts.

    `lifetimes` scripts the grants in turn (milliseconds, or None for no expiry); once used up,
    `lifetime_ms` applies to the rest. `repository` and `origin_override` make the service name
    another authority than the release's own.
    """

    origin: str
    mint: Callable[[str, int | None], str]
    lifetime_ms: int | None = None
    lifetimes: list[int | None] = field(default_factory=list)
    repository: str | None = None
    origin_override: str | None = None
    issued: list[dict] = field(default_factory=list)


def platform_repository(team: str, board: str, medium: str) -> str:
    return f"{team}/platform-os-{board}-{medium}"


def _issue(grants: ArtifactGrants, repository: str):
    repository = grants.repository or repository
    index = len(grants.issued)
    lifetime = grants.lifetimes[index] if index < len(grants.lifetimes) else grants.lifetime_ms
    expires = now_ms() + lifetime if lifetime is not None else None
    grant = {"token": grants.mint(repository, expires), "repository": repository,
             "origin": grants.origin_override or grants.origin}
    if expires is not None:
        grant["expiresAt"] = expires
    grants.issued.append(grant)
    return ok(grant)


@routes.post("/platform-releases/{id}/artifact-capability")
def artifact_capability(call: Call):
    call.body()
    record = call.team.platform_release(call.params["id"])
    if record is None:
        raise ApiError(404, "platform release not found")
    grants: ArtifactGrants | None = getattr(call.service, "artifact_grants", None)
    if grants is None:
        raise ApiError(503, "no artifact registry configured")
    hardware = record.hardware()
    if hardware is None:
        raise ApiError(409, "platform release names no hardware")
    return _issue(grants, platform_repository(call.team_id, *hardware))


@routes.post("/fleets/{fleet}/provisioning-artifact-capability")
def application_capability(call: Call):
    call.fleet()
    for name in ("batchId", "image", "releaseId"):
        if not call.member(name, str):
            raise ApiError(400, f"invalid {name}")
    grants: ArtifactGrants | None = getattr(call.service, "application_grants", None)
    if grants is None:
        raise ApiError(503, "no application registry configured")
    prefix = urllib.parse.urlsplit(grants.origin).netloc + "/"
    image = call.member("image", str)
    repository, at, _ = image[len(prefix):].partition("@")
    if not image.startswith(prefix) or not at or not repository:
        raise ApiError(400, "image is not in the application registry")
    return _issue(grants, repository)


def signed_release(key, manifest: dict | bytes) -> dict:
    """A signed release of a manifest; `key` is anything with `sign(bytes)` (the test's own)."""
    payload = manifest if isinstance(manifest, bytes) else json.dumps(manifest).encode()
    return {"id": hashlib.sha256(payload).hexdigest(), "payload": _b64(payload),
            "signature": _b64(key.sign(payload))}


@routes.get("/fleets/{fleet}/provisioning-manifest")
def provisioning_manifest(call: Call):
    release = call.fleet().provisioning_manifest
    return ok({} if release is None else {"release": release})


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def _raw_key() -> bytes:
    return ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


@dataclass
class ProfileTrust:
    """The keys and registry origin an issued profile carries (standard base64 key texts);
    `platform_keys` maps key IDs (hex SHA-256 of the raw key) to keys. `issued` holds every
    profile sent."""

    artifacts_origin: str
    release_public_key: str
    artifacts_public_key: str = field(default_factory=lambda: _b64(_raw_key()))
    platform_keys: dict[str, str] = field(default_factory=dict)
    edit: Callable[[dict], dict] | None = None
    issued: list[dict] = field(default_factory=list)

    def __post_init__(self) -> None:
        if not self.platform_keys:
            raw = _raw_key()
            self.platform_keys = {hashlib.sha256(raw).hexdigest(): _b64(raw)}


_TOPOLOGIES = {1: {None}, 2: {None, "sd-runtime"}, 3: {"nvme-direct"},
               4: {"nvme-provisioner", "nvme-direct", "sd-runtime"}}


@routes.post("/fleets/{fleet}/provisioning-profiles")
def issue_profile(call: Call):
    return ok(_profile(call), 201)


@routes.post("/fleets/{fleet}/provisioning-setups")
def issue_setup(call: Call):
    """A setup download: a current single-device profile with a download authorization, whose
    token the service then accepts as a credential of the team."""
    if call.member("profileVersion", int, required=False) != 4 or call.member(
            "count", int, nullable=True) != 1:
        raise ApiError(400, "a setup download is a current single-device profile")
    profile = _profile(call)
    token = f"dl1.{profile['token']}"
    call.team.add_token(token, name="setup download")
    return ok({"downloadAuthorization": {"token": token, "expiresAt": now_ms() + 3_600_000},
               **profile}, 201)


def _profile(call: Call) -> dict:
    fleet = call.fleet()
    release_id = call.member("platformReleaseId", str)
    count = call.member("count", int, nullable=True)
    lifetime = call.member("lifetimeSeconds", int, nullable=True)
    schema = call.member("profileVersion", int, required=False) or 1
    topology = call.member("topology", str, required=False)
    train = call.member("train", str, required=False)
    if count is not None and not 1 <= count <= 1000:
        raise ApiError(400, "invalid device allowance")
    if lifetime is not None and lifetime <= 0:
        raise ApiError(400, "invalid provisioning lifetime")
    if schema not in _TOPOLOGIES or topology not in _TOPOLOGIES[schema]:
        raise ApiError(400, "unsupported profile version or topology")
    if count is None and schema < 2:
        raise ApiError(400, "unlimited allowance requires profile version 2")
    record = call.team.platform_release(release_id)
    if record is None:
        raise ApiError(404, "platform release not found")
    if train is not None and train not in fleet.trains:
        raise ApiError(404, "release train not found")
    hardware = record.hardware()
    if hardware is None:
        raise ApiError(409, "platform release names no hardware")
    board, medium = hardware
    application = _application(call, schema)
    selection = _hardware(call, fleet, schema)
    wanted = {"sd-runtime": "sd", "nvme-direct": "nvme", "nvme-provisioner": "nvme"}
    if topology is not None and wanted[topology] != medium:
        raise ApiError(409, "platform release does not fit the topology")

    trust = getattr(call.service, "profile_trust", None)
    if trust is None:
        trust = ProfileTrust(call.service.url, _b64(call.state.release_public_key))
        call.service.profile_trust = trust
    batch_id = "batch-" + secrets.token_hex(6)
    batch = EnrollmentBatch(batch_id, f"{call.team_id}.{fleet.id}.{batch_id}.{secret()}", count,
                            lifetime, train)
    fleet.batches.append(batch)
    profile = {}
    if selection is not None:
        profile["hardware"] = selection
    if application is not None:
        profile["application"] = application
    if schema >= 3:
        profile["topology"] = topology
    profile["schemaVersion"] = schema
    profile["deviceAllowance"] = count
    if train is not None:
        profile["releaseTrain"] = train
    profile.update({
        "organization": call.team_id, "fleet": fleet.id, "board": board, "medium": medium,
        "platformReleaseId": record.id, "platformVersion": _version(record.release),
        "coordinator": call.service.url, "token": batch.token, "expiresAt": batch.expires_at,
        "batchId": batch_id, "releasePublicKey": trust.release_public_key,
        "artifacts": {"origin": trust.artifacts_origin, "publicKey": trust.artifacts_public_key},
        "platformPublicKeys": dict(trust.platform_keys)})
    if trust.edit is not None:
        profile = trust.edit(profile)
    trust.issued.append(profile)
    return profile


def _application(call: Call, schema: int) -> dict | None:
    refusal = getattr(call.service, "schema_refusal", None)
    if schema == 4 and refusal:
        raise ApiError(400, refusal)
    wanted = call.member("application", dict, required=False)
    if schema != 4:
        if wanted is not None:
            raise ApiError(400, "Unsupported provisioning profile version")
        return None
    if wanted is None:
        raise ApiError(400, "Choose an application bootstrap mode")
    mode = wanted.get("mode")
    if mode == "none":
        return {"mode": "none"}
    train = wanted.get("train")
    if mode == "train" and isinstance(train, str):
        return {"mode": "train", "train": train}
    if mode in ("version", "preload") and isinstance(wanted.get("version"), str):
        build = next((b for b in call.team.builds if b.version == wanted["version"]), None)
        if build is None or build.release_id not in call.team.releases:
            raise ApiError(404, "build not found")
        return {"mode": mode, "version": build.version,
                "release": call.team.releases[build.release_id].to_json()}
    if mode == "preload" and isinstance(train, str) and isinstance(wanted.get("releaseId"), str):
        release = call.team.releases.get(wanted["releaseId"])
        if release is None:
            raise ApiError(404, "release not found")
        return {"mode": "preload", "train": train, "version": release.id,
                "release": release.to_json()}
    raise ApiError(400, "Invalid application bootstrap fields")


def _hardware(call: Call, fleet, schema: int) -> dict | None:
    wanted = call.member("hardware", dict, required=False)
    if wanted is None:
        return None
    sets = wanted.get("sets")
    manifest = fleet.provisioning_manifest
    if schema != 4 or not isinstance(sets, list) or not all(isinstance(s, str) for s in sets):
        raise ApiError(400, "invalid hardware")
    if manifest is None or wanted.get("releaseId") != manifest["id"]:
        raise ApiError(409, "hardware declaration differs")
    return {"release": manifest, "sets": sets}


def _version(document: bytes) -> str:
    try:
        value = json.loads(document).get("version")
    except (ValueError, AttributeError):
        return ""
    return value if isinstance(value, str) else ""
