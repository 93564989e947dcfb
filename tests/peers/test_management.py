"""Checks of the fake management service with plain http.client requests (no redirect following)."""

import base64
import hashlib
import http.client
import json
import secrets
import urllib.parse

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

from peers.ca import CertificateAuthority
from peers.http import Reply
from peers.management import ManagementService, challenge_of

HEX = "ab" * 32
# Any 64 characters reach `devices show`, escaped as one path segment.
ODD_DEVICE = "x/y z" + "0" * 59


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def service(ca):
    with ManagementService(ca.issue()) as svc:
        team = svc.state.add_team("acme", "Acme")
        svc.token = team.add_token(email="ops@example.test")
        fleet = team.add_fleet("plant-1", "Plant 1")
        fleet.add_device(HEX, name="door")
        fleet.add_device(ODD_DEVICE, os=None)
        fleet.add_train("stable", revision=3)
        svc.platform = team.add_platform_release({"board": "rpi4", "medium": "sd"})
        team.add_platform_release({"board": "rpi4", "medium": "sd", "version": "2"})
        svc.state.add_team("other").add_token()
        svc.ca = ca
        yield svc
    assert svc.errors == []


def send(svc, method, path, body=None, token=None, headers=None, raw=False):
    """(status, headers, JSON or bytes); `path` is below the team unless it begins /v1/."""
    target = path if path.startswith("/v1/") else svc.api_path("acme", path)
    if headers is None:
        headers = {"Authorization": "Bearer " + (token or svc.token.secret)}
    data = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
    conn = http.client.HTTPSConnection("127.0.0.1", svc.server.port, timeout=10,
                                       context=svc.ca.client_context())
    try:
        conn.request(method, target, data, headers)
        reply = conn.getresponse()
        data = reply.read()
    finally:
        conn.close()
    try:
        value = data if raw else json.loads(data)
    except ValueError:
        value = data
    return reply.status, dict(reply.getheaders()), value


def esc(text):
    return urllib.parse.quote(text, safe="")


@pytest.mark.parametrize("method, path, body, status, want", [
    ("GET", "", None, 200, {"id": "acme", "name": "Acme"}),
    ("GET", "/me", None, 200, {"email": "ops@example.test", "kind": "token"}),
    ("GET", "/fleets", None, 200, {"fleets": [{"id": "plant-1", "name": "Plant 1"}]}),
    ("GET", "/fleets/nope/devices", None, 404, {"error": "project not found"}),
    ("GET", f"/fleets/plant-1/devices/{esc(ODD_DEVICE)}", None, 200, {"id": ODD_DEVICE}),
    ("GET", f"/fleets/plant-1/devices/{HEX}", None, 200,
     {"releaseTrain": {"id": None, "revision": 0},
      "os": {"assignment": None, "currentPlatformReleaseId": None, "state": "current"}}),
    ("GET", "/fleets/plant-1/trains/nightly", None, 404, {"error": "release train not found"}),
    ("PUT", "/fleets/plant-1", {"name": ""}, 400, {"error": "project name required"}),
    ("PUT", "/fleets/plant-2", {"name": "Plant 2"}, 201, {"id": "plant-2", "name": "Plant 2"}),
    ("DELETE", f"/fleets/plant-1/devices/{HEX}", {"confirmDeviceId": "ab" * 31}, 400,
     {"error": "device confirmation does not match"}),
    ("DELETE", f"/fleets/plant-1/devices/{HEX}", {"confirmDeviceId": HEX}, 200,
     {"deleted": True, "id": HEX}),
    ("POST", "/fleets/plant-1/enrollment-batches", {"count": None, "lifetimeSeconds": None}, 201,
     {"count": None, "expiresAt": None, "train": None}),
    ("POST", "/fleets/plant-1/enrollment-batches", {"count": 1001, "lifetimeSeconds": 60}, 400,
     {"error": "invalid device allowance"}),
    ("POST", "/tokens", {"lifetimeSeconds": 60, "name": "ci", "scopes": [""]}, 400,
     {"error": "invalid token scopes"}),
    ("POST", "/tokens", b"{", 400, {"error": "invalid JSON body"}),
    ("DELETE", "/tokens/tok-00000000", None, 404, {"error": "token not found"}),
    ("GET", "/builds?cursor=%21", None, 400, {"error": "invalid cursor"}),
    ("GET", "/me/", None, 404, {"error": "not found"}),
    ("POST", "/me", None, 405, {"error": "method not allowed"}),
    ("GET", "/v1/elsewhere", None, 404, {"error": "not found"}),
])
def test_routes_answer_from_state(service, method, path, body, status, want):
    got_status, headers, value = send(service, method, path, body)
    assert (got_status, headers["Content-Type"]) == (status, "application/json")
    assert {k: value[k] for k in want} == want


