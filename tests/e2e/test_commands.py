"""`molv COMMAND SUB`: one management request (two for the conditional updates) against the fake
service, its reply re-encoded by the result writer, and every refusal before any request."""

from __future__ import annotations

import json
import os
import stat

import pytest

from peers.http import Reply
from peers.management import encode

TEAM = "acme"
PROJECT = "plant-1"
API = "/v1/organizations/" + TEAM
P = API + "/fleets/" + PROJECT
DEVICE = "d" * 64
# Any 64 characters pass for show and follow, so the identity must be escaped in the path.
ODD_DEVICE = "x/y z?" + "a" * 58
ODD_ESCAPED = "x%2Fy%20z%3F" + "a" * 58
OLD_DEVICE = "e" * 64  # its OS has been assigned four times
DIGEST = "0" * 63 + "a"


def fails(result, text=None):
    """Status 1, nothing on stdout, one line on stderr (exactly `text` when given)."""
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.endswith("\n") and result.err.count("\n") == 1, result
    if text is not None:
        assert result.err == text + "\n", result


def indented(value) -> str:
    """The human form: two-space indentation, members sorted, HTML characters escaped (for
    ASCII-only values)."""
    text = json.dumps(value, indent=2, sort_keys=True)
    for c in "<>&":
        text = text.replace(c, "\\u%04x" % ord(c))
    return text + "\n"


class Fixture:
    def __init__(self, molv, ca, service):
        self.molv, self.ca, self.service = molv, ca, service
        team = service.state.add_team(TEAM, "Acme")
        self.team = team
        self.credential = team.add_token(email="ops@example.test")
        self.fleet = team.add_fleet(PROJECT, "Plant 1")
        self.release = team.sign(b'{"version": "1.0 beta"}')
        team.add_build("1.0 beta", self.release.id)
        self.platform = team.add_platform_release({"board": "nanopi-m5", "medium": "nvme"})
        self.fleet.add_train("stable", self.release.id, revision=2)
        self.fleet.add_device(DEVICE)
        self.fleet.add_device(ODD_DEVICE, train="stable", train_revision=3)
        old = self.fleet.add_device(OLD_DEVICE)
        old.os.generation, old.os.assigned = 4, self.platform.id

    def env(self, **extra):
        return {**self.service.env(self.credential, PROJECT), **extra}

    def __call__(self, *args, env=None, **kwargs):
        return self.molv(*args, env=env if env is not None else self.env(), ca=self.ca,
                         **kwargs)

    def sent(self):
        """(method, target, body) of every request so far."""
        return [(r.method, r.target, r.body) for r in self.service.requests]


@pytest.fixture
def fx(molv, ca, management):
    return Fixture(molv, ca, management())


def body(**members) -> bytes:
    return json.dumps(members, separators=(",", ":"), sort_keys=True).encode()


