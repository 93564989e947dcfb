"""molv ssh --host: the relay grants a "lan" session naming molv's fresh key and stays open as the
control channel, while the terminal runs over TLS 1.3 straight to the device, whose Ed25519 key
the grant pins and which checks molv's client certificate against the grant."""

from __future__ import annotations

import base64
import contextlib
import os
import subprocess
import tty

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

from e2e.shell_user import DEVICE_ID, PtyShell, wait_for
from peers.shell_device import PROMPT, ShellDevice, b64, raw

CONNECTION_FAILED = "authenticated direct support connection failed"


def run(molv, ca, relay, *args, stdin=b"exit\r"):
    return molv("ssh", "--team", "acme", "--project", "kiosk", "--device", DEVICE_ID, *args,
                stdin=stdin, ca=ca,
                env={"MOLVEX_URL": f"https://127.0.0.1:{relay.port}", "MOLVEX_TOKEN": "t"})


def relay_for(ca, device, **options) -> ShellDevice:
    return ShellDevice("127.0.0.1", mode="relay", server_cert=ca.issue(), direct_device=device,
                       **options)


def pty_shell(molv, ca, relay) -> PtyShell:
    return PtyShell(molv.command("ssh", "--team", "acme", "--project", "kiosk",
                                 "--device", DEVICE_ID, "--host", "127.0.0.1"),
                    molv.environment(ca, {"MOLVEX_URL": f"https://127.0.0.1:{relay.port}",
                                          "MOLVEX_TOKEN": "t"}), molv.cwd)


def keys(device) -> bytes:
    return b"".join(base64.b64decode(e["record"]["input"]) for e in device.events
                    if "input" in e.get("record", {}))


def revoked(relay) -> list[str]:
    return [e["revoked"] for e in relay.events if "revoked" in e]


@pytest.mark.posix_only(reason="pseudo-terminals")
def test_the_terminal_runs_on_the_device_and_the_relay_stays_the_control(molv, ca):
    with ShellDevice("127.0.0.1") as device, relay_for(ca, device) as relay:
        shell = pty_shell(molv, ca, relay)
        try:
            shell.read_until(PROMPT)
            shell.type(b"exit\r")
            shell.read_until(b"bye\r\n")
            status, err = shell.wait()
            assert (status, err) == (0, "Opening host shell via direct\u2026\n")
            assert shell.mode_restored()
        finally:
            shell.close()
    request = next(e for e in relay.events if "grant_request" in e)["grant_request"]
    assert request["transport"] == "lan"
    client_key = request["clientPublicKey"]
    assert len(base64.b64decode(client_key, validate=True)) == 32
    header = next(e for e in device.events if "support_header" in e)["support_header"]
    grant = next(iter(relay.grants.values()))
    # Every member as the grant gave it, an empty one left out.
    expected = {k: v for k, v in grant.items() if k not in ("token", "lanTransport") and v != ""}
    expected["op"] = "open"
    assert header == expected
    assert list(header)[:2] == ["op", "id"]
    connection = next(e for e in device.events if "request" in e)
    assert connection["client_key"] == client_key
    assert revoked(relay) == [grant["id"]]


def test_text_that_is_not_ascii_crosses_the_console_whole_both_ways(molv, ca):
    # The device's greeting splits its characters between data chunks, one of them three ways.
    banner = (b"Gr\xc3", b"\xbc\xc3\x9fe \xe2", b"\x82", b"\xac!\r\n")
    with ShellDevice("127.0.0.1", banner=banner) as device, relay_for(ca, device) as relay:
        shell = pty_shell(molv, ca, relay)
        try:
            shell.read_until("Gr\u00fc\u00dfe \u20ac!\n".encode() + PROMPT, shown=True)
            shell.type("\u00e9\u20ac".encode())
            wait_for(lambda: "\u00e9\u20ac".encode() in keys(device))
            shell.type(b"exit\r")
            assert shell.wait()[0] == 0
        finally:
            shell.close()
    assert keys(device) == "\u00e9\u20acexit\r".encode()


