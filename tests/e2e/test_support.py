"""logs and proxy against the fake support API and relay, with a scripted device behind it."""

from __future__ import annotations

import base64
import json
import os
import shlex
import shutil
import struct
import subprocess
import threading
import time

import pytest

from e2e.shell_user import PtyShell
from peers.proxy import ConnectProxy
from peers.relay import Relay, forward, valid_grant
from peers.sshd import ALIAS, SSHServer

DEVICE = "a" * 64


@pytest.fixture
def relay(ca):
    started = []

    def make(names=("localhost", "127.0.0.1", "::1"), **options) -> Relay:
        r = Relay(ca.issue(names), **options).start()
        started.append(r)
        return r

    yield make
    for r in started:
        r.stop()
    assert [e for r in started for e in r.errors] == []


def words(relay, word, *args, origin=None) -> tuple[str, ...]:
    return (word, "--url", origin or relay.origin, "--org", "acme", "--fleet", "fleet-1",
            "--device", DEVICE, *args)


def run(molv, ca, relay, word, *args, stdin=b"", env=None, origin=None, **options):
    return molv(*words(relay, word, *args, origin=origin), stdin=stdin, ca=ca,
                env={"MOLVEX_TOKEN": "tok", **(env or {})}, **options)


def logs_device(lines):
    def device(d):
        d.support("waiting")
        d.support("ready")
        d.stream_out(lines)
        d.support("end", reason="finished")
    return device


def test_logs_streams_the_device_lines(molv, ca, relay):
    r = relay(device=logs_device([b"one\n", b"two\n"]))
    result = run(molv, ca, r, "logs")
    assert (result.status, result.stdout, result.err) == (0, b"one\ntwo\n", ""), result
    [request] = r.grant_requests()
    assert request == {"kind": "logs", "service": "supervisor", "lifetimeSeconds": 300,
                       "maxBytes": 8388608}
    assert len(r.deletes()) == 1


# A character split between two chunks, one split three ways and a byte that is not UTF-8.
NOT_ASCII = [b"caf\xc3", b"\xa9 \xe2", b"\x82", b"\xac \xff!\n"]


def test_logs_gives_a_pipe_the_device_bytes_unchanged(molv, ca, relay):
    result = run(molv, ca, relay(device=logs_device(NOT_ASCII)), "logs")
    assert (result.status, result.stdout) == (0, b"".join(NOT_ASCII)), result


def test_logs_shows_the_device_text_on_a_console(molv, ca, relay):
    r = relay(device=logs_device(NOT_ASCII))
    console = PtyShell(molv.command(*words(r, "logs")),
                       molv.environment(ca, {"MOLVEX_TOKEN": "tok"}), molv.cwd)
    try:
        # A Windows console is given characters, U+FFFD for the byte that is not UTF-8; a POSIX
        # terminal takes the bytes themselves.
        shown = "caf\u00e9 \u20ac \ufffd!\n".encode() if molv.windows else b"".join(NOT_ASCII)
        console.read_until(shown, shown=True)
        assert console.wait()[0] == 0
    finally:
        console.close()


def test_logs_with_a_focused_option_sends_a_query(molv, ca, relay):
    r = relay(device=logs_device([b"x"]))
    result = run(molv, ca, r, "logs", "--tail", "100")
    assert result.status == 0, result
    assert r.grant_requests()[0]["logQuery"] == {"tail": 100, "follow": False}


@pytest.mark.parametrize("args, error", [
    (["--tail", "0"], "invalid focused log query"),
    (["--service", "app", "--event", "deployment"], "invalid focused log query"),
    (["--since", "169h"], "--since requires RFC3339 time or a positive duration up to 168h"),
    (["--since", "0s"], "--since requires RFC3339 time or a positive duration up to 168h"),
    (["--since", "-5m"], "--since requires RFC3339 time or a positive duration up to 168h"),
    (["--since", "2999-01-01T00:00:00Z"], "--since must be within the past seven days"),
    (["--since", "0001-01-01T00:00:00Z"], "--since must be within the past seven days"),
    (["extra"], "unexpected support arguments"),
])
def test_logs_refuses_bad_options(molv, ca, relay, args, error):
    r = relay()
    result = run(molv, ca, r, "logs", *args)
    assert (result.status, result.err) == (1, error + "\n"), result
    assert r.calls == []


@pytest.mark.parametrize("offset", [-8 * 86400, 60])
def test_logs_refuses_a_start_outside_the_past_week(molv, ca, relay, offset):
    r = relay()
    since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + offset))
    result = run(molv, ca, r, "logs", "--since", since)
    assert (result.status, result.err) == (1, "--since must be within the past seven days\n")