# (words, the requests sent as (method, target, body)); the last request's reply is printed.
def command_cases(fx):
    token_id = fx.credential.id
    release, platform = fx.release.id, fx.platform.id
    return [
        (["whoami"], [("GET", API + "/me", b"")]),
        (["teams", "show"], [("GET", API, b"")]),
        (["tokens", "list"], [("GET", API + "/tokens", b"")]),
        (["tokens", "revoke", "--id", token_id], [("DELETE", API + "/tokens/" + token_id, b"")]),
        (["releases", "list"], [("GET", API + "/builds", b"")]),
        (["releases", "show", "--version", "1.0 beta", "--release", "ignored"],
         [("GET", API + "/builds/1.0%20beta", b"")]),
        (["releases", "show", "--release", release], [("GET", API + "/releases/" + release, b"")]),
        (["platform", "list"], [("GET", API + "/platform-releases", b"")]),
        (["platform", "show", "--id", platform],
         [("GET", API + "/platform-releases/" + platform, b"")]),
        (["projects", "list"], [("GET", API + "/fleets", b"")]),
        (["projects", "create", "--project", "new-one", "--name", "New <one>"],
         [("PUT", API + "/fleets/new-one", b'{"name":"New \\u003cone\\u003e"}')]),
        (["devices", "list"], [("GET", P + "/devices", b"")]),
        (["devices", "show", "--device", ODD_DEVICE],
         [("GET", P + "/devices/" + ODD_ESCAPED, b"")]),
        (["devices", "delete", "--device", DEVICE, "--yes"],
         [("DELETE", P + "/devices/" + DEVICE, body(confirmDeviceId=DEVICE))]),
        (["devices", "follow", "--device", DEVICE, "--train", "stable",
          "--expected-revision", "0"],
         [("PUT", P + "/devices/" + DEVICE + "/train",
           body(expectedRevision=0, train="stable"))]),
        (["devices", "follow", "--device", ODD_DEVICE],
         [("GET", P + "/devices/" + ODD_ESCAPED, b""),
          ("PUT", P + "/devices/" + ODD_ESCAPED + "/train",
           body(expectedRevision=3, train=None))]),
        (["trains", "list"], [("GET", P + "/trains", b"")]),
        (["trains", "pin", "--train", "stable", "--release", release],
         [("GET", P + "/trains/stable", b""),
          ("PUT", P + "/trains/stable", body(expectedRevision=2, releaseId=release))]),
        (["trains", "pin", "--train", "fresh"],
         [("GET", P + "/trains/fresh", b""),
          ("PUT", P + "/trains/fresh", body(expectedRevision=0, releaseId=None))]),
        (["trains", "pin", "--train", "stable", "--expected-revision", "2"],
         [("PUT", P + "/trains/stable", body(expectedRevision=2, releaseId=None))]),
        (["os", "assign", "--device", DEVICE, "--id", platform],
         [("GET", P + "/devices/" + DEVICE, b""),
          ("PUT", P + "/devices/" + DEVICE + "/os-assignment",
           body(expectedGeneration=0, platformReleaseId=platform))]),
        (["os", "assign", "--device", OLD_DEVICE, "--id", platform],
         [("GET", P + "/devices/" + OLD_DEVICE, b""),
          ("PUT", P + "/devices/" + OLD_DEVICE + "/os-assignment",
           body(expectedGeneration=4, platformReleaseId=platform))]),
        (["os", "assign", "--device", OLD_DEVICE, "--id", platform,
          "--expected-generation", "4"],
         [("PUT", P + "/devices/" + OLD_DEVICE + "/os-assignment",
           body(expectedGeneration=4, platformReleaseId=platform))]),
        (["os", "policy"], [("GET", P + "/os-policy", b"")]),
    ]


CASE_IDS = ["whoami", "teams show", "tokens list", "tokens revoke", "releases list",
            "releases show version", "releases show release", "platform list", "platform show",
            "projects list", "projects create", "devices list", "devices show",
            "devices delete", "devices follow given", "devices follow read", "trains list",
            "trains pin read", "trains pin missing", "trains pin given", "os assign read",
            "os assign read old", "os assign given", "os policy"]


@pytest.mark.parametrize("index", range(len(CASE_IDS)), ids=CASE_IDS)
def test_command_sends_its_request_and_prints_the_reply(fx, index):
    args, expected = command_cases(fx)[index]
    result = fx(*args)
    assert (result.status, result.stderr) == (0, b""), result
    assert fx.sent() == expected
    for request in fx.service.requests:
        content_type = request.header_values("Content-Type")
        assert content_type == (["application/json"] if request.body else []), request
        assert request.header_values("Authorization") == ["Bearer " + fx.credential.secret]
    assert result.out == indented(json.loads(result.out)), result


def test_os_status_prints_the_os_member_only(fx):
    result = fx("os", "status", "--device", DEVICE)
    assert (result.status, result.stderr) == (0, b""), result
    assert json.loads(result.out) == fx.fleet.devices[DEVICE].os.to_json()
    assert fx.sent() == [("GET", P + "/devices/" + DEVICE, b"")]


@pytest.mark.parametrize("member", ["OS", "Os"])
def test_os_status_member_in_another_case(fx, member):
    fx.service.fault("GET", "/fleets/{fleet}/devices/{device}",
                     Reply.json({"id": DEVICE, member: {"generation": 3}}))
    result = fx("os", "status", "--device", DEVICE, "--json")
    assert (result.status, result.out) == (0, '{"generation":3}\n'), result


@pytest.mark.parametrize("reply", [
    Reply.json({"id": DEVICE}),
    Reply.json({"id": DEVICE, "os": None}),
    Reply.json({"id": DEVICE, "OS": None}),
    Reply.json([{"os": {}}]),
    Reply.json("os"),
], ids=["absent", "null", "null-in-another-case", "array", "text"])
def test_os_status_unavailable(fx, reply):
    fx.service.fault("GET", "/fleets/{fleet}/devices/{device}", reply)
    fails(fx("os", "status", "--device", DEVICE), "OS status unavailable from this coordinator")


# Enrollment batches and tokens ------------------------------------------------------------

