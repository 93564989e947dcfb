"""`molv login`: browser sign-in driven as a browser would (the test reads the URL from standard
error, plays the sign-in page and calls the loopback callback), supplied tokens, and what is saved
or revoked."""

from __future__ import annotations

import http.client
import json
import os
import queue
import re
import signal
import socket
import stat
import subprocess
import threading
import time
import urllib.parse

import pytest

from peers.http import Reply
from peers.management.signin import challenge_of

TEAM = "acme"
GUARD = 120  # only guards against a hung run

URL_LINE = "Open this URL in your team's browser profile:\n"
CALLBACK_OK = ("Authorization received. Return to your terminal to check that login completed. "
               "You can close this tab.\n")
CALLBACK_HEADERS = [
    ("Cache-Control", "no-store"),
    ("Referrer-Policy", "no-referrer"),
    ("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"),
    ("Content-Type", "text/plain; charset=utf-8"),
]
NO_BROWSER = "Could not open a browser. Open the URL above on this computer.\n"


class Login:
    """One running `molv login`; `prompt()` waits for the sign-in URL on standard error."""

    def __init__(self, molv, ca, args, env):
        self.process = subprocess.Popen(
            molv.command("login", *args), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=molv.environment(ca, env),
            cwd=molv.cwd)
        self._lines: queue.Queue = queue.Queue()
        self._err = b""
        self._out = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._out_reader = threading.Thread(target=self._read_out, daemon=True)
        self._out_reader.start()

    def _read(self):
        for line in self.process.stderr:
            self._lines.put(line)
        self._lines.put(None)

    def _read_out(self):
        self._out = self.process.stdout.read()

    def _line(self) -> str:
        try:
            line = self._lines.get(timeout=GUARD)
        except queue.Empty:
            pytest.fail(f"molv printed no further line in {GUARD} s; standard error so far: "
                        f"{self._err!r}")
        if line is None:
            try:
                status = self.process.wait(timeout=GUARD)
            except subprocess.TimeoutExpired:
                status = "none (still running, its standard error closed)"
            pytest.fail(f"molv ended before printing the sign-in URL: exit status {status}, "
                        f"standard error {self._err!r}")
        self._err += line
        return line.decode()

    def prompt(self):
        """(sign-in URL, match code, redirect URI's port)"""
        assert self._line() == URL_LINE
        url = self._line().rstrip("\n")
        match = re.fullmatch(r"Match this code before approving: (\S{8})\n", self._line())
        assert match
        self.url, self.match = url, match.group(1)
        self.query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
        self.port = urllib.parse.urlsplit(self.query["redirect_uri"]).port
        return url

    def finish(self):
        try:
            self.process.wait(timeout=GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            pytest.fail(f"molv login did not end; standard error so far: {self._err!r}")
        # A process molv started (the browser) may still hold the streams; molv itself has ended.
        self._reader.join(timeout=GUARD)
        self._out_reader.join(timeout=GUARD)
        assert not self._reader.is_alive() and not self._out_reader.is_alive(), (
            "a process molv started kept its standard streams open")
        while True:
            line = self._lines.get_nowait() if not self._lines.empty() else None
            if line is None:
                break
            self._err += line
        return self.process.returncode, self._out.decode(), self._err.decode()


def call(port, target, *, method="GET", host=None, headers=()):
    """One request to the loopback callback: (status, headers, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host if host is not None else f"127.0.0.1:{port}")
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read().decode()
    finally:
        conn.close()


def callback_target(code, state):
    return "/callback?" + urllib.parse.urlencode({"code": code, "state": state})


class Setup:
    def __init__(self, molv, ca, service):
        self.molv, self.ca, self.service = molv, ca, service
        self.team = service.state.add_team(TEAM)
        self.team.add_fleet("web")
        self.config = molv.default_config

    def start(self, *args, env=None) -> Login:
        return Login(self.molv, self.ca, ["--team", TEAM, "--url", self.service.url, *args],
                     env or {})

    def run(self, *args, env=None):
        return self.molv("login", "--team", TEAM, "--url", self.service.url, *args,
                         env=env or {}, ca=self.ca)

    def approve(self, login: Login, email="operator@example.test"):
        approval = self.service.approve_login(login.prompt(), email=email)
        return callback_target(approval.code, approval.state)

    def saved(self):
        return json.loads(self.config.read_text())

    def requests(self, method, relative):
        return [r for r in self.service.requests
                if r.method == method and r.path == f"/v1/organizations/{TEAM}{relative}"]

    def session(self, token):
        return self.service.state.credentials[token]

    def write_profile(self, profiles, current="default"):
        self.config.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        fd = os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"version": 1, "current": current, "profiles": profiles}, f)


@pytest.fixture
def setup(molv, ca, management):
    return Setup(molv, ca, management())


def browser_sign_in(setup, *args, email="operator@example.test", env=None):
    login = setup.start("--no-browser", *args, env=env)
    target = setup.approve(login, email)
    status, headers, text = call(login.port, target)
    assert (status, text) == (200, CALLBACK_OK)
    return login, headers, login.finish()


def test_browser_sign_in_saves_the_session(setup):
    login, headers, (status, out, err) = browser_sign_in(setup)
    assert status == 0, err
    assert err == URL_LINE + login.url + f"\nMatch this code before approving: {login.match}\n"

    # The URL: the service's own /cli-login page (no --web-url), members in ascending order.
    redirect = f"http://127.0.0.1:{login.port}/callback"
    assert login.url.startswith(setup.service.url + "/cli-login?code_challenge=")
    assert list(urllib.parse.parse_qs(urllib.parse.urlsplit(login.url).query)) == [
        "code_challenge", "code_challenge_method", "redirect_uri", "state", "team"]
    assert login.query["code_challenge_method"] == "S256"
    assert login.query["redirect_uri"] == redirect
    assert login.query["team"] == TEAM
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", login.query["state"])
    assert login.match == login.query["state"][:8]

    # The exchange: no credential, the verifier whose S256 challenge the URL carried.
    [exchange] = setup.requests("POST", "/cli-login/exchange")
    assert exchange.header("Authorization") is None
    assert exchange.header("Content-Type") == "application/json"
    sent = exchange.json()
    assert list(sent) == ["code", "codeVerifier", "redirectUri"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", sent["codeVerifier"])
    assert challenge_of(sent["codeVerifier"]) == login.query["code_challenge"]
    assert sent["redirectUri"] == redirect
    assert exchange.body == json.dumps(sent, separators=(",", ":")).encode()

    assert [(n, v) for n, v in headers if n != "Content-Length"] == CALLBACK_HEADERS
    saved = setup.saved()
    assert saved["current"] == "default"
    profile = saved["profiles"]["default"]
    assert list(profile) == ["url", "team", "token", "session", "expiresAt"]
    assert profile["session"] is True and profile["url"] == setup.service.url
    session = setup.session(profile["token"])
    assert session.kind == "session" and profile["expiresAt"] == session.expires_at
    assert len(profile["token"]) == 46 and profile["token"].startswith("mv_")
    if not setup.molv.windows:  # on Windows privacy is an access list, which Wine does not keep
        assert stat.S_IMODE(setup.config.stat().st_mode) == 0o600
    assert json.loads(out) == {"expiresAt": session.expires_at, "profile": "default",
                               "project": "", "signedInAs": "operator@example.test",
                               "team": TEAM, "url": setup.service.url}
    assert out == json.dumps(json.loads(out), indent=2) + "\n"

    # The saved session works, and logout revokes it.
    whoami = setup.molv("whoami", ca=setup.ca)
    assert whoami.status == 0 and json.loads(whoami.out)["email"] == "operator@example.test"
    logout = setup.molv("logout", ca=setup.ca)
    assert logout.status == 0, logout
    assert session.revoked


def test_callback_refusals_then_one_code(setup):
    login = setup.start("--no-browser")
    good = setup.approve(login)
    port = login.port
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(good).query))
    code, state = query["code"], query["state"]
    other = "A" * 43
    bad = "Invalid CLI callback\n"
    cases = [
        # (method, target, host, status, text)
        ("POST", good, None, 400, bad),
        ("PUT", good, None, 400, bad),
        ("GET", good, f"localhost:{port}", 400, bad),
        ("GET", good, f"127.0.0.1:{port + 1 if port < 65535 else port - 1}", 400, bad),
        ("GET", good, "127.0.0.1", 400, bad),
        ("GET", good.replace("/callback", "/callback/"), None, 400, bad),
        ("GET", good.replace("/callback", "/other"), None, 400, bad),
        ("GET", "/callback?" + urllib.parse.urlencode({"code": code}), None, 400, bad),
        ("GET", "/callback?" + urllib.parse.urlencode({"state": state}), None, 400, bad),
        ("GET", good + "&state=" + state, None, 400, bad),
        ("GET", good + "&code=" + code, None, 400, bad),
        ("GET", good + "&x=%zz", None, 400, bad),
        ("GET", good + ";x=1", None, 400, bad),
        ("GET", callback_target(code, state[:-1] + ("A" if state[-1] != "A" else "B")), None,
         400, bad),
        ("GET", callback_target(code, state[:42]), None, 400, bad),
        ("GET", callback_target(code, state + "A"), None, 400, bad),
        ("GET", callback_target(code + "A", state), None, 400, "Invalid CLI code\n"),
        ("GET", callback_target(code[:42], state), None, 400, "Invalid CLI code\n"),
        ("GET", callback_target(code[:42] + "=", state), None, 400, "Invalid CLI code\n"),
        ("GET", callback_target(code[:42] + "!", state), None, 400, "Invalid CLI code\n"),
    ]
    mismatch = callback_target(code, "B" * 43)
    for method, target, host, want_status, want_text, *pad in cases + [
        # Request headers are read up to 8,192 bytes.
        ("GET", mismatch, None, 400, bad, 7000),
        ("GET", good, None, 431, None, 9000),
    ]:
        extra = [("X-Pad", "p" * pad[0])] if pad else []
        status, headers, text = call(port, target, method=method, host=host, headers=extra)
        assert status == want_status, (method, target, host)
        if want_text is not None:
            assert text == want_text, (method, target, host)
            assert [(n, v) for n, v in headers if n != "Content-Length"] == CALLBACK_HEADERS
    assert setup.requests("POST", "/cli-login/exchange") == []

    # Two valid callbacks on connections opened side by side: exactly one code is accepted.
    first, second = (socket.create_connection(("127.0.0.1", port), timeout=GUARD)
                     for _ in range(2))
    raw = f"GET {good} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
    with first, second:
        first.sendall(raw.encode())
        second.sendall(raw.encode())
        replies = [read_all(first), read_all(second)]
    statuses = sorted(int(r.split(b" ", 2)[1]) for r in replies)
    assert statuses == [200, 409], replies
    [conflict] = [r for r in replies if b" 409 " in r.split(b"\r\n", 1)[0]]
    assert conflict.endswith(b"\r\n\r\nCallback already received\n")
    status, out, err = login.finish()
    assert status == 0, err
    assert len(setup.requests("POST", "/cli-login/exchange")) == 1


def read_all(sock) -> bytes:
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_interrupt_while_waiting_saves_nothing(setup):
    login = setup.start("--no-browser")
    login.prompt()
    login.process.send_signal(signal.SIGINT)
    status, out, err = login.finish()
    assert (status, out) == (1, "")
    assert err.endswith(f"Match this code before approving: {login.match}\n"
                        "browser login cancelled or timed out: context canceled\n"), err
    assert not setup.config.exists()
    assert setup.service.requests == []


def test_failed_me_revokes_the_new_session(setup):
    setup.write_profile({"default": {"url": setup.service.url, "team": TEAM, "token": "old"}})
    before = setup.config.read_bytes()
    setup.service.fault("GET", "/me", Reply.json({"error": "boom"}, 500))
    login, _, (status, out, err) = browser_sign_in(setup)
    assert (status, out) == (1, "")
    assert err.endswith("\nrequest failed (500): boom\n"), err
    [revoke] = setup.requests("DELETE", "/cli-login/session")
    token = revoke.header("Authorization").removeprefix("Bearer ")
    assert setup.session(token).kind == "session" and setup.session(token).revoked
    assert setup.config.read_bytes() == before


def test_unrevokable_unsaved_session_is_reported(setup):
    setup.service.fault("GET", "/me", Reply.json({"error": "boom"}, 500))
    setup.service.fault("DELETE", "/cli-login/session", Reply.json({"error": "down"}, 500))
    _, _, (status, out, err) = browser_sign_in(setup)
    assert (status, out) == (1, "")
    assert err.endswith("\nCould not revoke the unsaved CLI session; revoke it in API "
                        "credentials.\nrequest failed (500): boom\n"), err
    assert not setup.config.exists()


@pytest.mark.parametrize("revocation, notice", [
    (None, ""),
    (Reply.json({"error": "gone"}, 401), ""),
    (Reply.json({"error": "down"}, 500),
     "Signed in. Could not revoke the previous CLI session; revoke it in API credentials.\n"),
])
def test_new_session_replaces_the_previous_one(setup, revocation, notice):
    old = setup.team.add_token(kind="session", email="operator@example.test")
    token = setup.team.add_token()
    setup.write_profile({
        "work": {"url": setup.service.url, "team": TEAM, "project": "web", "token": old.secret,
                 "session": True, "expiresAt": 1893456000000},
        "ci": {"url": setup.service.url, "team": TEAM, "token": token.secret},
    }, current="ci")
    if revocation is not None:
        setup.service.fault("DELETE", "/cli-login/session", revocation)
    _, _, (status, out, err) = browser_sign_in(setup, "--profile", "work")
    assert status == 0, err
    assert err.split("\n", 3)[3] == notice  # after the URL and match lines
    saved = setup.saved()
    assert saved["current"] == "work"
    new = saved["profiles"]["work"]
    assert new["token"] != old.secret and new["session"] is True
    # The project of the replaced profile is kept, the other profile untouched.
    assert new["project"] == "web" and json.loads(out)["project"] == "web"
    assert saved["profiles"]["ci"]["token"] == token.secret
    [revoke] = setup.requests("DELETE", "/cli-login/session")
    assert revoke.header("Authorization") == "Bearer " + old.secret
    assert old.revoked == (revocation is None)
    assert not token.revoked


@pytest.mark.parametrize("reply, error", [
    (Reply.json({"error": "bad code"}, 400), "browser login exchange failed (400); run molv "
     "login again"),
    ("valid-200", "browser login exchange failed (200); run molv login again"),
    ("oversize", "browser login exchange failed (201); run molv login again"),
    (Reply.redirect(302, "https://elsewhere.example/x"),
     'Post "https://elsewhere.example/x": CLI login redirect refused; use the API origin with '
     "--url"),
    (Reply.text("not json", 201), "invalid browser login response"),
    (Reply.json([], 201), "invalid browser login response"),
    ("short-token", "invalid browser login response"),
    ("long-token", "invalid browser login response"),
    ("wrong-prefix", "invalid browser login response"),
    ("expired", "invalid browser login response"),
    ("float-expiry", "invalid browser login response"),
], ids=["400", "200", "oversize", "redirect", "not-json", "array", "short-token", "long-token",
        "wrong-prefix", "expired", "float-expiry"])
def test_exchange_refusals(setup, reply, error):
    session = "mv_" + "a" * 43
    future = int(time.time() * 1000) + 3600_000
    replies = {
        "valid-200": Reply.json({"token": session, "expiresAt": future}, 200),
        "oversize": Reply(201, [("Content-Type", "application/json")],
                          json.dumps({"token": session, "expiresAt": future}).encode().ljust(
                              16385)),
        "short-token": Reply.json({"token": session[:-1], "expiresAt": future}, 201),
        "long-token": Reply.json({"token": session + "a", "expiresAt": future}, 201),
        "wrong-prefix": Reply.json({"token": "xv_" + "a" * 43, "expiresAt": future}, 201),
        "expired": Reply.json({"token": session, "expiresAt": future - 7200_000}, 201),
        "float-expiry": Reply.json({"token": session, "expiresAt": float(future)}, 201),
    }
    setup.service.fault("POST", "/cli-login/exchange",
                        replies[reply] if isinstance(reply, str) else reply)
    _, _, (status, out, err) = browser_sign_in(setup)
    assert (status, out) == (1, "")
    assert err.endswith("\n" + error + "\n"), err
    assert not setup.config.exists()
    assert setup.requests("GET", "/me") == []


def test_exchange_reply_of_exactly_the_limit_is_read(setup):
    session = setup.team.add_token("mv_" + "b" * 43, kind="session")
    body = json.dumps({"token": session.secret, "expiresAt": int(time.time() * 1000) + 3600_000})
    setup.service.fault("POST", "/cli-login/exchange",
                        Reply(201, [("Content-Type", "application/json")],
                              body.encode().ljust(16384)))
    _, _, (status, _, err) = browser_sign_in(setup)
    assert status == 0, err
    assert setup.saved()["profiles"]["default"]["token"] == session.secret


def test_browser_opener_gets_the_url_as_one_argument(setup, tmp_path):
    record = tmp_path / "opened"
    opener = tmp_path / "opener"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > {record}\n")
    opener.chmod(0o755)
    login = setup.start(env={"BROWSER": str(opener)})
    target = setup.approve(login)
    assert call(login.port, target)[0] == 200
    status, _, err = login.finish()
    assert status == 0, err
    assert NO_BROWSER not in err
    assert record.read_text() == f"1\n{login.url}\n"


@pytest.mark.posix_only(reason="reads the opener's descriptors from /proc")
def test_browser_inherits_only_the_standard_streams(setup, tmp_path):
    record, pid_file = tmp_path / "fds", tmp_path / "pid"
    opener = tmp_path / "opener"
    # It outlives molv, as a browser does, holding nothing of molv's but what it was given.
    opener.write_text(f"""#!/usr/bin/python3
import json, os, time
fds = {{}}
for name in os.listdir("/proc/self/fd"):
    try:
        fds[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass  # the listing's own descriptor, closed by now
open("{pid_file}", "w").write(str(os.getpid()))
open("{record}.tmp", "w").write(json.dumps(fds))
os.rename("{record}.tmp", "{record}")
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
time.sleep(60)
""")
    opener.chmod(0o755)
    login = setup.start(env={"BROWSER": str(opener)})
    try:
        target = setup.approve(login)
        deadline = time.monotonic() + GUARD
        while not record.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert call(login.port, target)[0] == 200
        status, _, err = login.finish()
        assert status == 0, err
        fds = {int(fd): target for fd, target in json.loads(record.read_text()).items()}
        assert set(fds) == {0, 1, 2}, fds
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", login.port), timeout=GUARD).close()
    finally:
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.mark.posix_only(reason="Windows hands the URL to rundll32, which starts whether or not a "
                        "browser can")
def test_browser_that_cannot_start_is_only_a_notice(setup, tmp_path):
    login = setup.start(env={"BROWSER": str(tmp_path / "missing")})
    target = setup.approve(login)
    assert call(login.port, target)[0] == 200
    status, _, err = login.finish()
    assert status == 0, err
    assert err.split("\n", 3)[3] == NO_BROWSER  # after the URL and match lines


@pytest.mark.parametrize("content, saved", [
    ("TOKEN\n", "TOKEN"),
    ("  TOKEN \r\n\t", "TOKEN"),
    ('{"token": "TOKEN"}', "TOKEN"),
    ('{"Token": "TOKEN", "other": 1}\n', "TOKEN"),
    ('{"token": ""}', '{"token": ""}'),
    ('"TOKEN"', '"TOKEN"'),
    ("LIMIT", "LIMIT"),
    ("OVER", "credential file too large"),
    ("", "credential file is empty"),
    (" \n\t", "credential file is empty"),
], ids=["line-break", "white-space", "json", "json-case", "json-empty-token", "json-string",
        "16384-bytes", "16385-bytes", "empty", "blank"])
def test_token_files(setup, tmp_path, content, saved):
    if content == "LIMIT":
        content = saved = "t" * 16383 + "\n"
        saved = saved.strip()
    elif content == "OVER":
        content = "t" * 16384 + "\n"
    file = tmp_path / "token"
    file.write_text(content)
    token = None
    if not saved.startswith("credential file"):
        token = setup.team.add_token(saved, email="ci@example.test")
    result = setup.run("--token-file", str(file))
    if token is None:
        assert (result.status, result.out, result.err) == (1, "", saved + "\n"), result
        assert setup.service.requests == [] and not setup.config.exists()
        return
    assert result.status == 0, result
    assert result.err == ""
    assert json.loads(result.out) == {"expiresAt": 0, "profile": "default", "project": "",
                                      "signedInAs": "ci@example.test", "team": TEAM,
                                      "url": setup.service.url}
    assert setup.saved()["profiles"]["default"] == {"url": setup.service.url, "team": TEAM,
                                                    "token": saved}
    [me] = setup.requests("GET", "/me")
    assert me.header("Authorization") == "Bearer " + saved


@pytest.mark.posix_only(reason="the C library's text for a missing file")
def test_missing_token_file_is_an_error(setup, tmp_path):
    result = setup.run("--token-file", str(tmp_path / "none"))
    assert result.status == 1 and "no such file or directory" in result.err, result
    assert setup.service.requests == []


def test_environment_token_needs_no_browser(setup):
    token = setup.team.add_token()
    result = setup.run("--profile", "ci", "--json", env={"MOLVEX_TOKEN": token.secret})
    assert result.status == 0, result
    assert result.err == ""
    assert json.loads(result.out)["signedInAs"] is None
    assert setup.saved() == {"version": 1, "current": "ci", "profiles": {"ci": {
        "url": setup.service.url, "team": TEAM, "token": token.secret}}}


@pytest.mark.parametrize("me, signed_in_as", [
    ('{"email": "a@b.c"}', "a@b.c"),
    ('{"EMAIL": "a@b.c"}', "a@b.c"),
    ('{"eMail": {"x": 1}}', {"x": 1}),
    ('{"email": "x", "EMAIL": "y"}', "y"),  # the last in the reply wins
    ('{"Email": "x", "email": null}', None),
    ('{"emails": "x"}', None),
    ("null", None),
])
def test_signed_in_as_is_read_leniently(setup, me, signed_in_as):
    token = setup.team.add_token()
    setup.service.fault("GET", "/me", Reply.text(me, 200, "application/json"))
    result = setup.run("--json", env={"MOLVEX_TOKEN": token.secret})
    assert result.status == 0, result
    assert json.loads(result.out)["signedInAs"] == signed_in_as


@pytest.mark.parametrize("args, error", [
    (["--team", ""], "--team is required"),
    (["--team", "Acme"], "--team is required"),
    (["--profile", "Bad Name"], "invalid profile name"),
    (["--url", "http://example.test"], "management requires HTTPS except on loopback"),
    (["--web-url", "https://web.example/path"], "invalid management origin"),
])
def test_refusals_before_any_request(setup, args, error):
    result = setup.run(*args, "--no-browser")
    assert (result.status, result.out, result.err) == (1, "", error + "\n"), result
    assert setup.service.requests == [] and not setup.config.exists()


def test_web_url_names_the_sign_in_page(setup):
    login = setup.start("--no-browser", "--web-url", "https://web.example:8443")
    assert login.prompt().startswith("https://web.example:8443/cli-login?code_challenge=")
    login.process.send_signal(signal.SIGINT)
    assert login.finish()[0] == 1


def test_replaced_supplied_token_is_never_revoked(setup):
    token = setup.team.add_token()
    setup.write_profile({"default": {"url": setup.service.url, "team": TEAM,
                                     "token": token.secret}})
    _, _, (status, _, err) = browser_sign_in(setup)
    assert status == 0, err
    assert setup.requests("DELETE", "/cli-login/session") == []
    assert not token.revoked
    assert setup.saved()["profiles"]["default"]["session"] is True
