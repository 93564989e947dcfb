"""The help text, the profile-changing commands (`logout`, `projects use`) and how `--url`,
`--team` and `--project` override the environment and the saved profile."""

from __future__ import annotations

import json
import os
import re
import stat

import pytest

from peers.http import Reply

TEAM = "acme"
PROJECT = "plant-1"
DEAD = "https://127.0.0.1:9"  # nothing listens there


def fails(result, text=None):
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.endswith("\n") and result.err.count("\n") == 1, result
    if text is not None:
        assert result.err == text + "\n", result


def write_private(path, value):
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(value, f)
    return path


def assert_private(molv, path):
    if not molv.windows:  # on Windows privacy is an access list, which Wine does not keep
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert [n for n in os.listdir(path.parent) if n.startswith(".molv-profile-")] == []


class Setup:
    def __init__(self, molv, ca, service):
        self.molv, self.ca, self.service = molv, ca, service
        self.team = service.state.add_team(TEAM)
        self.team.add_fleet(PROJECT)
        self.token = self.team.add_token(email="ops@example.test")
        self.session = self.team.add_token(kind="session", email="ops@example.test")
        self.config = molv.default_config
        self.profiles = {
            "main": {"url": service.url, "team": TEAM, "project": "web",
                     "token": self.token.secret},
            "browser": {"url": service.url, "team": TEAM, "token": self.session.secret,
                        "session": True, "expiresAt": 1893456000000},
            "bare": {"url": service.url, "team": TEAM, "token": ""},
        }

    def save(self, current="main", **replace):
        write_private(self.config, {"version": 1, "current": current,
                                    "profiles": {**self.profiles, **replace}})

    def saved(self):
        return json.loads(self.config.read_text())

    def __call__(self, *args, env=None):
        return self.molv(*args, env=env or {}, ca=self.ca)


@pytest.fixture
def setup(molv, ca, management):
    return Setup(molv, ca, management())


# Help -------------------------------------------------------------------------------------

USAGE_WORDS = [
    "version", "login", "login", "whoami", "projects list", "projects use", "projects current",
    "projects create", "devices list", "devices show", "ssh", "shell --usb", "shell --device",
    "devices follow", "devices delete", "trains list", "trains pin", "releases list",
    "releases show", "releases publish", "platform list", "platform show", "os status",
    "os assign", "os policy", "os set-policy", "enroll create", *["provision"] * 9,
    "tokens list", "tokens create", "tokens revoke", "logout",
]


@pytest.mark.parametrize("words", [[], ["help"], ["help", "devices", "--bogus"]],
                         ids=["no words", "help", "help and more"])
def test_help_text(molv, words):
    result = molv(*words)
    assert (result.status, result.stderr) == (0, b""), result
    lines = result.out.split("\n")
    assert lines[:2] == ["Molvex management", ""]
    usage, blank, notes, end = lines[2:42], lines[42], lines[43:59], lines[59:]
    assert (blank, end) == ("", [""]), result.out
    assert [u.startswith("  molv ") for u in usage] == [True] * 40
    assert [re.sub(r"^  molv ", "", u).startswith(w) for u, w in zip(usage, USAGE_WORDS)] == (
        [True] * 40), usage
    assert re.fullmatch(r"  molv login --url https://\S+ --team TEAM --token-file FILE", usage[2])
    provision = usage[27:36]
    assert "--topology sd-runtime|nvme-provisioner|nvme-direct" in provision[0]
    assert "--setup molvex-provisioning.json" in provision[1]
    assert "--resume SETUP_ID" in provision[2]
    assert [p.split()[2] for p in provision[3:]] == ["monitor", "create", "prepare", "target",
                                                     "media", "flash"]
    assert all(n and not n.startswith(" ") for n in notes), notes
    assert "--output FILE" in notes[0] and "24 hours" in notes[4]
    assert "logs" in notes[15] and "proxy" in notes[15]


def test_help_is_the_same_text_each_way(molv):
    assert molv().stdout == molv("help").stdout == molv("help", "x", "y").stdout


