"""`molv dev status` over the authenticated LAN transport: the fake management service issues the
access grant, and a device peer (pyOpenSSL, TLS 1.3) checks the client certificate, the grant and
the session before it answers.
"""

from __future__ import annotations

import base64
import json

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

from dev_user import NOT_READY, line, status
from peers.dev_device import DevDevice
from peers.http import Reply
from peers.management import LocalMode
from peers.management.localmode import raw_public

TEAM, PROJECT = "acme", "plant-1"
MIB16 = 16 << 20
AUTHORIZE = ("authorize local development (use molv login and enable local mode in the web"
             " interface): ")


class Setup:
    def __init__(self, molv, ca, management, **device_options):
        self.molv, self.ca = molv, ca
        self.service = management()
        team = self.service.state.add_team(TEAM)
        self.token = team.add_token(email="dev@example.test")
        self.fleet = team.add_fleet(PROJECT)
        self.record = self.fleet.add_device()
        self.device = DevDevice(self.record.id, self.service.state.grant_key.public_key(),
                                **device_options)
        self.local = LocalMode(self.device.public_key, self.device.port)
        self.record.local_mode = self.local
        self.device.reply = Reply.json(status(device=self.record.id, session=self.local.session))

    def run(self, *args, host: str | None = None, word: str = "status"):
        options = ["--device", self.record.id, "--host", host or self.device.host]
        return self.molv("dev", word, *options, *args, env=self.service.env(self.token, PROJECT),
                         ca=self.ca)

    def line(self, **changes) -> str:
        return line("pinned LAN", device=self.record.id, session=self.local.session, **changes)

    @property
    def access_requests(self):
        return [r for r in self.service.requests if r.path.endswith("/local-mode/access")]


@pytest.fixture
def lan(molv, ca, management):
    setup = Setup(molv, ca, management)
    with setup.device:
        yield setup


def test_ready_device_over_the_lan(lan):
    result = lan.run()
    assert (result.status, result.out, result.err) == (0, lan.line(), ""), result
    [access] = lan.access_requests
    assert access.method == "POST" and access.path == (
        f"/v1/organizations/{TEAM}/fleets/{PROJECT}/devices/{lan.record.id}/local-mode/access")
    client_key = access.json()["clientPublicKey"]
    assert list(access.json()) == ["clientPublicKey"]
    [call] = lan.device.calls
    assert call.refusal is None
    assert base64.b64encode(call.client_key).decode() == client_key
    grant = json.loads(access_reply_grant(lan))
    assert call.header("Molvex-Local-Grant") == json.dumps(grant, separators=(",", ":"))
    assert call.header("Content-Type") == "application/octet-stream"
    assert call.body == (b'{"version":1,"operation":"status","session":"' +
                         lan.local.session.encode() + b'"}\n')
    assert call.header("Host") == f"127.0.0.1:{lan.device.port}"


def access_reply_grant(lan) -> str:
    payload = json.dumps(lan.local.grants[-1]).encode()
    return json.dumps({"payload": base64.b64encode(payload).decode(),
                       "signature": base64.b64encode(
                           lan.service.state.grant_key.sign(payload)).decode()})


def test_json_prints_the_reply_body_as_sent(lan):
    body = b' {"ready": false, "development": {"supported": true}}  '
    lan.device.reply = Reply(200, [("Content-Type", "application/json")], body)
    result = lan.run("--json")
    assert (result.status, result.stdout, result.err) == (0, body + b"\n", ""), result


def test_not_ready_device(lan):
    lan.device.reply = Reply.json(status(ready=False, phase="restoring", data_mode="empty",
                                         device=lan.record.id, session=lan.local.session))
    result = lan.run()
    assert result.status == 1, result
    assert result.out == lan.line(ready=False, phase="restoring", data="disposable blank")
    assert result.err == NOT_READY


def test_a_short_grant_is_renewed_before_the_call(lan):
    lan.local.lifetime = 8
    result = lan.run()
    assert (result.status, result.out) == (0, lan.line()), result
    first, second = lan.access_requests
    assert first.json() == second.json()
    [call] = lan.device.calls
    assert json.loads(base64.b64decode(json.loads(call.header("Molvex-Local-Grant"))["payload"])
                      ) == lan.local.grants[1]


def test_a_renewal_that_changes_the_transport_ends_the_run(lan):
    lan.local.lifetime = 8
    lan.local.changes = [{}, {"transport": {**lan.local.transport(), "port": 1}}]
    result = lan.run()
    assert (result.status, result.out, result.err) == (
        1, "", "local session or device transport changed; reconnect\n"), result
    assert lan.device.calls == []


def test_a_grant_the_device_finds_expired_is_rejected(lan):
    lan.device.clock_offset = 3600
    result = lan.run()
    assert (result.status, result.out, result.err) == (
        1, "", "local development rejected (403); check local mode and administrator access\n")
    assert [c.refusal for c in lan.device.calls] == ["grant expired"]


