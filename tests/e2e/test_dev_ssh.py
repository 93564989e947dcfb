"""`molv dev status` over the pinned SSH transport, against Debian's own sshd on loopback.

The server's forced command is the fake device agent, so every call goes through a real SSH
handshake with the target's known-hosts pin, identity and options; what the agent received is in
its log.
"""

from __future__ import annotations

import json
import os
import shutil

import pytest

from dev_user import NOT_READY, line, private_file, status
from peers.sshd import SSHServer

pytestmark = [
    pytest.mark.posix_only(reason="runs Debian's sshd and OpenSSH client"),
    pytest.mark.skipif(not os.path.exists("/usr/sbin/sshd") or not shutil.which("ssh"),
                       reason="openssh-server or the ssh client is not installed"),
]

MIB16 = 16 << 20
TRANSPORT_FAILED = "authenticated local transport failed\n"
REJECTED = "device rejected local development request\n"


@pytest.fixture(scope="module")
def sshd(tmp_path_factory):
    with SSHServer(tmp_path_factory.mktemp("sshd")) as server:
        yield server


@pytest.fixture
def device(sshd):
    sshd.log_path.write_text("")
    sshd.answer(status())
    return sshd


def run_status(molv, server, *options, **changes):
    target = private_file(molv.cwd / "target.json", server.target(**changes))
    return molv("dev", "status", "--target", str(target), *options)


def test_ready_device_prints_its_line(molv, device):
    result = run_status(molv, device)
    assert (result.status, result.out, result.err) == (0, line("pinned SSH"), ""), result
    assert device.calls == [{"request": '{"version":1,"operation":"status"}', "payload": 0,
                             "command": "/usr/libexec/molvex/molvex-host --development-stdio"}]


def test_json_prints_the_value_as_the_device_wrote_it(molv, device):
    value = b'{ "ready" : false,\n "development" : null, "x": 1.50 }'
    device.script(b'{"ok": true, "value": ' + value + b'}\n')
    private_file(molv.cwd / "target.json", device.target())
    for option in ("--json", "--verbose"):
        result = molv("dev", "status", "--target", "target.json", option)
        assert (result.status, result.stdout, result.err) == (0, value + b"\n", ""), result


def test_relative_target_path_and_a_known_hosts_path_with_a_blank(molv, device):
    spaced = device.directory / "pinned hosts"
    if not spaced.exists():
        private_file(spaced, device.known_hosts.read_bytes())
    private_file(molv.cwd / "target.json", device.target(knownHosts=str(spaced)))
    result = molv("dev", "status", "--target", "target.json")
    assert (result.status, result.out) == (0, line("pinned SSH")), result


def test_device_not_ready_prints_the_line_then_fails(molv, device):
    device.answer(status(ready=True, phase="enabling", data_mode="clone"))
    result = run_status(molv, device)
    assert result.status == 1, result
    assert result.out == line("pinned SSH", ready=False, phase="enabling", data="disposable clone")
    assert result.err == NOT_READY


@pytest.mark.parametrize("reply, exit, error", [
    (b'{"ok":false,"error":"local mode is off"}', 0, REJECTED),
    (b'{"ok":true,"value":{},"extra":1}', 0, REJECTED),
    (b'{"ok":true,"value":{}} trailing', 0, REJECTED),
    (None, 0, REJECTED),  # the agent ends without answering
    (None, 3, TRANSPORT_FAILED),
    (b'{"ok":true,"value":{"ready":true}}', 7, TRANSPORT_FAILED),
], ids=["not-ok", "unknown-member", "trailing", "no-answer", "agent-fails", "ok-then-fails"])
def test_device_replies_that_fail(molv, device, reply, exit, error):
    device.script(reply, exit)
    result = run_status(molv, device)
    assert (result.status, result.out, result.err) == (1, "", error), result
    assert "local mode is off" not in result.err


def padded_status(size: int) -> bytes:
    """A reply envelope of exactly size bytes whose status is ready."""
    head = json.dumps({"ok": True, "value": {**status(), "pad": ""}},
                      separators=(",", ":")).encode()
    cut = head.rindex(b'""') + 1
    return head[:cut] + b"x" * (size - len(head)) + head[cut:]


def test_a_reply_of_16_mib_is_read_and_one_byte_more_is_refused(molv, device):
    device.script(padded_status(MIB16))
    result = run_status(molv, device)
    assert (result.status, result.out) == (0, line("pinned SSH")), result
    device.script(padded_status(MIB16 + 1))
    result = molv("dev", "status", "--target", "target.json")
    assert (result.status, result.out, result.err) == (1, "", "oversized local response\n"), result


def test_ssh_refusals_fail_after_ssh_says_why(molv, device, tmp_path):
    wrong_key = SSHServer(tmp_path / "other")  # only its keys are used
    other_pin = private_file(tmp_path / "wrong_pin", device.known_hosts.read_text().split()[0] +
                             " " + wrong_key.host_public + "\n")
    cases = [
        ({"knownHosts": str(other_pin)}, "REMOTE HOST IDENTIFICATION HAS CHANGED"),
        ({"hostKeyAlias": "unknown-device"}, "No ED25519 host key is known for unknown-device"),
        ({"identityFile": str(device.other_identity)}, "Permission denied (publickey)"),
    ]
    for number, (changes, said) in enumerate(cases):
        target = private_file(molv.cwd / f"target-{number}.json", device.target(**changes))
        result = molv("dev", "status", "--target", str(target))
        assert result.status == 1 and result.out == "", result
        assert result.err.endswith("\n" + TRANSPORT_FAILED) and said in result.err, result
    assert device.calls == []


def test_target_checks_come_before_ssh_runs(molv, device):
    loose = device.directory / "loose_hosts"
    if not loose.exists():
        loose.write_bytes(device.known_hosts.read_bytes())
        os.chmod(loose, 0o644)
    cases = [
        ({"version": 2}, "invalid local SSH target"),
        ({"user": "Root"}, "invalid local SSH target"),
        ({"port": 0}, "invalid local SSH target"),
        ({"host": "-oProxyCommand=x"}, "invalid local SSH target"),
        ({"knownHosts": ""}, "private pinned SSH file required"),
        ({"knownHosts": str(loose)}, "private pinned SSH file required"),
        ({"identityFile": "client_key"}, "private pinned SSH file required"),
    ]
    for number, (changes, error) in enumerate(cases):
        target = private_file(molv.cwd / f"target-{number}.json", device.target(**changes))
        result = molv("dev", "status", "--target", str(target))
        assert (result.status, result.out, result.err) == (1, "", error + "\n"), (changes, result)
    assert device.calls == []


def test_without_identity_file_the_authorized_key_is_not_offered(molv, device):
    target = device.target()
    del target["identityFile"]
    private_file(molv.cwd / "target.json", target)
    result = molv("dev", "status", "--target", "target.json")
    # No identity is offered, so the server refuses the connection.
    assert result.status == 1 and result.err.endswith("\n" + TRANSPORT_FAILED), result
    assert device.calls == []
