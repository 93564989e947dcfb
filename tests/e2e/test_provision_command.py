"""`molv provision WORD`: routing to the guided flow and the monitor, the one option set, every
refusal of the step-by-step subcommands, the profile request of `create` as the fake service sees
it, and the team and project overrides."""

from __future__ import annotations

import base64
import json
import os
import signal
import stat
import subprocess

import pytest

from peers.http import Reply
from peers.management import ProfileTrust

TEAM = "acme"
PROJECT = "plant-1"
API = "/v1/organizations/" + TEAM
ISSUE = API + "/fleets/" + PROJECT + "/provisioning-profiles"
DIGEST = "0" * 63 + "a"
OPENING = "Verifying and preparing the shared base; no physical media is opened.\n"
TARGET = ["--device", "/dev/nvme10n2", "--model", "Exact <Model>", "--serial", "S-1",
          "--bytes", "11811160064"]

# The option list of every subcommand, in the parser's form: name order, type word, usage, and
# the default where it is not the type's zero value.
OPTIONS = [
    ("boot-firmware-ready", "", "Matching Molvex SPI firmware is installed separately"),
    ("bytes", " int", "Exact NVMe capacity in bytes"),
    ("cache", " string", "Verified shared-base cache directory"),
    ("config", " string", "Private CLI configuration"),
    ("count", " value", "Enrollment allowance: unlimited or 1–1000 (default 1)"),
    ("device", " string", "Exact removable SD device"),
    ("disk-bytes", " int", "Standalone SD or direct NVMe: exact media capacity"),
    ("id", " string", "Immutable platform release ID"),
    ("image", " string", "Prepared private image with adjacent receipt"),
    ("install-target", " string", "Private exact NVMe installation target JSON"),
    ("media", " string", "Private media identity captured by provision media"),
    ("model", " string", "Exact NVMe model"),
    ("no-expiry", "", "No calendar expiry"),
    ("output", " string", "New private profile or image output"),
    ("profile", " string", "Saved CLI profile"),
    ("project", " string", "Project ID"),
    ("provisioning-profile", " string", "Private downloaded provisioning profile"),
    ("serial", " string", "Exact NVMe serial"),
    ("team", " string", "Team ID"),
    ("topology", " string", 'sd-runtime, nvme-provisioner or nvme-direct '
                            '(default "nvme-provisioner")'),
    ("train", " string", "Initial release train"),
    ("ttl", " int", "Optional expiry in seconds; omitted means never expires"),
    ("yes", "", "Erase only the exact recorded removable media"),
]


def usage(word: str) -> str:
    return f"Usage of molv provision {word}:\n" + "".join(
        f"  -{name}{kind}\n    \t{text}\n" for name, kind, text in OPTIONS)


# The missing media identity file, in the words of each system.
NO_MEDIA = "(the media file is missing)"


def no_media(molv) -> str:
    if molv.windows:
        return "GetFileAttributesEx m: File not found."
    return "lstat m: no such file or directory"


def fails(result, text=None):
    """Status 1, nothing on stdout, one line on stderr (exactly `text` when given)."""
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.endswith("\n") and result.err.count("\n") == 1, result
    if text is not None:
        assert result.err == text + "\n", result


def write_private(path, data: bytes):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return path


def assert_private(molv, path):
    if not molv.windows:  # on Windows privacy is an access list, which Wine does not keep
        assert stat.S_IMODE(path.stat().st_mode) == 0o600


class Fixture:
    def __init__(self, molv, ca, service):
        self.molv, self.ca, self.service = molv, ca, service
        self.team = service.state.add_team(TEAM)
        self.credential = self.team.add_token(email="ops@example.test")
        self.fleet = self.team.add_fleet(PROJECT)
        self.fleet.add_train("stable")
        self.nvme = self.team.add_platform_release(
            {"version": "2.1", "board": "nanopi-m5", "medium": "nvme"})
        self.sd = self.team.add_platform_release(
            {"version": "2.2", "board": "nanopi-m5", "medium": "sd"})

    def env(self, **extra):
        return {**self.service.env(self.credential, PROJECT), **extra}

    def __call__(self, *args, env=None, **kwargs):
        return self.molv("provision", *args, env=env if env is not None else self.env(),
                         ca=self.ca, **kwargs)

    def sent(self):
        return [(r.method, r.target, r.body) for r in self.service.requests]

    def save_profile(self, path, **profile):
        value = {"version": 1, "current": "main",
                 "profiles": {"main": {"url": self.service.url, "team": TEAM,
                                       "project": PROJECT, "token": self.credential.secret,
                                       **profile}}}
        return write_private(path, json.dumps(value).encode())


