"""Browser sign-in with a real browser: headless Chromium, named through BROWSER by a small
wrapper, opens the sign-in URL on the fake service's web origin, whose page sends it on to molv's
loopback callback. Then `whoami` works with the saved session and `logout` revokes it."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess

import pytest

TEAM = "acme"
GUARD = 120  # only guards against a hung run

CHROMIUM = shutil.which("chromium")

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed "
                                "(scripts/setup installs it)")


def wrapper(tmp_path):
    profile = tmp_path / "chromium-profile"
    profile.mkdir()
    script = tmp_path / "browser"
    script.write_text(
        "#!/bin/sh\n"
        f"echo $$ > {tmp_path / 'browser.pid'}\n"
        f"exec {CHROMIUM} --headless --no-sandbox --disable-gpu --no-first-run"
        " --disable-background-networking --disable-component-update --disable-sync"
        f" --user-data-dir={profile} --dump-dom \"$1\""
        f" > {tmp_path / 'browser.out'} 2> {tmp_path / 'browser.err'}\n")
    script.chmod(0o755)
    return script


def stop_browser(tmp_path):
    pid_file = tmp_path / "browser.pid"
    if not pid_file.exists():
        return
    pid = int(pid_file.read_text())
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def test_headless_chromium_signs_in(molv, management, tmp_path):
    service = management(tls=False, url_host="127.0.0.1")
    service.state.add_team(TEAM)
    service.serve_sign_in_page()
    env = {"BROWSER": str(wrapper(tmp_path))}
    try:
        result = molv("login", "--team", TEAM, "--url", service.url, env=env, timeout=GUARD)
    finally:
        stop_browser(tmp_path)
    assert result.status == 0, (result, (tmp_path / "browser.err").read_text()
                                if (tmp_path / "browser.err").exists() else "")
    [approval] = service.approvals
    profile = json.loads(molv.default_config.read_text())["profiles"]["default"]
    session = service.state.credentials[profile["token"]]
    assert profile == {"url": service.url, "team": TEAM, "token": session.secret,
                       "session": True, "expiresAt": session.expires_at}
    assert approval.redirect_uri.startswith("http://127.0.0.1:")
    assert json.loads(result.out)["signedInAs"] == "operator@example.test"

    whoami = molv("whoami")
    assert whoami.status == 0, whoami
    assert json.loads(whoami.out)["email"] == "operator@example.test"
    logout = molv("logout")
    assert logout.status == 0, logout
    assert session.revoked