ENROLL = [
    ([], body(count=1, lifetimeSeconds=3600)),
    (["--count", "unlimited", "--no-expiry"], body(count=None, lifetimeSeconds=None)),
    (["--count", "1000", "--ttl", "60", "--train", "stable"],
     body(count=1000, lifetimeSeconds=60, train="stable")),
    (["--no-expiry=false", "--ttl", "60"], body(count=1, lifetimeSeconds=60)),
]


@pytest.mark.parametrize("options, sent", ENROLL, ids=["defaults", "unlimited", "train",
                                                       "no-expiry false"])
def test_enroll_create_saves_the_batch(fx, tmp_path, options, sent):
    out = tmp_path / "batch.json"
    result = fx("enroll", "create", *options, "--output", str(out))
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    assert fx.sent() == [("POST", P + "/enrollment-batches", sent)]
    if not fx.molv.windows:  # on Windows privacy is an access list, which Wine does not keep
        assert stat.S_IMODE(out.stat().st_mode) == 0o600
    data = out.read_bytes()
    assert data.endswith(b"}\n") and data.count(b"\n") == 1
    assert json.loads(data)["token"] == fx.fleet.batches[-1].token


TOKENS = [
    ([], body(lifetimeSeconds=3600, name="ci", scopes=["read"])),
    (["--scopes", "read,release:write", "--ttl", "60"],
     body(lifetimeSeconds=60, name="ci", scopes=["read", "release:write"])),
]


@pytest.mark.parametrize("options, sent", TOKENS, ids=["defaults", "scopes"])
def test_tokens_create_saves_the_secret(fx, tmp_path, options, sent):
    out = tmp_path / "token.json"
    result = fx("tokens", "create", "--name", "ci", *options, "--output", str(out))
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    assert fx.sent() == [("POST", API + "/tokens", sent)]
    saved = json.loads(out.read_bytes())
    assert fx.service.state.credentials[saved["token"]].name == "ci"
    if not fx.molv.windows:  # on Windows privacy is an access list, which Wine does not keep
        assert stat.S_IMODE(out.stat().st_mode) == 0o600


@pytest.mark.parametrize("words", [
    ["tokens", "create", "--name", "ci"],
    ["enroll", "create"],
], ids=["tokens", "enroll"])
def test_existing_output_is_refused_before_anything_is_minted(fx, tmp_path, words):
    out = tmp_path / "taken.json"
    out.write_bytes(b"keep me")
    fails(fx(*words, "--output", str(out)))
    assert out.read_bytes() == b"keep me"
    assert fx.sent() == []
    assert fx.team.tokens() == [fx.credential] and fx.fleet.batches == []


@pytest.mark.parametrize("words, error", [
    (["tokens", "create", "--name", "ci", "--scopes", ""],
     "request failed (400): invalid token scopes"),
    (["enroll", "create", "--train", "nowhere"], "request failed (404): release train not found"),
], ids=["tokens", "enroll"])
def test_failed_request_leaves_no_output_file(fx, tmp_path, words, error):
    out = tmp_path / "secret.json"
    fails(fx(*words, "--output", str(out)), error)
    assert not out.exists()
    [(_, _, sent)] = fx.sent()
    if words[0] == "tokens":
        assert json.loads(sent)["scopes"] == [""]


# Refusals before any request --------------------------------------------------------------

