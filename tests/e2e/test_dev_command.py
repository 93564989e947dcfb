"""`molv dev`: its words and options, developer keys, and the private target file, before any
device is reached.
"""

from __future__ import annotations

import base64
import json
import os
import stat

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from dev_user import private_file

USAGE = ("usage: molv dev status|sync --device ID --host LAN_HOST [--project PROJECT]"
         " [--profile PROFILE]\n")
NEEDS_LAN = "project, exact device identity and LAN host required\n"
PRIVATE_REQUIRED = "private regular configuration file required\n"


@pytest.mark.parametrize("args, error", [
    ([], USAGE),
    (["status", "stray"], "unexpected local development argument\n"),
    (["status", "--json", "--summary"], "choose either --summary or --json\n"),
    (["status", "--verbose", "--summary=true"], "choose either --summary or --json\n"),
    (["keygen"], "--key required\n"),
    (["keygen", "--key", "k.json", "extra"], "unexpected local development argument\n"),
    (["status"], NEEDS_LAN),
    (["status", "--target", "missing.json", "--host", "192.0.2.1"],
     "choose authenticated LAN or prototype target transport\n"),
    (["sync", "--target", "missing.json", "--device", "x"],
     "choose authenticated LAN or prototype target transport\n"),
], ids=["nothing", "stray-word", "json-and-summary", "verbose-and-summary", "keygen-no-key",
        "keygen-stray", "status-no-lan", "target-and-host", "target-and-device"])
def test_word_and_option_errors(molv, args, error):
    result = molv("dev", *args)
    assert (result.status, result.out, result.err) == (1, "", error), result


def test_option_parser_errors_come_with_the_usage(molv):
    result = molv("dev", "keygen", "--json")  # the switches belong to status alone
    assert (result.status, result.out) == (1, ""), result
    assert result.err.startswith("option provided but not defined: -json\nUsage of dev keygen:\n")
    assert "-summary" not in result.err and result.err.endswith("-json\n"), result
    result = molv("dev", "status", "-h")
    assert result.status == 1 and "Usage of dev status:\n" in result.err, result
    assert "    \tAlias for --json\n" in result.err, result


@pytest.mark.posix_only(reason="reads the key file's permission bits")
def test_keygen_writes_a_private_key_file_and_prints_its_public_half(molv):
    result = molv("dev", "keygen", "--key", "dev-key.json")
    assert (result.status, result.err) == (0, ""), result
    path = molv.cwd / "dev-key.json"
    text = path.read_text()
    key = json.loads(text)
    assert text == json.dumps(key, indent=2) + "\n" and list(key) == ["private", "public"]
    assert result.out == key["public"] + "\n"
    private = base64.b64decode(key["private"], validate=True)
    public = base64.b64decode(key["public"], validate=True)
    assert len(private) == 64 and private[32:] == public
    derived = ed25519.Ed25519PrivateKey.from_private_bytes(private[:32]).public_key()
    assert derived.public_bytes(serialization.Encoding.Raw,
                                serialization.PublicFormat.Raw) == public
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    again = molv("dev", "keygen", "--key", "dev-key.json")
    assert (again.status, again.out) == (1, ""), again
    assert again.err.endswith("file exists\n") and path.read_text() == text, again
    other = molv("dev", "keygen", "--key", "other.json")
    assert other.status == 0 and other.out != result.out, other


def write_target(molv, name="target.json", **changes):
    value = {"version": 1, "host": "127.0.0.1", "user": "dev", "port": 22,
             "knownHosts": str(molv.cwd / "known_hosts"), "hostKeyAlias": "device",
             "developerKey": str(molv.cwd / "key.json"), **changes}
    return private_file(molv.cwd / name, value)


@pytest.mark.posix_only(reason="makes files with permission bits and links")
def test_target_file_checks(molv):
    too_big = private_file(molv.cwd / "big.json", b" " * 65535 + b"{}")
    shared = write_target(molv, "shared.json")
    os.chmod(shared, 0o640)
    link = molv.cwd / "link.json"
    link.symlink_to(write_target(molv, "real.json"))
    private_file(molv.cwd / "unknown.json", json.dumps({"version": 1, "extra": True}))
    private_file(molv.cwd / "trailing.json", "{} {}")
    private_file(molv.cwd / "edge.json", b" " * 65534 + b"{}")
    cases = [
        ("missing.json", f"lstat {molv.cwd / 'missing.json'}: no such file or directory\n"),
        (str(too_big), PRIVATE_REQUIRED),
        (str(shared), PRIVATE_REQUIRED),
        (str(link), PRIVATE_REQUIRED),
        (str(molv.cwd), PRIVATE_REQUIRED),
        ("unknown.json", "invalid private configuration\n"),
        ("trailing.json", "invalid private configuration\n"),
        # 65536 bytes are read; the empty target then fails its own checks.
        ("edge.json", "invalid local SSH target\n"),
    ]
    for path, error in cases:
        result = molv("dev", "status", "--target", path)
        assert (result.status, result.out, result.err) == (1, "", error), (path, result)


@pytest.mark.posix_only(reason="makes a private target file")
def test_sync_and_unknown_words_read_the_target_first(molv):
    target = str(write_target(molv))
    (molv.cwd / "sync.json").write_text(json.dumps({"version": 1, "services": {}, "x": 1}))
    (molv.cwd / "good.json").write_text(json.dumps(
        {"version": 1, "services": {"app": {"files": [{"local": ".", "target": "/srv",
                                                        "mode": 0o644}]}}}))
    cases = [
        (["sync", "--target", "nothing-here.json"],
         f"lstat {molv.cwd / 'nothing-here.json'}: no such file or directory\n"),
        (["sync", "--target", target], "--sync required\n"),
        (["sync", "--target", target, "--sync", "sync.json"], "invalid sync configuration\n"),
        (["sync", "--target", target, "--sync", "absent.json"], "invalid sync configuration\n"),
        # The run gets as far as the device: the pinned file is missing.
        (["sync", "--target", target, "--sync", "good.json"],
         "private pinned SSH file required\n"),
        (["deploy", "--target", target], "unknown local development command\n"),
        (["deploy"], NEEDS_LAN),
    ]
    temp = molv.cwd / "temp"
    temp.mkdir()
    for args, error in cases:
        result = molv("dev", *args, env={"TMPDIR": str(temp)})
        assert (result.status, result.out, result.err) == (1, "", error), (args, result)
    # The run's temporary folder went with it.
    assert list(temp.iterdir()) == []
