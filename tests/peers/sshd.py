"""Debian's OpenSSH server on loopback, as a device reached by the pinned SSH transport.

`SSHServer` runs /usr/sbin/sshd in the foreground on a free 127.0.0.1 port with a configuration
of its own: its own Ed25519 host key, one authorized client key, public keys only, and a forced
command that runs the fake device agent (`peers.dev_agent`) whatever the client asks to run.
`script` sets the agent's next answer; `calls` reads what the agent received. The files a target
names (known hosts, identities) are made private, as molv requires.
"""

from __future__ import annotations

import base64
import json
import os
import pwd
import socket
import subprocess
from pathlib import Path

from peers.process import ProcessPeer

SSHD = "/usr/sbin/sshd"
ALIAS = "molv-test-device"
AGENT = Path(__file__).resolve().parent / "dev_agent.py"


def _keygen(path: Path) -> str:
    """A new Ed25519 key pair at path (and path.pub); returns the public key line."""
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", path.name, "-f",
                    str(path)], check=True)
    os.chmod(path, 0o600)
    return Path(str(path) + ".pub").read_text().strip()


def private_file(path: Path, data: str | bytes) -> Path:
    """Writes a new owner-only file."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path


class SSHServer(ProcessPeer):
    def __init__(self, directory: Path):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.host_key = self.directory / "host_key"
        host_public = _keygen(self.host_key)
        self.host_public = " ".join(host_public.split()[:2])
        self.identity = self.directory / "client_key"
        client_public = _keygen(self.identity)
        self.other_identity = self.directory / "other_key"
        _keygen(self.other_identity)
        private_file(self.directory / "authorized_keys", client_public + "\n")
        self.known_hosts = private_file(self.directory / "known_hosts",
                                        f"{ALIAS} {self.host_public}\n")
        self.script_path = self.directory / "agent.json"
        self.log_path = self.directory / "agent.log"
        self.log_path.write_text("")
        self.script()
        self.port = 0
        self.sshd_log = self.directory / "sshd.log"

    def _command(self, port: int) -> list[str]:
        """Writes the configuration for port; returns the command that serves it."""
        self.port = port
        path = self.directory / "sshd_config"
        path.write_text(
            f"Port {self.port}\n"
            "ListenAddress 127.0.0.1\n"
            f"HostKey {self.host_key}\n"
            f"PidFile {self.directory / 'sshd.pid'}\n"
            f"AuthorizedKeysFile {self.directory / 'authorized_keys'}\n"
            f"ForceCommand /usr/bin/python3 {AGENT} {self.script_path} {self.log_path}\n"
            # The forced command runs through the user's shell, which would otherwise read the
            # user's own startup files on every connection.
            f"SetEnv HOME={self.directory}\n"
            "AuthenticationMethods publickey\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            "StrictModes no\n"
            "PermitRootLogin prohibit-password\n"
            "AllowTcpForwarding no\n"
            "X11Forwarding no\n"
            "PermitTTY no\n"
            "LogLevel VERBOSE\n")
        return [SSHD, "-D", "-e", "-f", str(path)]

    # Life cycle ---------------------------------------------------------------------------

    def start(self, timeout: float = 20.0) -> SSHServer:
        if os.geteuid() == 0:
            # sshd started by root separates privileges into this folder, which the system's
            # own start-up would have made.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self._start_on_free_port("sshd", self._command, self.sshd_log, self._greets, timeout)
        return self

    def _greets(self) -> bool:
        with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
            return s.recv(4).startswith(b"SSH-")

    # Scripting and observation ------------------------------------------------------------

    def script(self, reply: bytes | None = None, exit: int = 0) -> None:
        """The agent's answer to the next calls: reply on standard output, then exit."""
        value: dict = {"exit": exit}
        if reply is not None:
            value["reply"] = base64.b64encode(reply).decode()
        self.script_path.write_text(json.dumps(value))

    def serve(self, store) -> None:
        """The agent answers as the device of a `peers.dev_store.DevStore`."""
        self.script_path.write_text(json.dumps({"store": str(store.directory)}))

    def answer(self, value, ok: bool = True, **members) -> None:
        """The agent answers one compact reply envelope with this value."""
        envelope = {"ok": ok, "value": value, **members}
        self.script(json.dumps(envelope, separators=(",", ":")).encode())

    @property
    def calls(self) -> list[dict]:
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def target(self, **changes) -> dict:
        """A target file's members that reach this server; changes replace or add members."""
        value = {"version": 1, "host": "127.0.0.1", "user": self.user, "port": self.port,
                 "knownHosts": str(self.known_hosts), "hostKeyAlias": ALIAS,
                 "identityFile": str(self.identity),
                 "developerKey": str(self.directory / "developer.json")}
        value.update(changes)
        return value