@pytest.fixture
def fx(molv, ca, management):
    return Fixture(molv, ca, management())


# Routing -----------------------------------------------------------------------------------

@pytest.mark.parametrize("words, error", [
    (["--resume", "X"], "invalid setup ID"),
    (["--topology", "sd-runtime", "--team", "other", "--setup", "s.json", "--image", "i.img"],
     "choose a setup profile or a prepared image"),
    (["monitor"], "no private prepared setups found; prepare a monitor-capable installer first"),
    (["monitor", "--setup", "s", "extra"], "invalid provisioning monitor options"),
], ids=["resume", "leading options", "monitor", "monitor words"])
def test_guided_flow_and_monitor_get_the_words_before_any_option_set(fx, words, error):
    fails(fx(*words), error)
    assert fx.sent() == []


def test_the_monitor_has_its_own_help(fx):
    result = fx("monitor", "--help")
    assert (result.status, result.stdout) == (0, b""), result
    assert result.err.startswith("Usage of provision monitor:\n"), result
    assert fx.sent() == []


def test_the_guided_flow_takes_no_words_and_its_own_help(fx):
    help_run = fx("-h")
    assert help_run.status == 0, help_run
    assert help_run.err.startswith("Usage: molv provision [options]\n")
    # Without a terminal nothing is asked: the first open choice is refused.
    fails(fx(), "choose Device platform with a CLI flag in non-interactive mode")


@pytest.mark.parametrize("word, ask", [
    *[(word, "--help") for word in ("prepare", "create", "target", "media", "flash", "bogus")],
    *[("prepare", ask) for ask in ("-h", "-help", "--h")],
])
def test_option_list_request_ends_the_command_successfully(fx, tmp_path, word, ask):
    broken = write_private(tmp_path / "broken.json", b"{")
    result = fx(word, "--output", "x", ask, "--config", str(broken), cwd=tmp_path)
    assert (result.status, result.stdout, result.err) == (0, b"", usage(word)), result
    assert fx.sent() == [] and not (tmp_path / "x").exists()


@pytest.mark.parametrize("words, complaint", [
    (["create", "--count", "0"], 'invalid value "0" for option -count: '
                                 "device count must be unlimited or 1–1000"),
    (["create", "--count", "1001"], 'invalid value "1001" for option -count: '
                                    "device count must be unlimited or 1–1000"),
    (["create", "--count", "Unlimited"], 'invalid value "Unlimited" for option -count: '
                                         "device count must be unlimited or 1–1000"),
    (["target", "--bytes", "12GiB"], 'invalid value "12GiB" for option -bytes: parse error'),
    (["flash", "--yes", "no"], None),
    (["prepare", "--bogus"], "option provided but not defined: -bogus"),
], ids=["count 0", "count 1001", "count Unlimited", "bad integer", "bool takes no word",
        "unknown option"])
def test_parser_complaints_come_with_the_option_list(fx, tmp_path, words, complaint):
    result = fx(*words, "--output", "f", cwd=tmp_path)
    assert (result.status, result.stdout) == (1, b""), result
    if complaint is None:
        # A switch takes its value only after "=": the word "no" is left over.
        assert result.err == "unexpected provisioning arguments\n", result
    else:
        assert result.err == f"{complaint}\n{usage(words[0])}{complaint}\n", result
    assert fx.sent() == [] and not (tmp_path / "f").exists()


# Refusals before any request ----------------------------------------------------------------