REFUSALS = [
    (["devices"], "subcommand required; use molv help"),
    (["whoami", "extra"], "unexpected positional arguments"),
    (["devices", "list", "extra", "--json"], "unexpected positional arguments"),
    (["tokens", "create", "--no-expiry", "--output", "f"],
     "--no-expiry is only supported by enroll create"),
    (["devices", "list", "--no-expiry=false"], "--no-expiry is only supported by enroll create"),
    (["enroll", "create", "--no-expiry", "--ttl", "60", "--output", "f"],
     "choose either --ttl or --no-expiry"),
    (["tokens", "create", "--name", "ci"], "--output required to save the secret once"),
    (["tokens", "revoke"], "--id required"),
    (["tokens", "revoke", "--id", "Tok-1"], "--id required"),
    (["platform", "show", "--id", DIGEST.upper()], "--id requires a platform release digest"),
    (["projects", "create", "--project", "new-one"], "--project and --name required"),
    (["projects", "create", "--project", "New", "--name", "n"], "--project and --name required"),
    (["devices", "show", "--device", "d" * 63], "--device identity required"),
    (["devices", "delete", "--device", "d" * 65, "--yes"], "--device identity required"),
    (["devices", "delete", "--device", "D" * 64, "--yes"],
     "--device requires the full lowercase device identity"),
    (["devices", "delete", "--device", DEVICE],
     "device deletion requires --yes; local applications and data will be kept"),
    (["devices", "follow", "--device", "short"], "--device identity required"),
    (["trains", "pin"], "--train required"),
    (["trains", "pin", "--train", "Stable"], "--train required"),
    (["os", "status", "--device", ODD_DEVICE],
     "--device requires the full lowercase device identity"),
    (["os", "assign", "--device", "g" * 64, "--id", DIGEST],
     "--device requires the full lowercase device identity"),
    (["os", "assign", "--device", DEVICE, "--id", "short"],
     "--id requires a platform release digest"),
    (["enroll", "create"], "--output required to save the enrollment token"),
    (["frobs", "list"], "unknown command; use molv help"),
    (["SSH", "x"], "unknown command; use molv help"),
    (["teams", "list"], "unknown command; use molv help"),
    (["login", "--team", "Acme"], "--team is required"),
    (["releases", "publish"], "manifest, version, repository, revision, source-image and "
                              "managed-image are required"),
    (["provision", "create"], "project, --id platform release and --output required"),
]


@pytest.mark.parametrize("words, error", REFUSALS, ids=[" ".join(w) for w, _ in REFUSALS])
def test_refused_before_any_request(fx, tmp_path, words, error):
    fails(fx(*words, cwd=tmp_path), error)
    assert fx.sent() == []
    assert not (tmp_path / "f").exists()


@pytest.mark.parametrize("words, text", [
    (["enroll", "create", "--count", "0"], "device count must be unlimited or 1–1000"),
    (["enroll", "create", "--count", "1001"], "device count must be unlimited or 1–1000"),
    (["enroll", "create", "--count", "Unlimited"], "device count must be unlimited or 1–1000"),
    (["devices", "list", "--bogus"], "bogus"),
    (["devices", "list", "--expected-revision", "x"], "expected-revision"),
], ids=["count 0", "count 1001", "count Unlimited", "unknown option", "bad integer"])
def test_option_parser_refusals(fx, tmp_path, words, text):
    result = fx(*words, "--output", "f", cwd=tmp_path)
    assert (result.status, result.stdout) == (1, b""), result
    assert text in result.err, result
    assert fx.sent() == [] and not (tmp_path / "f").exists()


@pytest.mark.parametrize("words", [
    ["devices", "list"], ["SSH", "x"], ["devices", "show", "--device", DEVICE],
    ["enroll", "create"],
], ids=["devices list", "unknown", "devices show", "enroll create"])
def test_project_commands_need_a_project(fx, words):
    fails(fx(*words, env=fx.env(MOLVEX_PROJECT=None)),
          "select a project with molv projects use PROJECT or pass --project")
    fails(fx(*words, "--project", "Plant", env=fx.env(MOLVEX_PROJECT=None)),
          "select a project with molv projects use PROJECT or pass --project")
    assert fx.sent() == []


def test_help_option_prints_the_usage(fx):
    result = fx("devices", "list", "-h")
    assert (result.status, result.stdout) == (0, b""), result
    assert "Usage of devices list:" in result.err and "-platform-releases" in result.err
    assert fx.sent() == []


# Replies and the result writer ------------------------------------------------------------

REENCODED = (b'{"z": 1.50, "a": [10.0, 9007199254740993, -0.25], "M": "<b>&amp;\\u2028",'
             b' "e": "\\u00e9", "n": null, "o": {"y": true, "b": false}}')


def test_reply_members_are_sorted_and_reencoded(fx):
    fx.service.fault("GET", "/me", Reply(200, [("Content-Type", "application/json")], REENCODED))
    result = fx("whoami", "--json")
    assert (result.status, result.stderr) == (0, b""), result
    assert result.stdout == (b'{"M":"\\u003cb\\u003e\\u0026amp;\\u2028","a":[10,9007199254740992,'
                             b'-0.25],"e":"\xc3\xa9","n":null,"o":{"b":false,"y":true},'
                             b'"z":1.5}\n')


