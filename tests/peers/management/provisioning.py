"""Provisioning routes: the registry grants of platform releases and of application images.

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
"""

from __future__ import annotations

import urllib.parse
from collections.abc import Callable
from dataclasses import dataclass, field

from peers.management.routing import ApiError, Call, Router, now_ms, ok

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
