"""The saved profile file as `molv projects current` meets it: loading, selection, overrides."""

import json
import os

import pytest

ORIGIN = "https://127.0.0.1:8443"
PROFILES = {
    "version": 1,
    "current": "main",
    "profiles": {
        "main": {"url": ORIGIN, "team": "acme", "project": "web", "token": "tok-main"},
        "other": {"url": ORIGIN, "team": "beta", "project": "api", "token": "tok-other",
                  "session": True, "expiresAt": 1893456000000},
        "tokenless": {"url": ORIGIN, "team": "acme", "project": "web", "token": ""},
        "badteam": {"url": ORIGIN, "team": "Acme", "project": "web", "token": "tok"},
    },
}
VALID = json.dumps(PROFILES).encode()
MAIN = LOADS = ("web", "acme")
SIGN_IN = "sign in to a team with molv login\n"
PRIVACY = "private file grants access to another Windows account\n"
TOO_LARGE = "profile file too large\n"
UNSUPPORTED = "unsupported profile file\n"
ONE_LINE = object()  # some one-line error whose wording belongs to another layer
MiB = 1024 * 1024

GROUP_BITS = pytest.mark.posix_only(reason="Wine maps no Unix group bits to an access list")


def write_private(path, data, mode=0o600):
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.chmod(path.parent, 0o700)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def padded(size):
    return VALID + b" " * (size - len(VALID))


def human(project, team):
    return f'{{\n  "project": {json.dumps(project)},\n  "team": {json.dumps(team)}\n}}\n'


def check(result, expected):
    """`expected` is (project, team), an exact error text, or ONE_LINE."""
    if isinstance(expected, tuple):
        assert (result.status, result.out, result.stderr) == (0, human(*expected), b""), result
        return
    assert (result.status, result.stdout) == (1, b""), result
    if expected is ONE_LINE:
        assert result.err.endswith("\n") and result.err.count("\n") == 1, result
    else:
        assert result.err == expected, result


def current(molv, config, *args, env=None, **kwargs):
    return molv("projects", "current", "--config", str(config), *args, env=env, **kwargs)


SELECTION = [
    ([], {}, MAIN),
    (["--profile", "other"], {}, ("api", "beta")),
    (["-profile=other"], {}, ("api", "beta")),
    (["--profile", "nobody"], {}, SIGN_IN),
    (["--profile", "nobody"], {"MOLVEX_TEAM": "zeta", "MOLVEX_TOKEN": "t"}, ("", "zeta")),
    (["--profile", "tokenless"], {}, SIGN_IN),
    (["--profile", "tokenless"], {"MOLVEX_TOKEN": "t"}, MAIN),
    (["--profile", "badteam"], {}, SIGN_IN),
    ([], {"MOLVEX_TEAM": "acme"}, MAIN),
    ([], {"MOLVEX_TEAM": "zeta"}, ("", "zeta")),
    ([], {"MOLVEX_TEAM": "zeta", "MOLVEX_PROJECT": "mobile"}, ("mobile", "zeta")),
    ([], {"MOLVEX_TEAM": "Zeta"}, SIGN_IN),
    ([], {"MOLVEX_PROJECT": "mobile"}, ("mobile", "acme")),
    ([], {"MOLVEX_URL": ORIGIN}, MAIN),
    ([], {"MOLVEX_URL": "https://127.0.0.1:9443"}, ("", "acme")),
    ([], {"MOLVEX_URL": "https://127.0.0.1:9443", "MOLVEX_PROJECT": "mobile"}, ("mobile", "acme")),
    ([], {"MOLVEX_URL": "", "MOLVEX_TEAM": "", "MOLVEX_PROJECT": "", "MOLVEX_TOKEN": ""}, MAIN),
    (["--team", "acme"], {}, MAIN),
    (["--team", "gamma"], {}, ("", "gamma")),
    (["--team=gamma", "--project=ops"], {}, ("ops", "gamma")),
    (["--team="], {}, MAIN),
    (["--project", "ops"], {}, ("ops", "acme")),
    (["--url", ORIGIN], {}, MAIN),
    (["--url", "https://localhost:8443"], {}, ("", "acme")),
    (["--team", "zeta"], {"MOLVEX_TEAM": "zeta", "MOLVEX_PROJECT": "mobile"}, ("mobile", "zeta")),
    (["--team", "gamma"], {"MOLVEX_TEAM": "zeta", "MOLVEX_PROJECT": "mobile"}, ("", "gamma")),
    (["--project", "ops"], {"MOLVEX_PROJECT": "mobile"}, ("ops", "acme")),
    (["--team", "Gamma"], {}, SIGN_IN),
]


def selection_id(args, env):
    return " ".join([*args, *(f"{k}={v}" for k, v in env.items())]) or "current"


@pytest.mark.parametrize("args, env, expected", SELECTION,
                         ids=[selection_id(a, e) for a, e, _ in SELECTION])
def test_profile_selection_and_overrides(molv, tmp_path, args, env, expected):
    config = write_private(tmp_path / "private" / "config.json", VALID)
    check(current(molv, config, *args, env=env), expected)


