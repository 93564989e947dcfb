"""Provisioning routes: the registry capability of a platform release, and provisioning profiles.

POST /platform-releases/{id}/artifact-capability takes a JSON object (its members are ignored) and
answers a grant {"token", "repository", "origin"} plus "expiresAt" (Unix ms) when the grant has a
lifetime. The repository is team + "/platform-os-" + board + "-" + medium of the release
document. What the grants are comes from `service.artifact_grants`, an `ArtifactGrants` the test
sets: the registry origin, how a token is minted for a repository, the scripted lifetimes, and
every grant issued so far (so tests count renewals). 404 for an unknown release, 503 when the test
set no registry.

POST /fleets/{fleet}/provisioning-profiles takes {"platformReleaseId", "count" (null: unlimited),
"lifetimeSeconds" (null: never expires), "profileVersion"?, "train"?, "topology"?}, opens an
enrollment batch and answers 201 with the profile: what the release and the project name, and the
trust that `service.profile_trust` (a `ProfileTrust` the test sets; 503 without one) holds. The
schema is "profileVersion" when sent, else 2; a board other than nanopi-m5 always gets schema 4,
which such boards need, with the topology of its medium and the application selection "none" (or
"train" with a train).
"""

from __future__ import annotations

import json
import secrets
from collections.abc import Callable
from dataclasses import dataclass, field

from peers.management.routing import ApiError, Call, Router, now_ms, ok
from peers.management.state import EnrollmentBatch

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


@dataclass
class ProfileTrust:
    """What every profile the service issues trusts: platform publication keys (key ID to standard
    base64), the release key and the artifacts record {"origin", "publicKey"}."""

    platform_public_keys: dict[str, str]
    release_public_key: str
    artifacts: dict[str, str]
    issued: list[dict] = field(default_factory=list)


def platform_repository(team: str, board: str, medium: str) -> str:
    return f"{team}/platform-os-{board}-{medium}"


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
    repository = grants.repository or platform_repository(call.team_id, *hardware)
    index = len(grants.issued)
    lifetime = grants.lifetimes[index] if index < len(grants.lifetimes) else grants.lifetime_ms
    expires = now_ms() + lifetime if lifetime is not None else None
    grant = {"token": grants.mint(repository, expires), "repository": repository,
             "origin": grants.origin_override or grants.origin}
    if expires is not None:
        grant["expiresAt"] = expires
    grants.issued.append(grant)
    return ok(grant)


@routes.post("/fleets/{fleet}/provisioning-profiles")
def issue_profile(call: Call):
    fleet = call.fleet()
    release_id = call.member("platformReleaseId", str)
    count = call.member("count", int, nullable=True)
    lifetime = call.member("lifetimeSeconds", int, nullable=True)
    version = call.member("profileVersion", int, required=False)
    train = call.member("train", str, required=False)
    topology = call.member("topology", str, required=False)
    if count is not None and not 1 <= count <= 1000:
        raise ApiError(400, "invalid count")
    if lifetime is not None and lifetime <= 0:
        raise ApiError(400, "invalid lifetimeSeconds")
    if train is not None and train not in fleet.trains:
        raise ApiError(404, "release train not found")
    record = call.team.platform_release(release_id)
    if record is None:
        raise ApiError(404, "platform release not found")
    hardware = record.hardware()
    if hardware is None:
        raise ApiError(409, "platform release names no hardware")
    trust: ProfileTrust | None = getattr(call.service, "profile_trust", None)
    if trust is None:
        raise ApiError(503, "provisioning is not configured")
    board, medium = hardware
    schema = version or 2
    if board != "nanopi-m5":
        schema = 4
        topology = "sd-runtime" if medium == "sd" else "nvme-direct"
    batch = EnrollmentBatch("batch-" + secrets.token_hex(6), "", count, lifetime, train)
    batch.token = f"{call.team_id}.{fleet.id}.{batch.id}.{secrets.token_urlsafe(24)}"
    fleet.batches.append(batch)
    profile: dict = {}
    if schema == 4:
        profile["application"] = {"mode": "train", "train": train} if train else {"mode": "none"}
    if schema >= 3:
        profile["topology"] = topology or ("nvme-direct" if schema == 3 else "nvme-provisioner")
    profile.update({
        "schemaVersion": schema, "deviceAllowance": count,
        **({"releaseTrain": train} if train else {}),
        "organization": call.team_id, "fleet": fleet.id, "board": board, "medium": medium,
        "platformReleaseId": record.id,
        "platformVersion": json.loads(record.release).get("version", ""),
        "coordinator": call.service.url, "token": batch.token, "expiresAt": batch.expires_at,
        "batchId": batch.id, "releasePublicKey": trust.release_public_key,
        "artifacts": dict(trust.artifacts), "platformPublicKeys": dict(trust.platform_public_keys),
    })
    trust.issued.append(profile)
    return ok(profile, 201)
