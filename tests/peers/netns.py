"""Small networks of network namespaces for the peers that must live on other hosts.

A Lan is a monitor host and installer hosts 10.77.N.2, each joined to the monitor host by a veth
pair on a subnet of its own (10.77.N.1 on the monitor's side), so that a broadcast from the
monitor reaches every subnet and nothing leaves the namespaces. Making namespaces needs root (or
CAP_NET_ADMIN); `namespaces_available` says why it cannot be done here.
"""

from __future__ import annotations

import os
import secrets
import shutil
import subprocess


def run(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, check=check, timeout=30)


def namespaces_available() -> str | None:
    """Why the test cannot build namespaces here, or None."""
    if shutil.which("ip") is None:
        return "the ip tool is not installed"
    name = f"molvprobe{os.getpid()}"
    probe = run("ip", "netns", "add", name, check=False)
    if probe.returncode != 0:
        return f"ip netns add failed: {probe.stderr.decode().strip()}"
    run("ip", "netns", "del", name, check=False)
    return None


class Lan:
    """Namespaces made at once and removed by close; names unique to this process."""

    def __init__(self, hosts: int):
        tag = f"{os.getpid() % 100000}{secrets.token_hex(2)}"
        self.monitor = f"molvm{tag}"
        self.hosts = [f"molvi{tag}-{i}" for i in range(1, hosts + 1)]
        self.made: list[str] = []
        try:
            for ns in [self.monitor, *self.hosts]:
                run("ip", "netns", "add", ns)
                self.made.append(ns)
                run("ip", "-n", ns, "link", "set", "lo", "up")
            for i, ns in enumerate(self.hosts, 1):
                ours, theirs = f"m{tag}{i}"[-15:], f"i{tag}{i}"[-15:]
                run("ip", "-n", self.monitor, "link", "add", ours, "type", "veth", "peer", "name",
                    theirs, "netns", ns)
                run("ip", "-n", self.monitor, "addr", "add", f"10.77.{i}.1/24", "dev", ours)
                run("ip", "-n", ns, "addr", "add", f"10.77.{i}.2/24", "dev", theirs)
                run("ip", "-n", self.monitor, "link", "set", ours, "up")
                run("ip", "-n", ns, "link", "set", theirs, "up")
        except BaseException:
            self.close()
            raise

    @staticmethod
    def address(host: int) -> str:
        return f"10.77.{host}.2"

    def exec(self, ns: str, command: list[str]) -> list[str]:
        return ["ip", "netns", "exec", ns, *command]

    def close(self) -> None:
        for ns in self.made:
            run("ip", "netns", "del", ns, check=False)
        self.made = []
