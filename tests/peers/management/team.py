"""Team-level routes: the caller, the team, API tokens, releases, builds, platform releases and
the project list.

Replies chosen here (molv relies only on some of their members):
- GET "" {"id", "name"}; GET /me the credential's `Credential.me` ("email" only for people).
- GET /tokens {"tokens": [listing]}; POST /tokens 201 with the listing plus the secret "token",
  once; DELETE /tokens/{id} 200 {"id", "revoked": true}, 404 for an unknown or revoked ID.
- POST /releases signs the request body exactly as received and answers 201 with the release;
  it does not check the manifest. GET /releases/{id} answers the same record.
- POST /builds 201 with the stored build; an unknown release is 404, a version published
  before 409. GET /builds and /platform-releases are pages of `service.page_size` entries in
  stored order: {"builds": [...]} / {"releases": [...]}, plus "nextCursor" when more follow;
  an unknown cursor is 400.
- PUT /fleets/{fleet} creates (201) or renames (200) a project and answers {"id", "name"}.
"""

from __future__ import annotations

import base64

from peers.management.routing import ApiError, Call, Router, ok
from peers.management.state import Build, TOKEN_PREFIX, Credential, secret

routes = Router()


@routes.get("")
def show_team(call: Call):
    return ok(call.team.to_json())


@routes.get("/me")
def me(call: Call):
    return ok(call.credential.me())


@routes.get("/tokens")
def list_tokens(call: Call):
    return ok({"tokens": [t.listing() for t in call.team.tokens()]})


@routes.post("/tokens")
def create_token(call: Call):
    name = call.member("name", str)
    scopes = call.member("scopes", list)
    lifetime = call.member("lifetimeSeconds", int)
    if not name:
        raise ApiError(400, "token name required")
    if not scopes or not all(isinstance(s, str) and s for s in scopes):
        raise ApiError(400, "invalid token scopes")
    if lifetime <= 0:
        raise ApiError(400, "invalid token lifetime")
    credential = call.team.add_token(secret(TOKEN_PREFIX), name=name, scopes=scopes)
    credential.expires_at = credential.created_at + lifetime * 1000
    return ok({**credential.listing(), "token": credential.secret}, 201)


@routes.delete("/tokens/{id}")
def revoke_token(call: Call):
    token = _token(call, call.params["id"])
    token.revoked = True
    return ok({"id": token.id, "revoked": True})


def _token(call: Call, id: str) -> Credential:
    for token in call.team.tokens():
        if token.id == id:
            return token
    raise ApiError(404, "token not found")


@routes.post("/releases")
def sign_release(call: Call):
    call.body()
    return ok(call.team.sign(call.request.body).to_json(), 201)


@routes.get("/releases/{id}")
def show_release(call: Call):
    release = call.team.releases.get(call.params["id"])
    if release is None:
        raise ApiError(404, "release not found")
    return ok(release.to_json())


@routes.get("/builds")
def list_builds(call: Call):
    return ok(page(call, "builds", [b.to_json() for b in call.team.builds]))


@routes.post("/builds")
def record_build(call: Call):
    version = call.member("version", str)
    release_id = call.member("releaseId", str)
    source_image = call.member("sourceImage", str)
    managed_image = call.member("managedImage", str)
    source = call.member("source", dict)
    if not (version and source_image and managed_image):
        raise ApiError(400, "version, sourceImage and managedImage are required")
    repository, revision = source.get("repository"), source.get("revision")
    run_url = source.get("runURL")
    if not (isinstance(repository, str) and repository and isinstance(revision, str)
            and revision) or not isinstance(run_url, (str, type(None))):
        raise ApiError(400, "invalid source")
    team = call.team
    if release_id not in team.releases:
        raise ApiError(404, "release not found")
    if any(b.version == version for b in team.builds):
        raise ApiError(409, "version already published")
    build = Build(version, release_id, repository, revision, run_url, source_image,
                  managed_image)
    team.builds.append(build)
    return ok(build.to_json(), 201)


@routes.get("/builds/{version}")
def show_build(call: Call):
    for build in call.team.builds:
        if build.version == call.params["version"]:
            return ok(build.to_json())
    raise ApiError(404, "build not found")


@routes.get("/platform-releases")
def list_platform_releases(call: Call):
    return ok(page(call, "releases", [r.to_json() for r in call.team.platform_releases]))


@routes.get("/platform-releases/{id}")
def show_platform_release(call: Call):
    record = call.team.platform_release(call.params["id"])
    if record is None:
        raise ApiError(404, "platform release not found")
    return ok(record.to_json())


@routes.get("/fleets")
def list_fleets(call: Call):
    return ok({"fleets": [f.to_json() for f in call.team.fleets.values()]})


@routes.get("/fleets/{fleet}")
def show_fleet(call: Call):
    return ok(call.fleet().to_json())


@routes.put("/fleets/{fleet}")
def put_fleet(call: Call):
    name = call.member("name", str)
    if not name:
        raise ApiError(400, "project name required")
    team = call.team
    id = call.params["fleet"]
    fleet = team.fleets.get(id)
    if fleet is not None:
        fleet.name = name
        return ok(fleet.to_json())
    return ok(team.add_fleet(id, name).to_json(), 201)


def page(call: Call, member: str, items: list) -> dict:
    """One page of `items`; the cursor is the base64url offset of the next page."""
    cursor = call.query("cursor")
    start = 0
    if cursor:
        try:
            start = int(base64.urlsafe_b64decode(cursor.encode() + b"==").decode())
        except ValueError:
            raise ApiError(400, "invalid cursor") from None
        if not 0 < start < len(items):
            raise ApiError(400, "invalid cursor")
    end = start + call.service.page_size
    value: dict = {member: items[start:end]}
    if end < len(items):
        value["nextCursor"] = cursor_for(end)
    return value


def cursor_for(offset: int) -> str:
    return base64.urlsafe_b64encode(str(offset).encode()).rstrip(b"=").decode()