@pytest.mark.parametrize("env, error", [
    ({}, "invalid management origin"),
    ({"MOLVEX_URL": DEAD}, "team and credential required; use molv login"),
    ({"MOLVEX_URL": DEAD, "MOLVEX_TEAM": TEAM}, "team and credential required; use molv login"),
], ids=["nothing", "origin only", "no token"])
def test_whoami_without_a_sign_in(molv, env, error):
    fails(molv("whoami", env=env), error)


# logout -----------------------------------------------------------------------------------


def test_logout_of_a_supplied_token_makes_no_request(setup):
    setup.save()
    result = setup("logout")
    assert (result.status, result.out, result.stderr) == (
        0, '{\n  "signedOut": "main"\n}\n', b""), result
    saved = setup.saved()
    assert saved["current"] == "" and sorted(saved["profiles"]) == ["bare", "browser"]
    assert saved["profiles"]["browser"] == setup.profiles["browser"]
    assert setup.service.requests == []
    assert_private(setup.molv, setup.config)


def test_logout_revokes_a_browser_session(setup):
    setup.save()
    result = setup("logout", "--profile", "browser", "--json")
    assert (result.status, result.out) == (0, '{"signedOut":"browser"}\n'), result
    [request] = setup.service.requests
    assert (request.method, request.target, request.body) == (
        "DELETE", f"/v1/organizations/{TEAM}/cli-login/session", b"")
    assert request.header("Authorization") == "Bearer " + setup.session.secret
    assert setup.session.revoked
    saved = setup.saved()
    assert saved["current"] == "main" and sorted(saved["profiles"]) == ["bare", "main"]
    assert_private(setup.molv, setup.config)


@pytest.mark.parametrize("status", [401, 403])
def test_logout_of_a_session_already_gone(setup, status):
    setup.save(current="browser")
    setup.service.fault("DELETE", "/cli-login/session", Reply.json({"error": "gone"}, status))
    result = setup("logout")
    assert result.status == 0, result
    assert setup.saved()["current"] == ""


def test_failed_revocation_keeps_the_profile(setup):
    setup.save(current="browser")
    before = setup.config.read_bytes()
    setup.service.fault("DELETE", "/cli-login/session", Reply.json({"error": "boom"}, 500))
    fails(setup("logout"), "revoke CLI session before logout: request failed (500): boom")
    assert setup.config.read_bytes() == before


def test_wrapped_service_error_text_is_written_whole(setup):
    # The whole text, its NUL shown as "?" by the display filter.
    setup.save(current="browser")
    setup.service.fault("DELETE", "/cli-login/session", Reply.json({"error": "bo\u0000om"}, 500))
    result = setup("logout")
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", b"revoke CLI session before logout: request failed (500): bo?om\n"), result


def test_logout_with_no_profile_creates_the_file(setup):
    assert not setup.config.parent.exists()
    result = setup("logout")
    assert (result.status, result.out) == (0, '{\n  "signedOut": ""\n}\n'), result
    assert setup.saved() == {"version": 1, "current": "", "profiles": {}}
    assert_private(setup.molv, setup.config)


# projects use -----------------------------------------------------------------------------


@pytest.mark.parametrize("words", [
    [PROJECT], ["--project", PROJECT], [PROJECT, "--project", PROJECT],
    ["--profile", "main", PROJECT], ["--json", PROJECT],
], ids=["positional", "option", "both equal", "option then positional", "late positional"])
def test_projects_use_saves_the_project(setup, words):
    setup.save()
    result = setup("projects", "use", *words)
    assert result.status == 0 and result.stderr == b"", result
    assert json.loads(result.out) == {"project": PROJECT, "team": TEAM}
    [request] = setup.service.requests
    assert (request.method, request.target) == ("GET", f"/v1/organizations/{TEAM}/fleets/{PROJECT}")
    saved = setup.saved()
    assert saved["profiles"]["main"] == {**setup.profiles["main"], "project": PROJECT}
    assert saved["current"] == "main"
    assert saved["profiles"]["browser"] == setup.profiles["browser"]
    assert_private(setup.molv, setup.config)


