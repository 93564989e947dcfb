"""The entry's error line: whatever a service, a device or the user put into an error's text
reaches the terminal through the display filter (control characters as "?", invalid UTF-8 as
U+FFFD), so it stays one line and carries no terminal sequences."""

from __future__ import annotations

import pytest

from peers.http import Reply

TEAM = "acme"
PROJECT = "plant-1"
DIGEST = "0" * 63 + "a"
OPENING = "Verifying and preparing the shared base; no physical media is opened.\n"
HOSTILE = "\u001b[2J\u001b]0;owned\u0007 fake\r\nline"
FILTERED = "?[2J?]0;owned? fake??line"


@pytest.fixture
def service(management):
    made = management()
    team = made.state.add_team(TEAM)
    made.credential = team.add_token(email="ops@example.test")
    team.add_fleet(PROJECT)
    return made


@pytest.mark.parametrize("route, words", [
    (("GET", "/me"), ["whoami"]),
    (("POST", "/fleets/{fleet}/provisioning-profiles"),
     ["provision", "create", "--id", DIGEST, "--output", "profile.json"]),
], ids=["management command", "provision create"])
def test_a_service_error_text_is_one_filtered_line(molv, ca, service, route, words):
    service.fault(*route, Reply.json({"error": HOSTILE}, 403))
    result = molv(*words, env=service.env(service.credential, PROJECT), ca=ca)
    assert (result.status, result.stdout) == (1, b""), result
    assert result.stderr == f"request failed (403): {FILTERED}\n".encode(), result
    assert not (molv.cwd / "profile.json").exists()


def test_a_service_text_with_nul_and_invalid_utf8_keeps_its_whole_length(molv, ca, service):
    # The service's JSON decoder already turns invalid UTF-8 into U+FFFD; NUL and the C1 controls
    # come through the decoder and are shown as "?".
    service.fault("GET", "/me", Reply(403, [("Content-Type", "application/json")],
                                       b'{"error":"a\\u0000b\\u0085c\xffd\\u2028e"}'))
    result = molv("whoami", env=service.env(service.credential, PROJECT), ca=ca)
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err == "request failed (403): a?b?c\ufffdd\u2028e\n", result


@pytest.mark.posix_only("passes a file name with a byte that is not UTF-8")
def test_a_missing_profile_name_comes_back_filtered(molv, tmp_path):
    folder = tmp_path / "images"
    folder.mkdir(mode=0o700)
    # The name holds a window-title sequence, a bell, a line break and a byte that is not UTF-8.
    name = "\u001b]0;x\u0007\nFAKE LINE\udcff.json"
    result = molv("provision", "prepare", "--provisioning-profile", str(tmp_path / name),
                  "--output", str(folder / "out.img"), env={"MOLVEX_URL": None})
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.startswith(OPENING), result
    line = result.err[len(OPENING):]
    assert line.endswith("\n") and line.count("\n") == 1, result
    assert f"{tmp_path}/?]0;x??FAKE LINE\ufffd.json" in line, result
    assert "\u001b" not in line and "\u0007" not in line
    assert list(folder.iterdir()) == []
