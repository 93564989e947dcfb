"""A USB recovery link made of two network namespaces joined by a veth pair with link-local
addresses only: the laptop's side and the device's side. Programs run in either namespace with
`ip netns exec`; everything is removed again when the link is closed.

Run as a module inside the device's namespace it is the device's discovery responder:
    python3 -m peers.usb_link respond CONFIG_JSON
where the configuration lists the replies to each probe (see `respond`)."""

from __future__ import annotations

import json
import os
import secrets
import shutil
import socket
import struct
import subprocess
import sys
from typing import Self

HOST_ADDRESS = "fe80::1"
DEVICE_ADDRESS = "fe80::2"
PROBE_PORT = 9445


def _ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, capture_output=True)


def link_possible() -> str | None:
    """None when this machine lets the test make namespaces, else why not."""
    if shutil.which("ip") is None:
        return "no ip command"
    if os.geteuid() != 0:
        return "making network namespaces needs root"
    return None


class USBLink:
    """Two namespaces `host_ns` and `device_ns`; the laptop's interface is `host_if`."""

    def __init__(self) -> None:
        tag = secrets.token_hex(3)
        self.host_ns = f"molv-usb-{tag}-h"
        self.device_ns = f"molv-usb-{tag}-d"
        self.host_if = f"mvh{tag}"
        self.device_if = f"mvd{tag}"
        self._made: list[str] = []

    def start(self) -> Self:
        try:
            for ns in (self.host_ns, self.device_ns):
                _ip("netns", "add", ns)
                self._made.append(ns)
                _ip("-n", ns, "link", "set", "lo", "up")
            self._pair(self.host_if, self.device_if)
        except BaseException:
            self.stop()
            raise
        return self

    def _pair(self, host_if: str, device_if: str) -> None:
        _ip("link", "add", host_if, "netns", self.host_ns, "type", "veth", "peer", "name",
            device_if, "netns", self.device_ns)
        for ns, dev, address in ((self.host_ns, host_if, HOST_ADDRESS),
                                 (self.device_ns, device_if, DEVICE_ADDRESS)):
            # Only the address the test gives, ready at once (no duplicate detection wait).
            _ip("-n", ns, "link", "set", dev, "addrgenmode", "none")
            _ip("-n", ns, "link", "set", dev, "up")
            self.add_address(ns, dev, address)

    def add_pair(self) -> tuple[str, str]:
        """A second cable: another veth pair between the namespaces with the same link-local
        addresses; returns the laptop's and the device's interface names."""
        host_if, device_if = self.host_if + "b", self.device_if + "b"
        self._pair(host_if, device_if)
        return host_if, device_if

    @staticmethod
    def add_address(ns: str, dev: str, address: str) -> None:
        prefix = "/64" if address.startswith("fe80:") else "/128"
        _ip("-n", ns, "-6", "addr", "add", address + prefix, "dev", dev, "nodad")

    def stop(self) -> None:
        for ns in reversed(self._made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self._made = []

    def __enter__(self) -> Self:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def in_host(self, command: list[str]) -> list[str]:
        return ["ip", "netns", "exec", self.host_ns, *command]

    def in_device(self, command: list[str]) -> list[str]:
        return ["ip", "netns", "exec", self.device_ns, *command]

    def add_host_interface(self, name: str, address: str | None) -> None:
        """Another up interface on the laptop's side (a dummy), with an address or none."""
        _ip("-n", self.host_ns, "link", "add", name, "type", "dummy")
        _ip("-n", self.host_ns, "link", "set", name, "addrgenmode", "none")
        _ip("-n", self.host_ns, "link", "set", name, "up")
        if address is not None:
            family = "-6" if ":" in address else "-4"
            _ip("-n", self.host_ns, family, "addr", "add", address, "dev", name, "nodad")


def respond(config: dict) -> None:
    """Answers each probe with config["replies"]: a list of objects, each a reply with "nonce"
    filled from the probe unless it sets one; "times" repeats one and "from" names the address
    it is sent from (else the system chooses). Listens on config["interface"] (or each of
    config["interfaces"]). Logs each probe as a JSON line on standard output."""
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("::", PROBE_PORT))
    for name in config.get("interfaces") or [config["interface"]]:
        group = socket.inet_pton(socket.AF_INET6, "ff02::1") + struct.pack(
            "@I", socket.if_nametoindex(name))
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, group)
    print(json.dumps({"ready": True}), flush=True)
    while True:
        data, source = sock.recvfrom(4096)
        try:
            probe = json.loads(data)
        except ValueError:
            probe = None
        print(json.dumps({"probe": data.decode("utf-8", "replace"), "from": source[0]}),
              flush=True)
        if not isinstance(probe, dict):
            continue
        for reply in config["replies"]:
            body = {k: v for k, v in reply.items() if k not in ("times", "from")}
            body.setdefault("nonce", probe.get("nonce"))
            ancillary = []
            if "from" in reply:
                info = socket.inet_pton(socket.AF_INET6, reply["from"]) + struct.pack(
                    "@I", source[3])
                ancillary = [(socket.IPPROTO_IPV6, socket.IPV6_PKTINFO, info)]
            for _ in range(reply.get("times", 1)):
                sock.sendmsg([json.dumps(body).encode()], ancillary, 0, source)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "respond":
        respond(json.loads(sys.argv[2]))
    else:
        sys.exit("usage: python3 -m peers.usb_link respond CONFIG_JSON")