def test_created_token_and_enrollment_batch_work_as_issued(service):
    status, _, token = send(service, "POST", "/tokens",
                            {"lifetimeSeconds": 60, "name": "ci", "scopes": ["read"]})
    listed = send(service, "GET", "/tokens")[2]["tokens"]
    assert status == 201 and token in [{**t, "token": token["token"]} for t in listed]
    assert send(service, "GET", "/me", token=token["token"])[2]["id"] == token["id"]
    assert send(service, "DELETE", "/tokens/" + token["id"])[::2] == (
        200, {"id": token["id"], "revoked": True})
    assert send(service, "GET", "/me", token=token["token"])[0] == 401
    _, _, batch = send(service, "POST", "/fleets/plant-1/enrollment-batches",
                       {"count": 5, "lifetimeSeconds": 60, "train": "stable"})
    stored = service.state.teams["acme"].fleets["plant-1"].batches[-1]
    assert batch == {**stored.to_json(with_token=True)}
    assert (stored.count, stored.expires_at - stored.created_at, stored.train) == (
        5, 60_000, "stable")
    assert batch["token"].split(".")[:3] == ["acme", "plant-1", batch["id"]]


def test_conditional_updates_take_only_the_current_revision(service):
    release = service.state.teams["acme"].sign(b'{"a": 1}').id
    steps = [
        ("PUT", "/fleets/plant-1/trains/stable", {"expectedRevision": 2, "releaseId": release},
         409, {"error": "release train revision conflict"}),
        ("PUT", "/fleets/plant-1/trains/stable", {"expectedRevision": 3, "releaseId": release},
         200, {"id": "stable", "releaseId": release, "revision": 4}),
        ("PUT", "/fleets/plant-1/trains/beta", {"expectedRevision": 0, "releaseId": None},
         200, {"id": "beta", "releaseId": None, "revision": 1}),
        ("PUT", "/fleets/plant-1/trains/beta", {"expectedRevision": 1, "releaseId": "f" * 64},
         404, {"error": "release not found"}),
        ("PUT", f"/fleets/plant-1/devices/{HEX}/train", {"expectedRevision": 0, "train": "beta"},
         200, {"releaseTrain": {"id": "beta", "revision": 1}}),
        ("PUT", f"/fleets/plant-1/devices/{HEX}/train", {"expectedRevision": "1", "train": None},
         400, {"error": "invalid expectedRevision"}),
        ("PUT", f"/fleets/plant-1/devices/{HEX}/os-assignment",
         {"expectedGeneration": 0, "platformReleaseId": service.platform.id}, 200,
         {"os": {"assignment": {"generation": 1, "platformReleaseId": service.platform.id},
                 "currentPlatformReleaseId": None, "state": "installing"}}),
        ("PUT", f"/fleets/plant-1/devices/{HEX}/os-assignment",
         {"expectedGeneration": 0, "platformReleaseId": service.platform.id}, 409,
         {"error": "OS assignment generation conflict"}),
        ("PUT", f"/fleets/plant-1/devices/{esc(ODD_DEVICE)}/os-assignment",
         {"expectedGeneration": 0, "platformReleaseId": service.platform.id}, 409,
         {"error": "device does not report OS status"}),
        ("PUT", "/fleets/plant-1/os-policy",
         {"expectedRevision": 0, "platformReleaseIds": [
             r.id for r in service.state.teams["acme"].platform_releases]}, 400,
         {"error": "one OS baseline per hardware profile"}),
        ("PUT", "/fleets/plant-1/os-policy",
         {"expectedRevision": 0, "platformReleaseIds": [service.platform.id]}, 200,
         {"platformReleaseIds": [service.platform.id], "revision": 1}),
        ("GET", "/fleets/plant-1/os-policy", None, 200,
         {"platformReleaseIds": [service.platform.id], "revision": 1}),
    ]
    for method, path, body, status, want in steps:
        got_status, _, value = send(service, method, path, body)
        assert (got_status, {k: value[k] for k in want}) == (status, want), (method, path, body)
    trains = service.state.teams["acme"].fleets["plant-1"].trains
    assert (trains["stable"].history, trains["beta"].history) == ([(4, release)], [(1, None)])