def test_a_character_cut_off_by_the_end_of_the_session_is_shown(molv, ca):
    """A console is given characters, so a character the device's last chunk began and never
    ended shows as U+FFFD, one for each of its bytes; a POSIX terminal gets the bytes as they
    came, and shows them itself."""
    with ShellDevice("127.0.0.1", farewell=b"bye \xe2\x82") as device, \
            relay_for(ca, device) as relay:
        shell = pty_shell(molv, ca, relay)
        try:
            shell.read_until(PROMPT, shown=True)
            shell.type(b"exit\r")
            if molv.windows:
                shell.read_until("bye \ufffd\ufffd".encode(), shown=True)
            else:
                shell.read_until(b"bye \xe2\x82")
            assert shell.wait()[0] == 0
        finally:
            shell.close()


@contextlib.contextmanager
def console_input_output_file(molv, ca, output):
    """ssh --host with a pseudo-terminal as its console input and standard output the file output,
    so that the console keeps its line mode; yields the terminal's controller, the process and the
    device, once the device's prompt is in the file."""
    with ShellDevice("127.0.0.1") as device, relay_for(ca, device) as relay, \
            open(output, "wb") as out:
        controller, terminal = os.openpty()
        # Raw from the start: Wine's console takes the keys raw itself, perhaps only once it reads.
        tty.setraw(terminal)
        process = subprocess.Popen(
            molv.command("ssh", "--team", "acme", "--project", "kiosk", "--device", DEVICE_ID,
                         "--host", "127.0.0.1"),
            stdin=terminal, stdout=out, stderr=subprocess.PIPE, cwd=molv.cwd,
            env=molv.environment(ca, {"MOLVEX_URL": f"https://127.0.0.1:{relay.port}",
                                      "MOLVEX_TOKEN": "t"}), start_new_session=True)
        try:
            wait_for(lambda: PROMPT in output.read_bytes())
            yield controller, process, device
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(controller)
            os.close(terminal)


@pytest.mark.windows_only(reason="Ctrl+Z Enter ends a Windows console's input")
def test_ctrl_z_enter_ends_the_input_of_a_console_whose_output_is_a_file(molv, ca, tmp_path):
    """With standard output a file the console keeps its line mode, and a line that begins with
    Ctrl+Z is the end of the input: the device is sent 0x04 and says goodbye."""
    output = tmp_path / "out"
    with console_input_output_file(molv, ca, output) as (controller, process, device):
        os.write(controller, "\u00e9\r".encode())
        wait_for(lambda: "\u00e9".encode() in keys(device))
        os.write(controller, b"\x1a\r")
        assert process.wait(60) == 0, (process.stderr.read(), device.events)
    assert keys(device) == "\u00e9\r\n\x04".encode()
    assert output.read_bytes().endswith(b"bye\r\n")


@pytest.mark.windows_only(reason="Ctrl+C at a Windows console in line mode")
def test_ctrl_c_at_a_console_in_line_mode_cancels_the_shell(molv, ca, tmp_path):
    """In line mode Ctrl+C is an interrupt, not the end of the input: the shell ends as an
    interrupt ends it, and the device is sent no end of the input."""
    with console_input_output_file(molv, ca, tmp_path / "out") as (controller, process, device):
        os.write(controller, b"\x03")
        assert process.wait(60) == 1, (process.stderr.read(), device.events)
        assert process.stderr.read().decode().splitlines()[-1] == "context canceled"
    assert b"\x04" not in keys(device)


@pytest.mark.parametrize("device_options,pin_other_key", [
    ({"second_certificate": True}, False),
    ({}, True),
    ({"rsa_key": True}, False),
], ids=["second certificate", "another key", "RSA key"])
def test_a_device_that_is_not_the_pinned_one_is_refused(molv, ca, device_options, pin_other_key):
    with ShellDevice("127.0.0.1", **device_options) as device:
        changes = {}
        if pin_other_key:
            other = ed25519.Ed25519PrivateKey.generate().public_key()
            changes["lanTransport"] = {"version": 1, "publicKey": b64(raw(other)),
                                       "port": device.port}
        with relay_for(ca, device, grant_changes=changes) as relay:
            done = run(molv, ca, relay, "--host", "127.0.0.1")
    assert (done.status, done.err) == (1, "Opening host shell via direct\u2026\n"
                                          + CONNECTION_FAILED + "\n"), done
    assert not any("support_header" in e for e in device.events)
    assert len(revoked(relay)) == 1