def test_json_prints_one_compact_line(molv, tmp_path):
    config = write_private(tmp_path / "private" / "config.json", VALID)
    result = current(molv, config, "--json")
    assert (result.status, result.out, result.stderr) == (
        0, '{"project":"web","team":"acme"}\n', b""), result


ENV_SIGN_IN = {"MOLVEX_TEAM": "acme", "MOLVEX_TOKEN": "t"}


def variant(**members):
    return json.dumps({**PROFILES, **members}).encode()


@pytest.mark.parametrize("content, mode, env, expected", [
    pytest.param(None, None, {}, SIGN_IN, id="missing"),
    pytest.param(None, None, ENV_SIGN_IN, ("", "acme"), id="missing-env-sign-in"),
    pytest.param(VALID, 0o640, {}, PRIVACY, id="group-readable", marks=GROUP_BITS),
    pytest.param(VALID, 0o604, {}, PRIVACY, id="other-readable"),
    pytest.param(VALID, 0o400, {}, LOADS, id="owner-read-only"),
    pytest.param(padded(MiB + 1), 0o644, {}, TOO_LARGE, id="too-large-before-privacy"),
    pytest.param(padded(MiB + 1), 0o600, {}, TOO_LARGE, id="too-large"),
    pytest.param(padded(MiB), 0o600, {}, LOADS, id="exactly-1MiB"),
    pytest.param(variant(version=2), 0o600, {}, UNSUPPORTED, id="version-2"),
    pytest.param(variant(version=0), 0o600, {}, UNSUPPORTED, id="version-0"),
    pytest.param(variant(profiles=None), 0o600, {}, UNSUPPORTED, id="profiles-null"),
    pytest.param(b'{"current": "main"}', 0o600, {}, SIGN_IN, id="only-current"),
    pytest.param(b'{"current": "main"}', 0o600, ENV_SIGN_IN, ("", "acme"),
                 id="only-current-env-sign-in"),
    pytest.param(b"{}", 0o600, {}, SIGN_IN, id="empty-object"),
    # A null leaves the start value: a null version is still version 1.
    pytest.param(variant(version=None), 0o600, {}, LOADS, id="version-null"),
    pytest.param(variant(current=None), 0o600, {}, SIGN_IN, id="current-null"),
    pytest.param(b'{"VERSION": 1, "Current": "main", "PROFILES": {"main": {"URL": "'
                 + ORIGIN.encode() + b'", "Team": "acme", "PROJECT": "web", "Token": "t"}}}',
                 0o600, {}, LOADS, id="member-names-any-case"),
    pytest.param(variant(extra={"nested": [1]}, profiles={
        "main": {**PROFILES["profiles"]["main"], "colour": "blue"}}), 0o600, {}, LOADS,
        id="unknown-members-ignored"),
    pytest.param(VALID[:-1] + b', "current": "other"}', 0o600, {}, ("api", "beta"),
                 id="duplicate-last-wins"),
    pytest.param(b'{"version": 1,', 0o600, {}, ONE_LINE, id="truncated-json"),
    pytest.param(b"", 0o600, {}, ONE_LINE, id="empty-file"),
    pytest.param(b"[]", 0o600, {}, ONE_LINE, id="array"),
    pytest.param(b'{"version": "1"}', 0o600, {}, ONE_LINE, id="version-string"),
    pytest.param(b'{"version": 1.0}', 0o600, {}, ONE_LINE, id="version-not-integer"),
])
def test_loading_the_file(molv, tmp_path, content, mode, env, expected):
    config = tmp_path / "private" / "config.json"
    if content is None:
        config.parent.mkdir(mode=0o700)
    else:
        write_private(config, content, mode)
    check(current(molv, config, env=env), expected)


@pytest.mark.parametrize("kind", [
    pytest.param("symlink", marks=pytest.mark.posix_only(
        reason="Wine follows a Unix symbolic link as the file it names")),
    "directory",
    pytest.param("fifo", marks=pytest.mark.posix_only(reason="Windows has no fifos")),
])
def test_file_that_is_not_a_regular_file(molv, tmp_path, kind):
    folder = tmp_path / "private"
    target = write_private(folder / "real.json", VALID)
    config = folder / "config.json"
    if kind == "symlink":
        config.symlink_to(target)
    elif kind == "directory":
        config.mkdir(mode=0o700)
    else:
        os.mkfifo(config, 0o600)
    check(current(molv, config), "private regular file required\n")


@pytest.mark.parametrize("mode, expected", [
    pytest.param(0o600, MAIN, id="private"),
    pytest.param(0o640, PRIVACY, id="group-readable", marks=GROUP_BITS),
])
def test_default_file_is_used_without_config(molv, mode, expected):
    write_private(molv.default_config, VALID, mode)
    check(molv("projects", "current"), expected)


def test_relative_config_is_taken_from_the_working_folder(molv):
    write_private(molv.default_config, VALID)
    other = {**PROFILES, "current": "other"}
    write_private(molv.cwd / "team" / "profiles.json", json.dumps(other).encode())
    check(molv("projects", "current", "--config", "team/profiles.json"), ("api", "beta"))