REFUSALS = [
    (["create", "leftover"], "unexpected provisioning arguments"),
    (["target", "--output", "f", "--", "x"], "unexpected provisioning arguments"),
    (["target"], "--output required"),
    (["target", *TARGET[:-1], "11811159552", "--output", "f"],
     "exact installation target identity required"),
    (["target", "--device", "/dev/nvme0n1p1", *TARGET[2:], "--output", "f"],
     "exact installation target identity required"),
    (["media"], "--device and --output required"),
    (["media", "--device", "/dev/sdz"], "--device and --output required"),
    (["media", "--output", "f"], "--device and --output required"),
    (["media", "--device", "/dev/sdz", "--output", "f", "--topology", "nvme-direct"],
     "native direct NVMe writer is not qualified on this host"),
    (["media", "--device", "/dev/sdz", "--output", "f"], "whole PhysicalDrive path required"),
    (["flash", "--yes"], "--image, --media and explicit --yes required"),
    (["flash", "--image", "i", "--yes"], "--image, --media and explicit --yes required"),
    (["flash", "--image", "i", "--media", "m"], "--image, --media and explicit --yes required"),
    (["flash", "--image", "i", "--media", "m", "--yes=false"],
     "--image, --media and explicit --yes required"),
    (["flash", "--image", "i", "--media", "m", "--yes", "--output", "f"],
     NO_MEDIA),
    (["flash", "--image", "i", "--media", "m", "--yes", "--topology", "nvme-direct"], NO_MEDIA),
    (["create", "--id", DIGEST], "project, --id platform release and --output required"),
    (["create", "--output", "f"], "project, --id platform release and --output required"),
    (["create", "--id", DIGEST.upper(), "--output", "f"],
     "project, --id platform release and --output required"),
    (["create", "--id", DIGEST + "0", "--output", "f"],
     "project, --id platform release and --output required"),
    (["create", "--id", DIGEST, "--output", "f", "--project", "Plant"],
     "project, --id platform release and --output required"),
    (["create", "--id", DIGEST, "--output", "f", "--ttl", "0", "--no-expiry"],
     "choose either --ttl or --no-expiry"),
    (["create", "--id", DIGEST, "--output", "f", "--ttl", "60", "--no-expiry=true"],
     "choose either --ttl or --no-expiry"),
    (["prepare"], "--provisioning-profile and --output required"),
    (["prepare", "--provisioning-profile", "p"], "--provisioning-profile and --output required"),
    (["prepare", "--output", "f"], "--provisioning-profile and --output required"),
    (["bogus"], "unknown provisioning command"),
    (["Create", "--id", DIGEST, "--output", "f"], "unknown provisioning command"),
]


@pytest.mark.parametrize("words, error", REFUSALS, ids=[" ".join(w) for w, _ in REFUSALS])
def test_refused_before_any_request(fx, tmp_path, words, error):
    if error == NO_MEDIA:
        error = no_media(fx.molv)
    fails(fx(*words, cwd=tmp_path), error)
    assert fx.sent() == [] and fx.fleet.batches == []
    if words[0] == "flash" and "--output" in words:
        # The elevated writer's result file carries the failure to its parent.
        failure = json.loads((tmp_path / "f").read_text())
        assert failure == {"flashed": False, "error": error}, failure
    else:
        assert not (tmp_path / "f").exists()


def test_direct_nvme_preparation_needs_the_firmware_confirmation(fx, tmp_path):
    result = fx("prepare", "--topology", "nvme-direct", "--provisioning-profile", "p",
                "--output", "f", cwd=tmp_path)
    assert (result.status, result.out) == (1, ""), result
    assert result.err == OPENING + "direct NVMe requires --boot-firmware-ready\n", result
    assert fx.sent() == [] and not (tmp_path / "f").exists()


@pytest.mark.parametrize("topology", ["nvme-provisioner", "sd-runtime", "nvme-direct"])
def test_preparation_failure_follows_the_opening_line(fx, tmp_path, topology):
    result = fx("prepare", "--topology", topology, "--boot-firmware-ready",
                "--provisioning-profile", str(tmp_path / "missing.json"),
                "--output", str(tmp_path / "image"), cwd=tmp_path)
    assert (result.status, result.out) == (1, ""), result
    assert result.err.startswith(OPENING) and result.err.endswith("\n"), result
    if topology == "nvme-provisioner":
        # Its progress is discarded: the opening line and the failure are all there is.
        assert result.err.count("\n") == 2, result
    assert not (tmp_path / "image").exists()


# Without and with a management profile -------------------------------------------------------

@pytest.mark.parametrize("content", [b"{", b'{"version": 2}', None],
                         ids=["malformed", "foreign version", "unreadable"])