def echo_device(d):
    """Reads the operator's stream to its eof, then sends it back and ends."""
    d.support("ready")
    got = b""
    while True:
        m = d.recv()["support"]
        if m["op"] == "eof":
            break
        got += base64.b64decode(m["data"])
        d.support("ack", seq=m["seq"])
    d.stream_out([got[i:i + 4096] for i in range(0, len(got), 4096)])
    d.support("end", reason="finished")


def test_proxy_carries_bytes_both_ways(molv, ca, relay):
    r = relay(device=echo_device)
    data = bytes(range(256)) * 100
    result = run(molv, ca, r, "proxy", stdin=data)
    assert (result.status, result.err) == (0, ""), result
    assert result.stdout == data
    assert r.grant_requests()[0]["kind"] == "ssh"


def test_proxy_goes_through_a_connect_proxy(molv, ca, relay):
    r = relay(names=("relay.test",), device=echo_device)
    # Loopback is never proxied, so the relay is named by a host that only the proxy knows.
    with ConnectProxy({"relay.test": "127.0.0.1"}) as proxy:
        result = run(molv, ca, r, "proxy", stdin=b"hi", origin=f"https://relay.test:{r.port}",
                     env={"HTTPS_PROXY": proxy.url})
        targets = proxy.connect_targets
    assert (result.status, result.stdout, result.err) == (0, b"hi", ""), result
    # The grant request, the relay connection and the revocation.
    assert targets.count(f"relay.test:{r.port}") >= 2, targets


def test_a_proxy_password_never_shows(molv, ca, relay):
    r = relay(names=("relay.test",))
    result = run(molv, ca, r, "logs", origin=f"https://relay.test:{r.port}",
                 env={"HTTPS_PROXY": "http://usr:pw-SECRET@127.0.0.1:1"})
    assert result.status == 1, result
    assert "pw-SECRET" not in result.err, result


@pytest.mark.parametrize("device, error", [
    (lambda d: d.support("end", reason="revoked"), "support session ended: revoked"),
    (lambda d: d.support("end"), "support session ended: "),
    (lambda d: (d.support("ready"), d.support("ready")), "duplicate support ready"),
    (lambda d: d.data(1, b"x"), "invalid support data or budget"),
    (lambda d: (d.support("ready"), d.data(2, b"x")), "invalid support data or budget"),
    (lambda d: (d.support("ready"), d.support("data", seq=1, data="eA")),
     "invalid support data or budget"),
    (lambda d: d.support("ack", seq=1), "invalid support acknowledgement"),
    (lambda d: d.support("open"), "unsupported support operation"),
    (lambda d: d.send_text('{"type":"report"}'), "invalid support frame"),
    (lambda d: d.send_text('{"type":"support","support":{"op":"ready","id":"s-other"}}'),
     "invalid support frame"),
    (lambda d: (d.support("ready"), d.send_raw(b"\x81\x10{")), "support connection closed"),
    (lambda d: d.send_raw(d.frame(b"x" * (3 << 20))), "support connection closed"),
])
def test_logs_ends_with_the_streams_text(molv, ca, relay, device, error):
    def script(d):
        device(d)
        time.sleep(0.2)
    r = relay(device=script)
    result = run(molv, ca, r, "logs")
    assert (result.status, result.err) == (1, error + "\n"), result
    assert len(r.deletes()) == 1


# What a relay may do to end a connection without closing it: the TCP connection stays open after.
QUIT = {
    "oversized message": lambda d: d.send_raw(d.frame(b"x" * 8193)),
    "close frame": lambda d: d.send_raw(d.frame(struct.pack("!H", 1000), opcode=8)),
}
WORDS = {
    "logs": ["--org", "acme", "--fleet", "fleet-1"],
    "proxy": ["--org", "acme", "--fleet", "fleet-1"],
    "ssh": ["--team", "acme", "--project", "fleet-1"],
}


@pytest.mark.parametrize("word", WORDS)
@pytest.mark.parametrize("quit", QUIT.values(), ids=QUIT)
def test_a_relay_that_quits_but_keeps_the_connection_ends_the_session(molv, ca, relay, word,
                                                                      quit):
    released = threading.Event()

    def device(d):
        d.support("ready")
        quit(d)
        released.wait(60)
    r = relay(device=device)
    try:
        # The lifetime is far off: the closing handshake's own bound ends the session.
        result = molv(word, "--url", r.origin, *WORDS[word], "--device", DEVICE,
                      "--duration", "900", ca=ca, env={"MOLVEX_TOKEN": "tok"}, timeout=60)
    finally:
        released.set()
    assert (result.status, result.err.splitlines()[-1]) == (1, "support connection closed"), result
    assert len(r.deletes()) == 1


