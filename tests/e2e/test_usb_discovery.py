"""USB link discovery between two network namespaces: the laptop side probes, a device answers."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from peers.usb_link import USBLink, link_possible

PEERS_ROOT = Path(__file__).resolve().parent.parent
DEVICE = "d" * 64
OTHER = "e" * 64
GLOBAL_ADDRESS = "2001:db8::2"
NONE_FOUND = ("no Molvex USB recovery interface found; use a data cable in the device USB port "
              "and a USB-recovery-capable image")

pytestmark = pytest.mark.posix_only(reason="network namespaces")


@pytest.fixture(scope="module")
def link():
    reason = link_possible()
    if reason:
        pytest.skip(reason)
    with USBLink() as made:
        # A global address beside the link-local one, for a reply that comes from it.
        made.add_address(made.device_ns, made.device_if, GLOBAL_ADDRESS)
        yield made


@pytest.fixture
def responder(link):
    """Starts the device's responder with the replies given (on the link's device interface
    unless others are named); stopped after the test."""
    started: list[subprocess.Popen] = []

    def start(replies: list[dict], on: USBLink = link, interfaces=None) -> subprocess.Popen:
        config = {"interfaces": interfaces or [on.device_if], "replies": replies}
        process = subprocess.Popen(
            on.in_device([sys.executable, "-m", "peers.usb_link", "respond", json.dumps(config)]),
            cwd=PEERS_ROOT, stdout=subprocess.PIPE, text=True)
        started.append(process)
        assert json.loads(process.stdout.readline()) == {"ready": True}
        return process

    yield start
    for process in started:
        process.terminate()
        process.wait(10)


def discover(link, *args: str) -> subprocess.CompletedProcess:
    probe = os.environ["MOLV_USB_DISCOVER_PROBE"]
    return subprocess.run(link.in_host([probe, *args]), capture_output=True, text=True, timeout=30)


def reply(device: str = DEVICE, **changes) -> dict:
    return {"type": "molvex-usb-v1", "deviceId": device, "board": "rpi5", "port": 9444, **changes}


def test_a_device_on_the_link_is_found_with_its_link_local_host(link, responder):
    device = responder([reply(times=2)])
    done = discover(link)
    assert done.returncode == 0, done.stderr
    found = [json.loads(line) for line in done.stdout.splitlines()]
    assert [(f["deviceId"], f["host"], f["port"]) for f in found] == [
        (DEVICE, f"fe80::2%{link.host_if}", 9444)]
    assert found[0]["index"] > 0
    device.terminate()
    probes = [json.loads(line) for line in device.stdout.read().splitlines()]
    assert len(probes) == 1
    probe = json.loads(probes[0]["probe"])
    assert list(probe) == ["type", "nonce"] and probe["type"] == "molvex-usb-v1"
    assert len(probe["nonce"]) == 64 and probe["nonce"] == probe["nonce"].lower()
    assert probes[0]["from"].startswith("fe80::1")


def test_replies_that_break_a_rule_are_ignored(link, responder):
    responder([reply(OTHER, port=9443), reply("f" * 63), reply(nonce="0" * 64),
               reply(type="molvex-usb-v2"), reply("a" * 64, **{"from": GLOBAL_ADDRESS}),
               reply()])
    done = discover(link, link.host_if)
    assert done.returncode == 0, done.stderr
    assert [json.loads(line)["deviceId"] for line in done.stdout.splitlines()] == [DEVICE]


def test_no_answer_or_no_such_interface_is_the_cable_hint(link, responder):
    done = discover(link)
    assert (done.returncode, done.stderr) == (1, NONE_FOUND + "\n")
    responder([reply()])
    done = discover(link, "no-such-if")
    assert (done.returncode, done.stderr) == (1, NONE_FOUND + "\n")


def test_a_device_on_two_cables_is_listed_once_per_cable(responder):
    with USBLink() as two:
        second_host_if, second_device_if = two.add_pair()
        responder([reply(times=2)], on=two, interfaces=[two.device_if, second_device_if])
        done = discover(two)
        assert done.returncode == 0, done.stderr
        found = sorted((f["deviceId"], f["host"]) for f in map(json.loads, done.stdout.splitlines()))
        assert found == sorted([(DEVICE, f"fe80::2%{two.host_if}"),
                                (DEVICE, f"fe80::2%{second_host_if}")])
        done = discover(two, second_host_if)
        assert [json.loads(line)["host"] for line in done.stdout.splitlines()] == [
            f"fe80::2%{second_host_if}"]