def change(payload=None, **reply):
    return [{**reply, **({"payload": payload} if payload else {})}]


OTHER_KEY = base64.b64encode(bytes(32)).decode()


@pytest.mark.parametrize("changes, lifetime, error", [
    ([], 340, "invalid local access grant"),
    ([], 0, "invalid local access grant"),
    (change(session=""), 300, "invalid local access grant"),
    (change(revision=0), 300, "invalid local access grant"),
    (change({"clientPublicKey": OTHER_KEY}), 300,
     "local grant differs from the selected device or connection identity"),
    (change({"deviceId": "f" * 64}), 300,
     "local grant differs from the selected device or connection identity"),
    (change(grant={"payload": "not base64", "signature": ""}), 300,
     "local grant differs from the selected device or connection identity"),
    (change(developerPublicKey=OTHER_KEY), 300, "invalid session signing identity"),
    (change(developerPrivateKey="***"), 300, "invalid session signing identity"),
    (change(developerPrivateKey=base64.b64encode(b"not a key").decode()), 300,
     "parse PKCS#8 private key: "),
    (change(transport={"version": 2, "publicKey": OTHER_KEY, "port": 8443}), 300,
     "invalid authenticated device transport"),
    (change(transport={"version": 1, "publicKey": "AAAA", "port": 8443}), 300,
     "invalid authenticated device transport"),
    (change(transport={"version": 1, "publicKey": OTHER_KEY, "port": 0}), 300,
     "invalid authenticated device transport"),
], ids=["too-long", "expired", "no-session", "revision-0", "other-client", "other-device",
        "payload-not-base64", "developer-key-mismatch", "developer-key-not-base64",
        "developer-key-not-pkcs8", "transport-version", "transport-key", "transport-port"])
def test_access_replies_that_are_refused(lan, changes, lifetime, error):
    lan.local.changes, lan.local.lifetime = changes, lifetime
    result = lan.run()
    assert (result.status, result.out) == (1, ""), result
    assert result.err.startswith(error) and result.err.count("\n") == 1, result
    assert lan.device.calls == []


def test_access_refused_by_the_service_keeps_its_reason(lan):
    lan.local.enabled = False
    result = lan.run()
    assert (result.status, result.out, result.err) == (
        1, "", AUTHORIZE + "request failed (403): local mode is not enabled for this device\n")


def test_unknown_word_and_sync_fail_only_after_the_grant(lan):
    result = lan.run(word="deploy")
    assert (result.status, result.err) == (1, "unknown local development command\n"), result
    result = lan.run(word="sync")
    assert (result.status, result.err) == (1, "--sync required\n"), result
    assert len(lan.access_requests) == 2 and lan.device.calls == []


@pytest.mark.parametrize("reply, error", [
    (Reply(403, [], b"no"), "local development rejected (403); check local mode and"
                            " administrator access\n"),
    (Reply.redirect(302, "https://127.0.0.1:1/v1/development"), None),
    (Reply(200, [], b""), "invalid local response\n"),
    (Reply(200, [], b"{"), "invalid local response\n"),
    (Reply.of_size(MIB16 + 1, b" "), "invalid local response\n"),
], ids=["403", "redirect", "empty", "not-json", "16-mib-and-one"])
def test_device_replies_that_fail(lan, reply, error):
    lan.device.reply = reply
    result = lan.run()
    if error is None:  # the refusal names where the device pointed
        error = ('authenticated LAN connection failed: Post "https://127.0.0.1:1/v1/development":'
                 ' local redirect refused\n')
    assert (result.status, result.out, result.err) == (1, "", error), result


def test_a_reply_of_16_mib_is_read(lan):
    value = json.dumps(status(device=lan.record.id, session=lan.local.session)).encode()
    lan.device.reply = Reply(200, [], value + b" " * (MIB16 - len(value)))
    result = lan.run()
    assert (result.status, result.out) == (0, lan.line()), result


def test_device_identity_is_pinned(lan, molv, ca, management):
    url = "https://127.0.0.1:{}/v1/development"
    lan.local.transport_key = raw_public(ed25519.Ed25519PrivateKey.generate())
    result = lan.run()
    assert result.err == (f'authenticated LAN connection failed: Post "{url.format(lan.device.port)}"'
                          ": device identity does not match Molvex\n"), result
    chained = Setup(molv, ca, management, with_issuer=True)
    with chained.device:
        result = chained.run()
    assert result.err == (f'authenticated LAN connection failed: Post '
                          f'"{url.format(chained.device.port)}": device identity missing\n'), result
    assert lan.device.calls == [] and chained.device.calls == []


def test_an_ipv6_device_is_reached_in_brackets(molv, ca, management):
    setup = Setup(molv, ca, management, host="::1")
    with setup.device:
        result = setup.run()
    assert (result.status, result.out) == (0, setup.line()), result
    assert setup.device.calls[0].header("Host") == f"[::1]:{setup.device.port}"