@pytest.mark.parametrize("token", ["relay-token\r\nX-Injected: 1", "relay-token\nX: 1",
                                   "relay-token\x00"], ids=["CR LF", "LF", "NUL"])
def test_a_grant_token_with_a_control_character_is_never_sent(molv, ca, relay, token):
    r = relay(grant=lambda request: {**valid_grant(request), "token": token})
    result = run(molv, ca, r, "logs")
    assert (result.status, result.err) == (1, "support WebSocket admission failed\n"), result
    # The grant, then its revocation: no upgrade request reached the relay.
    assert [c.method for c in r.calls] == ["POST", "DELETE"], r.calls


def test_a_trickling_relay_ends_at_the_lifetime(molv, ca, relay):
    def trickle(d):
        for byte in d.frame(json.dumps({"type": "support", "support": {"op": "ready",
                                                                        "id": d.id}}).encode()):
            d.send_raw(bytes([byte]))
            time.sleep(0.1)
    r = relay(device=trickle)
    result = run(molv, ca, r, "logs", "--duration", "5")
    assert (result.status, result.err) == (1, "context deadline exceeded\n"), result


@pytest.mark.parametrize("spoil", ["id", "kind", "service", "maxBytes", "expiresAt", "token"])
def test_a_grant_that_differs_is_refused(molv, ca, relay, spoil):
    def grant(request):
        g = valid_grant(request)
        g[spoil] = {"id": "s-1", "kind": "ssh", "service": "app", "maxBytes": 1,
                    "expiresAt": 1, "token": ""}[spoil]
        return g
    r = relay(grant=grant)
    result = run(molv, ca, r, "logs")
    assert (result.status, result.err) == (1, "invalid support grant\n"), result
    assert r.deletes() == []


def test_a_rejected_grant_request(molv, ca, relay):
    r = relay(status=403)
    result = run(molv, ca, r, "proxy")
    assert (result.status, result.err) == (1, "support API rejected request (403)\n"), result
    result = run(molv, ca, r, "logs", "--follow=true")
    assert result.err == ("focused logs require an online device with log query support: "
                          "support API rejected request (403)\n"), result


def test_proxy_sends_eof_and_keeps_copying(molv, ca, relay):
    def device(d):
        d.support("ready")
        d.expect("eof")
        d.stream_out([b"after eof"])
        d.support("end", reason="operator-closed")
    r = relay(device=device)
    result = run(molv, ca, r, "proxy")
    assert (result.status, result.stdout, result.err) == (0, b"after eof", ""), result


def unread_device(d):
    """Sends one chunk and then only listens, until molv closes the connection."""
    d.support("ready")
    d.data(1, b"nobody reads this\n")
    while True:
        d.recv()


@pytest.mark.posix_only(reason="a reader that has gone raises SIGPIPE on POSIX only")
@pytest.mark.parametrize("word", ["logs", "proxy"])
def test_a_closed_standard_output_is_a_write_error(molv, ca, relay, closed_output, word):
    r = relay(device=unread_device)
    result = run(molv, ca, r, word, stdout=closed_output)
    assert (result.status, result.err) == (1, "write standard output: broken pipe\n"), result
    assert len(r.deletes()) == 1


@pytest.mark.posix_only(reason="runs Debian's sshd and OpenSSH client")
@pytest.mark.skipif(not os.path.exists("/usr/sbin/sshd") or not shutil.which("ssh"),
                    reason="openssh-server or the ssh client is not installed")
def test_proxy_carries_an_openssh_session(molv, ca, relay, tmp_path):
    payload = os.urandom(2 << 20)
    reply = os.urandom(1 << 20)
    with SSHServer(tmp_path / "sshd") as sshd:
        sshd.script(reply)
        r = relay(device=forward(sshd.port))
        proxy = shlex.join(molv.command("proxy", "--url", r.origin, "--org", "acme", "--fleet",
                                        "fleet-1", "--device", DEVICE))
        done = subprocess.run(
            ["ssh", "-F", "/dev/null", "-o", f"ProxyCommand={proxy}", "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={sshd.known_hosts}",
             "-o", f"HostKeyAlias={ALIAS}", "-o", "IdentitiesOnly=yes", "-i", str(sshd.identity),
             "-l", sshd.user, "device", "status"],
            input=b"request\n" + payload, capture_output=True, timeout=120,
            env=molv.environment(ca, {"MOLVEX_TOKEN": "tok"}))
        calls = sshd.calls
    assert (done.returncode, done.stdout == reply) == (0, True), done.stderr
    assert calls == [{"request": "request", "payload": len(payload), "command": "status"}]
    assert r.grant_requests()[0]["kind"] == "ssh"