def test_result_writer_forms(fx, tmp_path):
    me = fx.credential.me()
    human = fx("whoami")
    assert (human.status, human.out, human.stderr) == (0, indented(me), b""), human
    line = fx("whoami", "--json")
    assert line.stdout == json.dumps(me, separators=(",", ":"), sort_keys=True).encode() + b"\n"
    out = tmp_path / "me.json"
    saved = fx("whoami", "--json", "--output", str(out))
    assert (saved.status, saved.stdout, saved.stderr) == (0, b"", b""), saved
    assert out.read_bytes() == line.stdout
    if not fx.molv.windows:  # on Windows privacy is an access list, which Wine does not keep
        assert stat.S_IMODE(out.stat().st_mode) == 0o600
    again = fx("whoami", "--output", str(out))
    fails(again)
    assert out.read_bytes() == line.stdout


def test_service_errors_end_the_command(fx):
    fails(fx("releases", "list", "--cursor", "a b&c"), "request failed (400): invalid cursor")
    assert fx.sent() == [("GET", API + "/builds?cursor=a+b%26c", b"")]
    fails(fx("devices", "follow", "--device", DEVICE, "--expected-revision", "7"),
          "request failed (409): device release train revision conflict")


# The whole text, through the display filter: a NUL shows as "?".
@pytest.mark.parametrize("message, stderr", [
    ("abc\u0000def", b"request failed (400): abc?def\n"),
    ("\u0000", b"request failed (400): ?\n"),
    ("a\u0000\u0000b\u0000", b"request failed (400): a??b?\n"),
])
def test_service_error_text_is_written_whole(fx, message, stderr):
    fx.service.fault("GET", "/me", Reply.json({"error": message}, 400))
    result = fx("whoami")
    assert (result.status, result.stdout, result.stderr) == (1, b"", stderr), result


def test_failed_preliminary_read_ends_the_command(fx):
    fx.service.fault("GET", "/fleets/{fleet}/trains/{train}", Reply.json({"error": "down"}, 503))
    fails(fx("trains", "pin", "--train", "stable"), "request failed (503): down")
    fails(fx("devices", "follow", "--device", "f" * 64), "request failed (404): device not found")
    fails(fx("os", "assign", "--device", "f" * 64, "--id", DIGEST),
          "request failed (404): device not found")
    assert [m for m, _, _ in fx.sent()] == ["GET", "GET", "GET"]


def test_projects_create_notes_deprecated_options(fx):
    result = fx("projects", "create", "--project", "p2", "--name", "Two", "--media", "",
                "--boards", "x")
    assert result.status == 0, result
    assert result.err == "".join(
        f"--{name} is deprecated and ignored; projects accept every supported catalog hardware "
        "profile.\n" for name in ("boards", "media"))
    assert fx.team.fleets["p2"].name == "Two"


# The project OS policy --------------------------------------------------------------------


def test_set_policy_reads_the_revision_and_sends_the_list(fx):
    other = fx.team.add_platform_release({"board": "rpi5", "medium": "sd"})
    fx.fleet.os_policy.revision = 5
    ids = [fx.platform.id, other.id]
    result = fx("os", "set-policy", "--platform-releases", ",".join(ids))
    assert result.status == 0, result
    assert fx.sent() == [
        ("GET", P + "/os-policy", b""),
        ("PUT", P + "/os-policy", body(expectedRevision=5, platformReleaseIds=ids))]
    assert json.loads(result.out) == {"platformReleaseIds": ids, "revision": 6}


@pytest.mark.parametrize("words", [["--platform-releases", ""], ["--platform-releases="]],
                         ids=["next word", "after equals"])
def test_set_policy_explicit_empty_value_clears(fx, words):
    fx.fleet.os_policy.platform_release_ids = [fx.platform.id]
    result = fx("os", "set-policy", *words, "--expected-revision", "0")
    assert result.status == 0, result
    assert fx.sent() == [("PUT", P + "/os-policy",
                          body(expectedRevision=0, platformReleaseIds=[]))]
    assert fx.fleet.os_policy.platform_release_ids == []


@pytest.mark.parametrize("value, error", [
    (None, "--platform-releases required; pass an explicit empty value to clear policy"),
    (",".join([DIGEST.upper()] * 9), "at most 8 OS hardware baselines are supported"),
    (",".join([DIGEST] * 8 + [""]), "at most 8 OS hardware baselines are supported"),
    (DIGEST.upper(), "OS baselines require platform release digests"),
    (DIGEST + ",", "OS baselines require platform release digests"),
    (DIGEST + "," + DIGEST[:-1], "OS baselines require platform release digests"),
], ids=["missing", "nine", "nine with empty", "upper case", "trailing comma", "short"])
def test_set_policy_refusals(fx, value, error):
    words = [] if value is None else ["--platform-releases", value]
    fails(fx("os", "set-policy", *words), error)
    assert fx.sent() == []