def test_publishing_signs_the_body_and_records_builds_in_pages(service):
    service.page_size = 2
    manifest = b'{"services":[{"image":"r/app@sha256:1"}],"version":9}'
    status, _, release = send(service, "POST", "/releases", manifest)
    payload = base64.b64decode(release["payload"], validate=True)
    assert (status, payload, release["id"]) == (201, manifest, hashlib.sha256(manifest).hexdigest())
    key = ed25519.Ed25519PublicKey.from_public_bytes(service.state.release_public_key)
    key.verify(base64.b64decode(release["signature"]), payload)
    assert send(service, "GET", "/releases/" + release["id"])[2] == release
    versions = ["1.0.0+b1", "1.0.1", "2.0 rc"]
    for version in versions:
        build = {"managedImage": "r/app@sha256:1", "releaseId": release["id"],
                 "source": {"repository": "o/r", "revision": "c" * 40},
                 "sourceImage": "r/app:1", "version": version}
        status, _, value = send(service, "POST", "/builds", build)
        assert status == 201 and {k: value[k] for k in build} == build
    assert send(service, "POST", "/builds", build)[2] == {"error": "version already published"}
    assert send(service, "GET", "/builds/" + esc("2.0 rc"))[2]["version"] == "2.0 rc"
    first = send(service, "GET", "/builds")[2]
    rest = send(service, "GET", "/builds?cursor=" + esc(first["nextCursor"]))[2]
    assert [b["version"] for b in first["builds"] + rest["builds"]] == versions
    assert "nextCursor" not in rest


def test_platform_release_record_carries_the_document_bytes(service):
    document = b'{"version":"1", "board" : "rpi5"}'
    record = service.state.teams["acme"].add_platform_release(document, image="r/os@sha256:2")
    status, _, body = send(service, "GET", "/platform-releases/" + record.id, raw=True)
    assert (status, body) == (200, b'{"id": "%s", "image": "r/os@sha256:2", "keyId": '
                                   b'"platform-key-1", "release": %s}' % (record.id.encode(),
                                                                          document))
    assert record.id == hashlib.sha256(document).hexdigest()
    listed = send(service, "GET", "/platform-releases")[2]["releases"]
    assert [r["id"] for r in listed][-1] == record.id


@pytest.mark.parametrize("headers, team, status, error", [
    ({}, "acme", 401, "missing bearer credential"),
    ({"Authorization": "Bearer "}, "acme", 401, "missing bearer credential"),
    ({"Authorization": "bearer {token}"}, "acme", 401, "missing bearer credential"),
    ({"Authorization": "Bearer nope"}, "acme", 401, "invalid or expired credential"),
    ({"Authorization": "Bearer {token}"}, "other", 403,
     "credential is not valid for this organization"),
    ({"Authorization": "Bearer {expired}"}, "acme", 401, "invalid or expired credential"),
])
def test_bearer_token_is_checked_on_every_route(service, headers, team, status, error):
    expired = service.state.teams["acme"].add_token(expires_at=1)
    filled = {k: v.format(token=service.token.secret, expired=expired.secret)
              for k, v in headers.items()}
    for path in ["/me", "/fleets/plant-1/devices", "/no-such-route"]:
        assert send(service, "GET", service.api_path(team, path), headers=filled)[::2] == (
            status, {"error": error})
    assert len(service.requests) == 3