def test_a_grant_without_a_direct_transport_is_revoked(molv, ca):
    with relay_for(ca, None) as relay:
        done = run(molv, ca, relay, "--host", "10.0.0.5")
    assert done.err.endswith("device did not provide a direct support transport\n"), done
    assert len(revoked(relay)) == 1


@pytest.mark.parametrize("control,error", [
    (("waiting", "waiting", "end"), "device refused direct support"),
    (("waiting", "data"), "unexpected support control payload"),
    ((b"\x01ready",), "invalid support control"),
    ((("binary", "ready"),), "invalid support control"),
    (({"type": "support", "support": {"op": "ready", "id": "s-" + "0" * 36}},),
     "invalid support control"),
    (({"type": "usb-grant"},), "invalid support control"),
    (({"type": "support"},), "invalid support control"),
    (("waiting", None), "support control did not become ready"),
], ids=["end", "data", "undecodable binary", "ready as a binary message", "foreign id", "another type", "no support record",
        "relay gone"])
def test_the_relay_must_say_ready_first(molv, ca, control, error):
    with ShellDevice("127.0.0.1") as device, relay_for(ca, device, control=control) as relay:
        done = run(molv, ca, relay, "--host", "127.0.0.1")
    assert (done.status, done.err.splitlines()[-1]) == (1, error), done
    assert not any("request" in e for e in device.events)
    assert len(revoked(relay)) == 1


@pytest.mark.parametrize("key", [b64(b"k" * 31), b64(b"k" * 33), b64(b"k" * 32).rstrip("="),
                                 "not base64"],
                         ids=["31 bytes", "33 bytes", "unpadded", "not base64"])
def test_a_grant_whose_device_key_is_not_one_is_revoked(molv, ca, key):
    changes = {"lanTransport": {"version": 1, "publicKey": key, "port": 9}}
    with relay_for(ca, None, grant_changes=changes) as relay:
        done = run(molv, ca, relay, "--host", "127.0.0.1")
    assert (done.status, done.err.splitlines()[-1]) == \
        (1, "invalid enrolled device transport identity"), done
    assert len(revoked(relay)) == 1


def test_a_device_that_redirects_is_not_followed(molv, ca):
    with ShellDevice("127.0.0.1") as elsewhere, ShellDevice("127.0.0.1") as device:
        device.redirect = f"wss://127.0.0.1:{elsewhere.port}/v1/support/connect"
        with relay_for(ca, device) as relay:
            done = run(molv, ca, relay, "--host", "127.0.0.1")
    assert (done.status, done.err.splitlines()[-1]) == (1, CONNECTION_FAILED), done
    assert any("request" in e for e in device.events)
    assert elsewhere.events == []
    assert len(revoked(relay)) == 1


def test_a_second_ready_on_the_relay_ends_the_shell(molv, ca):
    with ShellDevice("127.0.0.1") as device, \
            relay_for(ca, device, control_later=("ready",)) as relay:
        done = run(molv, ca, relay, "--host", "127.0.0.1", stdin=b"")
    assert (done.status, done.err.splitlines()[-1]) == (1, "duplicate support ready"), done


@pytest.mark.parametrize("host", ["fe80::1%eth0", "host:22", "-device"])
def test_a_host_must_be_a_bare_address_or_name(molv, ca, host):
    with relay_for(ca, None) as relay:
        done = run(molv, ca, relay, "--host", host)
    assert done.err.splitlines()[-1] == "direct shell requires a bare device IP address or hostname"
    assert not any("grant_request" in e for e in relay.events)
