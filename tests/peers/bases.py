"""Signed base images of every kind and the provisioning capabilities that releases carry for them.

The bases come from the test-only `provision-test-base` program (MOLV_TEST_BASE), which writes a
real xz-compressed base (installer, standalone SD runtime, Pi runtime or direct NVMe) and prints
its descriptor; the runtime bases always have their layout's full size, the installer base is
small unless asked otherwise. `Bases` makes each one once per test run in the run cache, which
every file of the run shares. The capability objects are written here from the
format's rules, independently of the C++ code.
"""

from __future__ import annotations

import hashlib
import json
import os
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

from peers import runcache
from peers.platform import BaseFile

STATUS_PROTOCOL = "udp-hmac-sha256-v1"
GIB = 1 << 30
BACKUP_GPT = 16896


@dataclass(frozen=True)
class Base:
    path: Path
    descriptor: dict  # the configuration descriptor, or the direct NVMe descriptor

    def file(self, name: str, part_size: int = 8 << 20) -> BaseFile:
        """The release file of this base, in parts of part_size, or larger ones where a file
        would otherwise have more than the 64 parts a release may list."""
        data = self.path.read_bytes()
        return BaseFile(name, data, max(part_size, -(-len(data) // 64)))

    @property
    def configuration(self) -> dict:
        """The configuration descriptor (for a direct base, that of its image)."""
        return self.descriptor.get("image", self.descriptor)


def _write_base(folder: Path, command: list[str], tool: list) -> dict:
    """Writes a base into folder with the tool's command (OUT standing for its path); returns the
    descriptor. tool is the program's digest, there only to tell a changed program's entry."""
    path = folder / "base.img.xz"
    words = [a if a != "OUT" else str(path) for a in command]
    done = subprocess.run(words, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"provision-test-base {' '.join(words)}: {done.stderr!r}")
    return json.loads(done.stdout)


class Bases:
    """The bases a test run needs: each made once per run in the run cache (see runcache), or
    once into directory when there is none."""

    def __init__(self, directory: Path, tool: str | None = None):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.tool = tool or os.environ.get("MOLV_TEST_BASE", "")
        self._made: dict[tuple, Base] = {}
        self._tool_digest: str | None = None

    def _make(self, key: tuple, *args: str) -> Base:
        if key in self._made:
            return self._made[key]
        if not self.tool:
            raise RuntimeError("MOLV_TEST_BASE is not set; it must name provision-test-base")
        name = "-".join(str(k) for k in key)
        command = [*shlex.split(os.environ.get("MOLV_EMULATOR", "")), self.tool, *args]
        if self._tool_digest is None:
            with open(self.tool, "rb") as f:
                self._tool_digest = hashlib.file_digest(f, "sha256").hexdigest()
        identity = [self._tool_digest, os.environ.get("FACTORY_RELEASE_ID")]
        folder, descriptor = runcache.shared(f"base-{name}", _write_base, command, identity,
                                             fallback=self.directory / name)
        base = Base(folder / "base.img.xz", descriptor)
        self._made[key] = base
        return base

    def installer(self, image_bytes: int = 24 << 20, data_bytes: int = 1 << 20) -> Base:
        return self._make(("installer", image_bytes, data_bytes), "installer", "OUT",
                          str(image_bytes), str(data_bytes))

    def sd(self, data_bytes: int = 0) -> Base:
        return self._make(("sd", data_bytes), "sd", "OUT", str(data_bytes))

    def pi(self, board: str, medium: str, data_bytes: int = 0) -> Base:
        return self._make(("pi", board, medium, data_bytes), "pi", board, medium, "OUT",
                          str(data_bytes))

    def direct(self, data_bytes: int = 0) -> Base:
        return self._make(("direct", data_bytes), "direct", "OUT", str(data_bytes))


# Provisioning capabilities of a release document ---------------------------------------------

def installer_capability(base: Base, *, status: bool = True, unlimited: bool = True) -> dict:
    value = {"schemaVersion": 1, "targetSelection": "single-nvme-v1",
             "configuration": base.descriptor}
    if unlimited:
        value["unlimitedDevices"] = True
    if status:
        value["statusProtocol"] = STATUS_PROTOCOL
    return value


def sd_capability(base: Base, *, unlimited: bool = True) -> dict:
    value = {"schemaVersion": 1, "targetSelection": "self-sd-v1",
             "configuration": base.descriptor}
    if unlimited:
        value["unlimitedDevices"] = True
    return value


def pi_capability(base: Base, *, unlimited: bool = True) -> dict:
    value = {"schemaVersion": 1, "targetSelection": "pi-runtime-v1",
             "configuration": base.descriptor}
    if unlimited:
        value["unlimitedDevices"] = True
    return value


def direct_capability(base: Base, *, unlimited: bool = True) -> dict:
    value = {"schemaVersion": 1, "targetSelection": "direct-nvme-v1",
             "directNVMe": base.descriptor}
    if unlimited:
        value["unlimitedDevices"] = True
    return value


# Write plans on a card ----------------------------------------------------------------------

def plan_ranges(image_bytes: int, disk_bytes: int, application_bytes: int = 0):
    """(source, target, bytes) of a runtime artifact on its disk: the base without its backup
    GPT where it lies, the preload in front of the disk's backup GPT, and that backup GPT at the
    disk's end."""
    body = image_bytes - application_bytes - BACKUP_GPT
    ranges = [(0, 0, body)]
    if application_bytes:
        ranges.append((body, disk_bytes - application_bytes - BACKUP_GPT, application_bytes))
    ranges.append((image_bytes - BACKUP_GPT, disk_bytes - BACKUP_GPT, BACKUP_GPT))
    return ranges


def materialise(artifact: Path, ranges, disk_bytes: int, card: Path) -> None:
    """Copies the ranges onto a new sparse card file of disk_bytes. Only the artifact's data
    extents are read, and only their chunks that are not zeros are written: holes stay holes."""
    chunk = 4 << 20
    zero = bytes(chunk)
    with open(artifact, "rb") as src, open(card, "xb") as out:
        os.fchmod(out.fileno(), 0o600)
        out.truncate(disk_bytes)
        fd = src.fileno()
        for source, target, length in ranges:
            at, end = source, source + length
            while at < end:
                try:
                    at = os.lseek(fd, at, os.SEEK_DATA)
                except OSError:  # nothing but a hole up to the end of the file
                    break
                extent = min(os.lseek(fd, at, os.SEEK_HOLE), end)
                while at < extent:
                    piece = os.pread(fd, min(chunk, extent - at), at)
                    if not piece:
                        raise RuntimeError("short artifact")
                    if piece != zero[:len(piece)]:
                        os.pwrite(out.fileno(), piece, at - source + target)
                    at += len(piece)
