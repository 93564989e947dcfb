"""molv shell --usb over a USB link made of two network namespaces: discovery on the link, the
pinned hello, the service's recovery authorization, the stream on the device's endpoint and its
lease renewals. The management service runs on the laptop side's loopback, the device on its
link-local address; proofs are signed at run time with the test's own keys."""

from __future__ import annotations

import base64
import hashlib
import json
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

from e2e.shell_user import PtyShell, wait_for
from peers.shell_device import PROMPT, raw
from peers.usb_link import DEVICE_ADDRESS, USBLink, link_possible

PEERS_ROOT = Path(__file__).resolve().parent.parent
OTHER_ADDRESS = "fe80::3"
ONE_DEVICE = "select exactly one USB device with --device (or --usb-interface)"

pytestmark = pytest.mark.posix_only(reason="network namespaces")


class Peer:
    """A shell_device peer run as its own process inside a namespace; its events are collected."""

    def __init__(self, command: list[str]):
        self.process = subprocess.Popen(command, cwd=PEERS_ROOT, stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self.process.stdout.readline())
        self.events: list[dict] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self.events.append(json.loads(line))

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)
        self._reader.join(10)


@pytest.fixture(scope="module")
def link():
    reason = link_possible()
    if reason:
        pytest.skip(reason)
    with USBLink() as made:
        yield made


def device_id(key: ed25519.Ed25519PrivateKey) -> str:
    return hashlib.sha256(raw(key.public_key())).hexdigest()


def usb_reply(device: str, address: str) -> dict:
    return {"type": "molvex-usb-v1", "deviceId": device, "board": "rpi5", "port": 9444,
            "from": address}


def seed(key: ed25519.Ed25519PrivateKey) -> str:
    from cryptography.hazmat.primitives import serialization
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption()).hex()


class USBSetup:
    """The service on the laptop's loopback, and on the link the discovery responder (on
    `interfaces`, the link's device interface by default) and the device at DEVICE_ADDRESS
    answering with its own reply and `replies`."""

    def __init__(self, link, ca, device_keys, *, service_key=None, replies=(), interfaces=None,
                 **device_options):
        self.link = link
        self.keys = device_keys
        self.device_id = device_id(device_keys[0])
        cert = ca.issue()
        pinned = raw((service_key or device_keys[0]).public_key())
        self.relay = Peer(link.in_host([sys.executable, "-m", "peers.shell_device", json.dumps({
            "host": "127.0.0.1", "mode": "relay", "cert": str(cert.cert_path),
            "key": str(cert.key_path), "usb_device_key": pinned.hex()})]))
        self.responder = subprocess.Popen(
            link.in_device([sys.executable, "-m", "peers.usb_link", "respond", json.dumps({
                "interfaces": interfaces or [link.device_if],
                "replies": [usb_reply(self.device_id, DEVICE_ADDRESS), *replies]})]),
            cwd=PEERS_ROOT, stdout=subprocess.PIPE, text=True)
        assert json.loads(self.responder.stdout.readline()) == {"ready": True}
        self.devices: list[Peer] = []
        self.device = self.start_device(device_keys, DEVICE_ADDRESS, link.device_if,
                                        **device_options)

    def start_device(self, keys, address: str, interface: str, **options) -> Peer:
        """A device's recovery endpoint at address on the device's interface."""
        peer = Peer(self.link.in_device([sys.executable, "-m", "peers.shell_device", json.dumps({
            "host": address, "port": 9444, "mode": "usb", "interface": interface,
            "keys": [seed(k) for k in keys], **options})]))
        self.devices.append(peer)
        return peer

    def command(self, molv, *args) -> list[str]:
        return self.link.in_host(molv.command("shell", "--usb", "--team", "acme", *args))

    def env(self, molv, ca) -> dict[str, str]:
        return molv.environment(ca, {"MOLVEX_URL": f"https://127.0.0.1:{self.relay.ready['port']}",
                                     "MOLVEX_TOKEN": "operator-token"})

    def run(self, molv, ca, *args, stdin=b"exit\r") -> subprocess.CompletedProcess:
        return subprocess.run(self.command(molv, *args), input=stdin, capture_output=True,
                              env=self.env(molv, ca), cwd=molv.cwd, timeout=120)

    def stop(self) -> None:
        for device in self.devices:
            device.stop()
        self.relay.stop()
        self.responder.terminate()
        self.responder.wait(10)


@pytest.fixture
def usb(link, ca):
    started: list[USBSetup] = []

    def make(device_keys=None, **options) -> USBSetup:
        setup = USBSetup(link, ca, device_keys or [ed25519.Ed25519PrivateKey.generate()],
                         **options)
        started.append(setup)
        return setup

    yield make
    for setup in started:
        setup.stop()


def records(peer: Peer) -> list[dict]:
    return [e["record"] for e in peer.events if "record" in e]