@pytest.mark.parametrize("env_project, notice", [("web", True), (PROJECT, False)])
def test_projects_use_notes_an_overriding_environment(setup, env_project, notice):
    setup.save()
    result = setup("projects", "use", PROJECT, env={"MOLVEX_PROJECT": env_project})
    assert result.status == 0, result
    expected = b"Saved the default project; MOLVEX_PROJECT still overrides it for commands.\n"
    assert result.stderr == (expected if notice else b"")


SESSION_NEEDED = ("project selection requires the saved team session; use molv login or select "
                  "its --profile")

USE_REFUSALS = [
    (["--profile", "nobody", PROJECT], {}, SESSION_NEEDED),
    (["--profile", "bare", PROJECT], {"MOLVEX_TOKEN": "x"}, SESSION_NEEDED),
    ([PROJECT], {"MOLVEX_TOKEN": "other"}, SESSION_NEEDED),
    ([PROJECT, "--team", "beta"], {}, SESSION_NEEDED),
    ([PROJECT, "--url", DEAD], {}, SESSION_NEEDED),
    ([], {}, "use molv projects use PROJECT"),
    (["Plant"], {}, "use molv projects use PROJECT"),
    ([PROJECT, "--project", "other"], {}, "conflicting project selections"),
    ([PROJECT, "extra"], {}, "unexpected positional arguments"),
]


@pytest.mark.parametrize("words, env, error", USE_REFUSALS,
                         ids=[" ".join(w) + " " + " ".join(e) for w, e, _ in USE_REFUSALS])
def test_projects_use_refusals(setup, words, env, error):
    setup.save()
    before = setup.config.read_bytes()
    fails(setup("projects", "use", *words, env=env), error)
    assert setup.service.requests == []
    assert setup.config.read_bytes() == before


@pytest.mark.parametrize("reply, error", [
    (Reply.json({"id": "other"}), "invalid project response"),
    (Reply.json({"error": "project not found"}, 404), "request failed (404): project not found"),
], ids=["other id", "missing"])
def test_projects_use_needs_the_service_to_know_the_project(setup, reply, error):
    setup.save()
    before = setup.config.read_bytes()
    setup.service.fault("GET", "/fleets/{fleet}", reply)
    fails(setup("projects", "use", PROJECT), error)
    assert setup.config.read_bytes() == before


# Precedence of the options ----------------------------------------------------------------

# (saved profile changes, environment, words, the devices-list target or an error)
PRECEDENCE = [
    ({"url": DEAD}, {}, ["--url", "SERVICE", "--project", PROJECT], PROJECT),
    ({"url": DEAD}, {}, ["--url", "SERVICE"], "select a project with molv projects use PROJECT "
                                             "or pass --project"),
    ({}, {"MOLVEX_URL": DEAD}, ["--url", "SERVICE", "--project", PROJECT], PROJECT),
    ({"team": "beta"}, {"MOLVEX_TEAM": "gamma"}, ["--team", TEAM, "--project", PROJECT], PROJECT),
    ({}, {"MOLVEX_PROJECT": "web"}, ["--project", PROJECT], PROJECT),
    ({"project": PROJECT}, {}, [], PROJECT),
    ({}, {"MOLVEX_PROJECT": PROJECT}, [], PROJECT),
    ({"project": PROJECT}, {}, ["--team", TEAM], PROJECT),
]


@pytest.mark.parametrize("changes, env, words, expected", PRECEDENCE,
                         ids=[f"case{i}" for i in range(len(PRECEDENCE))])
def test_options_override_environment_and_profile(setup, changes, env, words, expected):
    setup.save(main={**setup.profiles["main"], **changes})
    words = [setup.service.url if w == "SERVICE" else w for w in words]
    result = setup("devices", "list", *words, env=env)
    if expected != PROJECT:
        fails(result, expected)
        return
    assert result.status == 0, result
    [request] = setup.service.requests
    assert request.target == f"/v1/organizations/{TEAM}/fleets/{PROJECT}/devices"