def test_only_create_prepare_and_unknown_words_resolve_the_profile(fx, tmp_path, content):
    config = tmp_path / "config.json"
    if content is None:
        config.mkdir()
    else:
        write_private(config, content)
    env = {"MOLVEX_URL": fx.service.url, "MOLVEX_TOKEN": fx.credential.secret}
    profile_error = fx.molv("projects", "current", "--config", str(config), env=env).err
    assert profile_error.count("\n") == 1 and "unknown" not in profile_error

    def run(*words):
        return fx(*words, "--config", str(config), env=env, cwd=tmp_path)

    for words in (["bogus"], ["create", "--id", DIGEST, "--output", "f"],
                  ["prepare", "--provisioning-profile", "p", "--output", "f"]):
        fails(run(*words), profile_error[:-1])
    fails(run("media", "--device", "/dev/sdz", "--output", "f"),
          "whole PhysicalDrive path required")
    fails(run("flash", "--image", "i", "--media", "m", "--yes"), no_media(fx.molv))
    out = tmp_path / "target.json"
    result = run("target", *TARGET, "--output", str(out))
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    assert fx.sent() == []


def test_target_writes_the_exact_identity_privately(fx, tmp_path):
    out = tmp_path / "target.json"
    result = fx("target", *TARGET, "--output", str(out), env={})
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    assert out.read_bytes() == (b'{"device":"/dev/nvme10n2","model":"Exact \\u003cModel\\u003e",'
                                b'"serial":"S-1","bytes":11811160064}\n')
    assert_private(fx.molv, out)
    again = fx("target", *TARGET, "--output", str(out), env={})
    fails(again)
    assert "exists" in again.err
    assert out.read_bytes().startswith(b'{"device":"/dev/nvme10n2"')


# create: the request and the issued profile -------------------------------------------------

def request(**members):
    return {"platformReleaseId": None, "count": 1, "lifetimeSeconds": None, **members}


def create_cases(fx):
    nvme, sd = fx.nvme.id, fx.sd.id
    return [
        ([], request(platformReleaseId=nvme)),
        (["--count", "unlimited"], request(platformReleaseId=nvme, count=None, profileVersion=2)),
        (["--count", "unlimited", "--topology", "nvme-direct"],
         request(platformReleaseId=nvme, count=None, profileVersion=3, topology="nvme-direct")),
        (["--count", "1000", "--topology", "nvme-direct"],
         request(platformReleaseId=nvme, count=1000, profileVersion=3, topology="nvme-direct")),
        (["--count", "7", "--topology", "nvme-provisioner", "--train", "stable"],
         request(platformReleaseId=nvme, count=7, train="stable")),
        (["--id", sd, "--topology", "sd-runtime", "--ttl", "3600"],
         request(platformReleaseId=sd, lifetimeSeconds=3600, profileVersion=2,
                 topology="sd-runtime")),
        (["--no-expiry", "--count", "16"], request(platformReleaseId=nvme, count=16)),
        (["--ttl", "0x3c", "--no-expiry=false"], request(platformReleaseId=nvme,
                                                         lifetimeSeconds=60)),
    ]


CREATE_IDS = ["defaults", "unlimited", "unlimited direct", "direct", "train", "sd ttl",
              "no expiry", "ttl with no-expiry=false"]


@pytest.mark.parametrize("case", range(len(CREATE_IDS)), ids=CREATE_IDS)
def test_create_requests_and_saves_the_checked_profile(fx, tmp_path, case):
    options, sent = create_cases(fx)[case]
    if "--id" not in options:
        options = ["--id", fx.nvme.id, *options]
    out = tmp_path / "profile.json"
    result = fx("create", *options, "--output", str(out))
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    [(method, target, body)] = fx.sent()
    assert (method, target) == ("POST", ISSUE)
    assert json.loads(body) == sent
    [issued] = fx.service.profile_trust.issued
    saved = out.read_bytes()
    assert saved.endswith(b"}\n") and saved.count(b"\n") == 1
    assert list(json.loads(saved).items()) == list(issued.items())
    assert_private(fx.molv, out)
    [batch] = fx.fleet.batches
    assert json.loads(saved)["token"] == batch.token