def test_browser_sign_in_exchange_and_revocation(service):
    verifier = base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()
    redirect = "http://127.0.0.1:4242/callback"
    query = urllib.parse.urlencode({
        "code_challenge": challenge_of(verifier), "code_challenge_method": "S256",
        "redirect_uri": redirect, "state": "s" * 43, "team": "acme"})
    approval = service.approve_login(f"https://web.test/cli-login?{query}")
    assert approval.callback_url == f"{redirect}?code={approval.code}&state={'s' * 43}"
    exchange = {"code": approval.code, "codeVerifier": verifier, "redirectUri": redirect}
    status, _, session = send(service, "POST", "/cli-login/exchange", exchange, headers={})
    assert status == 201 and len(session["token"]) == 46
    assert session["token"].startswith(service.session_prefix)
    assert send(service, "GET", "/me", token=session["token"])[2]["email"] == (
        "operator@example.test")
    assert send(service, "POST", "/cli-login/exchange", exchange, headers={})[::2] == (
        400, {"error": "invalid or expired login code"})
    other = service.approve_login(f"https://web.test/cli-login?{query}")
    altered = verifier[:-1] + ("B" if verifier.endswith("A") else "A")
    wrong = {**exchange, "code": other.code, "codeVerifier": altered}
    assert send(service, "POST", "/cli-login/exchange", wrong, headers={})[0] == 400
    assert send(service, "DELETE", "/cli-login/session")[::2] == (
        403, {"error": "credential is not a CLI session"})
    assert send(service, "DELETE", "/cli-login/session", token=session["token"])[::2] == (204, b"")
    assert send(service, "GET", "/me", token=session["token"])[0] == 401
    assert [s.revoked for s in service.state.sessions("acme")] == [True]


def _uppercase_id(service):
    def wrap(request):
        reply = service.handle(request)
        value = json.loads(reply.body)
        return Reply.json({**value, "id": value["id"].upper()}, reply.status)
    return wrap


@pytest.mark.parametrize("script, status, check", [
    (lambda s: s.fault("GET", "/fleets/{fleet}/devices", Reply.redirect(302, "/x"), times=1),
     302, lambda h, v: h["Location"] == "/x"),
    (lambda s: s.fault("*", "/fleets/plant-1/devices", Reply.html_error(502), times=1),
     502, lambda h, v: v.startswith(b"<html>")),
    (lambda s: s.fault("GET", "/v1/organizations/acme/fleets/plant-1/devices",
                       Reply.of_size(262145), times=1),
     200, lambda h, v: len(v) == 262145),
    (lambda s: s.enqueue(Reply.empty(200)), 200, lambda h, v: v == b""),
    (lambda s: s.enqueue(Reply.empty()), 204, lambda h, v: v == b""),
    (lambda s: s.fault("GET", "/fleets/{fleet}/devices", Reply(200, body=b"{}",
                                                               delay_before_headers=0.05),
                       times=1),
     200, lambda h, v: v == {}),
])
def test_scripted_faults_answer_once_then_the_api_resumes(service, script, status, check):
    script(service)
    got_status, headers, value = send(service, "GET", "/fleets/plant-1/devices")
    assert got_status == status and check(headers, value)
    assert send(service, "GET", "/fleets/plant-1/devices")[0] == 200
    assert [r.path for r in service.requests] == [service.api_path("acme",
                                                                   "/fleets/plant-1/devices")] * 2


def test_faults_can_drop_the_connection_or_wrap_the_real_reply(service):
    fault = service.fault("GET", "/me", Reply.drop())
    for _ in range(2):
        with pytest.raises(http.client.RemoteDisconnected):
            send(service, "GET", "/me")
    assert fault.hits == 2
    service.clear_faults()
    service.fault("POST", "/releases", _uppercase_id(service))
    status, _, release = send(service, "POST", "/releases", b"{}")
    assert (status, release["id"]) == (201, hashlib.sha256(b"{}").hexdigest().upper())