def test_a_recovery_shell_runs_on_the_device_with_its_leases_answered(molv, ca, usb):
    setup = usb(leases=2)
    shell = PtyShell(setup.command(molv), setup.env(molv, ca), molv.cwd)
    try:
        shell.read_until(PROMPT)
        shell.type(b"exit\r")
        shell.read_until(b"bye\r\n")
        status, err = shell.wait()
        assert (status, err) == (0, "Opening host shell via usb\u2026\n")
        assert shell.mode_restored()
    finally:
        shell.close()
    hello = next(e for e in setup.device.events if e.get("request") == "/v1/usb/hello")
    connect = next(e for e in setup.device.events if e.get("request") == "/v1/usb/connect")
    # One fresh laptop key for both connections, and the same device key pinned.
    assert hello["client_key"] == connect["client_key"]
    grants = [e["usb_request"] for e in setup.relay.events if "usb_request" in e]
    assert len(grants) == 3  # the opening and two leases
    assert all(g["lifetimeSeconds"] == 300 and g["maxBytes"] == 8388608 for g in grants)
    proofs = [json.loads(base64.b64decode(g["proof"]["payload"])) for g in grants]
    assert len({p["nonce"] for p in proofs}) == 3
    assert {p["clientPublicKey"] for p in proofs} == {hello["client_key"]}
    answers = [e["frame"] for e in setup.device.events
               if "frame" in e and e["frame"].get("type") == "usb-grant"]
    assert len(answers) == 2 and list(answers[0]) == ["usbGrant", "type"]
    header = json.loads(base64.b64decode(connect["headers"]["molvex-usb-grant"]))
    assert list(header) == ["payload", "signature"]
    # The proof's project is the service call's, and a USB session is never revoked.
    assert all(e["authorization"] == "Bearer operator-token"
               for e in setup.relay.events if "usb_request" in e)
    assert not any("revoked" in e for e in setup.relay.events)
    assert records(setup.device)[0] == {"resize": {"cols": 100, "rows": 30}}


def test_a_device_key_that_changes_after_the_hello_is_refused(molv, ca, usb):
    setup = usb([ed25519.Ed25519PrivateKey.generate(), ed25519.Ed25519PrivateKey.generate()])
    done = setup.run(molv, ca)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines()[-1] == \
        "USB recovery authorization or connection rejected"


@pytest.mark.parametrize("options,error", [
    ({"identity": {"clientPublicKey": base64.b64encode(b"x" * 32).decode()}},
     "USB identity differs from the selected team, project, device or TLS peer"),
    ({"service_key": ed25519.Ed25519PrivateKey.generate()}, "USB cloud device pin differs"),
    ({"leases": 1, "lease_changes": {"id": "s-" + "f" * 36}}, "USB renewal identity changed"),
    ({"leases": 1, "lease_extra": {"support": {"op": "data", "id": "x"}}}, "invalid USB renewal"),
    # The hello's failure as the HTTP client gives it, naming where the redirect led.
    ({"redirect": f"https://[{DEVICE_ADDRESS}]:9444/v1/usb/elsewhere"},
     f'Get "https://[{DEVICE_ADDRESS}]:9444/v1/usb/elsewhere": USB redirect refused'),
], ids=["another laptop", "service pin", "lease for another session", "lease with support",
        "hello redirect"])
def test_answers_that_break_a_rule_end_the_shell(molv, ca, usb, options, error):
    setup = usb(**options)
    done = setup.run(molv, ca)
    assert (done.returncode, done.stderr.decode().splitlines()[-1]) == (1, error), done


def test_a_project_option_must_match_the_proof_and_a_long_lifetime_is_refused(molv, ca, usb):
    setup = usb()
    done = setup.run(molv, ca, "--project", "elsewhere")
    assert done.stderr.decode().splitlines()[-1] == \
        "USB identity differs from the selected team, project, device or TLS peer"
    done = setup.run(molv, ca, "--duration", "301")
    assert done.stderr.decode().splitlines()[-1] == \
        "USB recovery requires a host shell with a 5\u2013300 second lifetime"
    done = setup.run(molv, ca, "--device", "e" * 64)
    assert done.stderr.decode().splitlines()[-1] == ONE_DEVICE


def hellos(peer: Peer) -> list[dict]:
    return [e for e in peer.events if e.get("request") == "/v1/usb/hello"]


@pytest.fixture
def own_link(link):
    """A link of the test's own, for a test that adds cables or addresses to it."""
    with USBLink() as made:
        yield made


def test_the_device_option_chooses_one_of_two_devices_on_the_link(molv, ca, own_link):
    other = ed25519.Ed25519PrivateKey.generate()
    own_link.add_address(own_link.device_ns, own_link.device_if, OTHER_ADDRESS)
    setup = USBSetup(own_link, ca, [ed25519.Ed25519PrivateKey.generate()],
                     replies=[usb_reply(device_id(other), OTHER_ADDRESS)])
    try:
        second = setup.start_device([other], OTHER_ADDRESS, own_link.device_if)
        done = setup.run(molv, ca)
        assert (done.returncode, done.stderr.decode().splitlines()[-1]) == (1, ONE_DEVICE), done
        done = setup.run(molv, ca, "--device", setup.device_id)
        assert done.returncode == 0, done
        assert done.stdout == PROMPT + b"bye\r\n"
        assert len(wait_for(lambda: hellos(setup.device))) == 1 and hellos(second) == []
    finally:
        setup.stop()


def test_the_interface_option_chooses_one_of_two_cables(molv, ca, own_link):
    second_host_if, second_device_if = own_link.add_pair()
    setup = USBSetup(own_link, ca, [ed25519.Ed25519PrivateKey.generate()],
                     interfaces=[own_link.device_if, second_device_if])
    try:
        second = setup.start_device(setup.keys, DEVICE_ADDRESS, second_device_if)
        # The same device on two cables is two choices.
        done = setup.run(molv, ca)
        assert (done.returncode, done.stderr.decode().splitlines()[-1]) == (1, ONE_DEVICE), done
        done = setup.run(molv, ca, "--usb-interface", second_host_if)
        assert done.returncode == 0, done
        assert len(wait_for(lambda: hellos(second))) == 1 and hellos(setup.device) == []
    finally:
        setup.stop()