@pytest.mark.parametrize("options, body_member", [
    (["--ttl", "0"], 0),
    (["--ttl", "-5"], -5),
], ids=["ttl 0", "negative ttl"])
def test_ttl_goes_out_as_given(fx, tmp_path, options, body_member):
    out = tmp_path / "profile.json"
    fails(fx("create", "--id", fx.nvme.id, *options, "--output", str(out)),
          "request failed (400): invalid provisioning lifetime")
    [(_, _, body)] = fx.sent()
    assert json.loads(body)["lifetimeSeconds"] == body_member
    assert not out.exists()


def test_existing_output_is_refused_before_a_profile_is_issued(fx, tmp_path):
    out = tmp_path / "taken.json"
    out.write_bytes(b"keep me")
    fails(fx("create", "--id", fx.nvme.id, "--output", str(out)),
          f"open {out}: file exists" if not fx.molv.windows else None)
    assert out.read_bytes() == b"keep me"
    assert fx.sent() == [] and fx.fleet.batches == []


@pytest.mark.parametrize("spoil, error", [
    (lambda p: {**p, "coordinator": p["coordinator"] + "/"},
     "provisioning profile does not match this team, coordinator or supported hardware"),
    (lambda p: {**p, "organization": "other"},
     "provisioning profile does not match this team, coordinator or supported hardware"),
    (lambda p: {**p, "schemaVersion": 2, "releaseTrain": "Stable"},
     "invalid provisioning allowance or release train"),
    (lambda p: {**p, "platformPublicKeys": {}}, "platform publication trust required"),
], ids=["coordinator", "team", "allowance", "no platform keys"])
def test_a_profile_that_fails_its_check_is_not_kept(fx, tmp_path, spoil, error):
    fx.service.profile_trust = ProfileTrust(
        fx.service.url, base64.b64encode(fx.service.state.release_public_key).decode(),
        edit=spoil)
    out = tmp_path / "profile.json"
    fails(fx("create", "--id", fx.nvme.id, "--output", str(out)), error)
    assert len(fx.sent()) == 1
    assert not out.exists()


@pytest.mark.parametrize("reply, error", [
    (Reply.json({"error": "platform release not found"}, status=404),
     "request failed (404): platform release not found"),
    (Reply(200, [("Content-Type", "application/json")], b"{"), None),
], ids=["service refusal", "malformed reply"])
def test_a_failed_request_leaves_no_output(fx, tmp_path, reply, error):
    fx.service.fault("POST", "/fleets/{fleet}/provisioning-profiles", reply)
    folder = tmp_path / "out"
    folder.mkdir()
    fails(fx("create", "--id", fx.nvme.id, "--output", str(folder / "profile.json")), error)
    assert os.listdir(folder) == []


# Team and project overrides -----------------------------------------------------------------

@pytest.mark.parametrize("options, target", [
    ([], ISSUE),
    (["--team", TEAM], ISSUE),
    (["--project", "plant-2"], API + "/fleets/plant-2/provisioning-profiles"),
    (["--team", "other", "--project", "plant-2"],
     "/v1/organizations/other/fleets/plant-2/provisioning-profiles"),
    (["--team", "other"], None),
], ids=["saved", "same team", "project", "other team and project", "other team drops project"])
def test_team_and_project_overrides(fx, tmp_path, options, target):
    config = fx.save_profile(tmp_path / "config.json")
    out = tmp_path / "profile.json"
    result = fx("create", "--id", fx.nvme.id, "--config", str(config), *options,
                "--output", str(out), env={})
    if target is None:
        fails(result, "project, --id platform release and --output required")
        assert fx.sent() == []
    else:
        [(_, sent_to, _)] = fx.sent()
        assert sent_to == target
    if target != ISSUE:
        assert not out.exists()


@pytest.mark.posix_only("sends SIGINT")
def test_interrupt_ends_a_stalled_create_and_removes_its_output(fx, tmp_path):
    fx.service.fault("POST", "/fleets/{fleet}/provisioning-profiles", Reply.silent())
    out = tmp_path / "profile.json"
    process = subprocess.Popen(
        fx.molv.command("provision", "create", "--id", fx.nvme.id, "--output", str(out)),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=fx.molv.environment(fx.ca, fx.env()), cwd=fx.molv.cwd)
    try:
        fx.service.server.wait_for_requests(1, timeout=60)
        assert out.exists()  # claimed before the request
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert (process.returncode, stdout) == (1, b""), stderr
    assert stderr.endswith(b"\n") and stderr.count(b"\n") == 1 and b"canceled" in stderr, stderr
    assert not out.exists()
