"""molv ssh over the relay, in a pseudo-terminal: keystrokes reach the device byte for byte, the
window size and its changes are sent, and the terminal comes back as it was on every way out."""

from __future__ import annotations

import base64
import signal
import subprocess

import pytest

from e2e.shell_user import DEVICE_ID, PtyShell, wait_for
from peers.shell_device import PROMPT, ShellDevice

pytestmark = pytest.mark.posix_only(reason="pseudo-terminals")


@pytest.fixture
def relay(ca):
    with ShellDevice("127.0.0.1", mode="relay", server_cert=ca.issue()) as service:
        yield service


def shell_env(molv, ca, relay, **extra):
    return molv.environment(ca, {"MOLVEX_URL": f"https://127.0.0.1:{relay.port}",
                                 "MOLVEX_TOKEN": "operator-token", **extra})


def start(molv, ca, relay, *args, **env) -> PtyShell:
    return PtyShell(molv.command("ssh", "--team", "acme", "--project", "kiosk", *args),
                    shell_env(molv, ca, relay, MOLVEX_DEVICE=DEVICE_ID, **env), molv.cwd)


def records(device) -> list[dict]:
    return [e["record"] for e in device.events if "record" in e]


def keys(device) -> bytes:
    return b"".join(base64.b64decode(r["input"]) for r in records(device) if "input" in r)


def test_keystrokes_reach_the_device_and_the_terminal_is_restored(molv, ca, relay):
    shell = start(molv, ca, relay)
    try:
        shell.read_until(PROMPT)
        shell.type(b"ls -l\x1b[A\x03")
        wait_for(lambda: b"\x03" in keys(relay))
        shell.resize(120, 40)
        wait_for(lambda: {"resize": {"cols": 120, "rows": 40}} in records(relay))
        shell.type(b"exit\r")
        shell.read_until(b"bye\r\n")
        status, err = shell.wait()
        assert (status, err) == (0, "Opening host shell via relay\u2026\n")
        assert shell.mode_restored()
    finally:
        shell.close()
    assert records(relay)[0] == {"resize": {"cols": 100, "rows": 30}}
    # Ctrl+C is a key like any other in raw mode: it reached the device and ended nothing.
    assert keys(relay) == b"ls -l\x1b[A\x03exit\r"
    request = next(e for e in relay.events if "grant_request" in e)
    assert request["grant_request"] == {"kind": "terminal", "target": "host",
                                        "lifetimeSeconds": 300, "maxBytes": 8388608}
    assert request["authorization"] == "Bearer operator-token"
    assert any("revoked" in e for e in relay.events)


def test_a_failed_session_restores_the_terminal_and_is_the_error(molv, ca):
    with ShellDevice("127.0.0.1", mode="relay", server_cert=ca.issue(),
                     end_reason="device-crashed") as relay:
        shell = start(molv, ca, relay, "--container", "app")
        try:
            shell.read_until(PROMPT)
            shell.type(b"exit\r")
            status, err = shell.wait()
            assert status == 1
            assert err == ("Opening container shell via relay\u2026\n"
                           "support session ended: device-crashed\n")
            assert shell.mode_restored()
        finally:
            shell.close()
        request = next(e for e in relay.events if "grant_request" in e)["grant_request"]
        assert (request["target"], request["service"]) == ("container", "app")


def test_a_terminate_signal_ends_the_shell_and_restores_the_terminal(molv, ca, relay):
    shell = start(molv, ca, relay)
    try:
        shell.read_until(PROMPT)
        shell.process.send_signal(signal.SIGTERM)
        status, err = shell.wait()
        assert status == 1
        assert err.endswith("context canceled\n")
        assert shell.mode_restored()
    finally:
        shell.close()
    assert any("revoked" in e for e in relay.events)


def test_input_from_a_pipe_changes_no_mode_and_ends_with_ctrl_d(molv, ca, relay):
    done = molv("ssh", "--team", "acme", "--project", "kiosk", "--device", DEVICE_ID,
                stdin=b"uptime\n", ca=ca,
                env={"MOLVEX_URL": f"https://127.0.0.1:{relay.port}", "MOLVEX_TOKEN": "t"})
    assert done.status == 0, done
    assert done.stdout == PROMPT + b"bye\r\n"
    assert records(relay)[0] == {"resize": {"cols": 100, "rows": 28}}
    assert keys(relay) == b"uptime\n\x04"
    assert {"input": base64.b64encode(b"\x04").decode()} in records(relay)


USAGE = """Usage of ssh:
  -config string
    \tPrivate profile file
  -container string
    \tManaged application service; default is the host OS
  -device string
    \tExact enrolled device identity
  -duration int
    \tSession lifetime in seconds, 5\u2013900 (default 300)
  -host string
    \tDirect device IP or hostname; omit for cloud relay
  -max-bytes int
    \tTotal session byte allowance (default 8388608)
  -profile string
    \tSaved Molvex login profile
  -project string
    \tProject ID
  -team string
    \tTeam ID
  -transport string
    \trelay or direct; inferred from --host when omitted
  -url string
    \tCoordinator API origin
  -usb
    \tAuthenticate a USB recovery shell using this laptop\u2019s saved Molvex login
  -usb-interface string
    \tOptional laptop network interface to use for USB discovery
"""


@pytest.mark.parametrize("word", ["ssh", "shell"])
def test_help_prints_the_usage_and_succeeds(molv, word):
    done = molv(word, "--help")
    assert (done.status, done.stdout, done.err) == (0, b"", USAGE), done
    done = molv(word, "--help", env={"MOLVEX_URL": "https://molvex.example",
                                     "MOLVEX_DEVICE": "d1"})
    assert done.err == USAGE.replace(
        "Coordinator API origin\n", 'Coordinator API origin (default "https://molvex.example")\n'
    ).replace("Exact enrolled device identity\n", 'Exact enrolled device identity (default "d1")\n')


def test_an_interrupt_ends_a_shell_whose_input_is_a_pipe(molv, ca, relay):
    process = subprocess.Popen(
        molv.command("ssh", "--team", "acme", "--project", "kiosk", "--device", DEVICE_ID),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=shell_env(molv, ca, relay), cwd=molv.cwd)
    try:
        assert process.stdout.read(len(PROMPT)) == PROMPT
        process.send_signal(signal.SIGINT)
        status = process.wait(60)
        assert (status, process.stderr.read().decode().splitlines()[-1]) == (1, "context canceled")
    finally:
        if process.poll() is None:
            process.kill()
        process.stdin.close()
