"""The platform release chain and the base-image cache, end to end: a profile issued by the fake
management service, its release proved against a registry (our fake, and Debian's real
distribution registry), and a multi-part base image landing verified in the cache.

These steps run through the test-only provision-probe program (MOLV_PROVISION_PROBE), which
prints each cache entry's path: the command itself does not show its cache.
"""

from __future__ import annotations

import json
import os
import shlex
import signal
import subprocess
import time
from pathlib import Path

import pytest

from peers.docker_registry import DockerRegistry, available as real_registry_available
from peers.http import HTTPServer, Reply
from peers.management import ArtifactGrants
from peers import platform, registry as fake

pytestmark = pytest.mark.posix_only(reason="the probe is built for the Linux host")

BOARD, MEDIUM, VERSION = "nanopi-m5", "nvme", "2.4.0"
PART = 1_250_000


def pattern(n: int) -> bytes:
    block = bytes((i * 131 + i // 7) & 0xFF for i in range(65536))
    return (block * (n // len(block) + 1))[:n]


class Setup:
    """A team with a token, a project, a published release and the profile the service issued."""

    def __init__(self, molv, ca, service, registry, base: bytes, tmp: Path,
                 part_size: int = PART, mint=None, **profile_extra):
        self.molv, self.ca, self.service, self.registry = molv, ca, service, registry
        self.team = service.state.add_team("acme")
        self.credential = self.team.add_token()
        self.team.add_fleet("plant-1")
        self.platform_key = platform.Key()
        self.release_key = platform.Key()
        self.base = platform.BaseFile("installer-sd.img.xz", base, part_size)
        self.published = platform.publish(self.team, registry, self.platform_key, BOARD, MEDIUM,
                                          VERSION, [self.base])
        self.grants = ArtifactGrants(registry.url, mint or registry.issue_token)
        service.artifact_grants = self.grants
        self.profile = platform.profile(service, self.team, "plant-1", self.published,
                                        platform_keys=[self.platform_key],
                                        release_key=self.release_key,
                                        artifacts_origin=registry.url, **profile_extra)
        self.profile_path = tmp / "profile.json"
        fd = os.open(self.profile_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(self.profile, f)
        self.cache = tmp / "cache"
        self.entry = self.cache / (self.base.entry()["sha256"] + ".img.xz")

    def command(self) -> list[str]:
        probe = os.environ.get("MOLV_PROVISION_PROBE")
        if not probe:
            pytest.fail("MOLV_PROVISION_PROBE is not set", pytrace=False)
        return [*shlex.split(os.environ.get("MOLV_EMULATOR", "")), probe,
                str(self.profile_path), str(self.cache)]

    def environment(self) -> dict[str, str]:
        return self.molv.environment(self.ca, self.service.env(self.credential))

    def run(self, timeout: float = 120.0) -> subprocess.CompletedProcess:
        return subprocess.run(self.command(), capture_output=True, env=self.environment(),
                              timeout=timeout, cwd=self.molv.cwd)

    def part_digests(self) -> list[str]:
        return [p["digest"] for p in self.base.entry()["parts"]]

    def cache_names(self) -> list[str]:
        return sorted(os.listdir(self.cache)) if self.cache.exists() else []


@pytest.fixture
def registry(ca):
    started = []

    def make(tls: bool = True) -> fake.FakeRegistry:
        server = fake.FakeRegistry(ca.issue() if tls else None).start()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()
    assert [e for s in started for e in s.server.errors] == []


def test_release_proved_and_base_cached_then_hit(molv, ca, management, registry, tmp_path):
    service, reg = management(), registry()
    setup = Setup(molv, ca, service, reg, pattern(2_500_000), tmp_path)
    done = setup.run()
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode() == f"{setup.entry}\n"
    assert done.stderr.decode() == ("Downloading base image: 50% (1 / 2 MB)\n"
                                    "Downloading base image: 100% (2 / 2 MB)\n")
    assert setup.entry.read_bytes() == setup.base.data
    assert setup.entry.stat().st_mode & 0o777 == 0o600
    assert setup.cache.stat().st_mode & 0o777 == 0o700
    assert setup.cache_names() == [setup.entry.name]

    api = [(r.method, r.path.split("/platform-releases/")[-1]) for r in service.requests]
    release_id = setup.published.record.id
    assert api == [("GET", release_id), ("POST", release_id + "/artifact-capability")]
    first, *parts = setup.part_digests()
    assert reg.reads() == [f"manifests {setup.published.manifest_digest}",
                           f"blobs {setup.published.config_digest}",
                           f"blobs {first}", *[f"blobs {p}" for p in parts]]
    [grant] = setup.grants.issued  # one without expiry is never renewed
    assert {r.header("Authorization") for r in reg.requests} == {"Bearer " + grant["token"]}
    assert len({r.connection for r in reg.requests}) == 1, "the parts reuse one connection"

    before = len(reg.requests)
    again = setup.run()
    assert again.returncode == 0, again.stderr
    assert again.stdout == done.stdout and again.stderr == b""
    assert len(reg.requests) == before + 2, "a hit reads only the manifest and configuration"


@pytest.mark.parametrize("name, fault, message", [
    ("one byte long", fake.longer(), "downloaded platform part failed verification"),
    ("one byte short", fake.shorter(), "downloaded platform part failed verification"),
    ("wrong digest", fake.corrupted(), "downloaded platform part failed verification"),
    ("dropped connection", fake.dropped(), "downloaded platform part failed verification"),
    ("not found", Reply.json({"errors": [{"code": "BLOB_UNKNOWN"}]}, 404),
     "platform artifact request failed (404)"),
])
def test_faulty_part_leaves_the_cache_as_it_was(molv, ca, management, registry, tmp_path, name,
                                                fault, message):
    service, reg = management(), registry()
    setup = Setup(molv, ca, service, reg, pattern(2_500_000), tmp_path)
    reg.fault(setup.part_digests()[1], fault)
    done = setup.run()
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == ["Downloading base image: 50% (1 / 2 MB)", message]
    assert setup.cache_names() == []


def test_redirect_refused_and_never_followed(molv, ca, management, registry, https_server,
                                             tmp_path):
    service, reg = management(), registry()
    elsewhere = https_server()
    setup = Setup(molv, ca, service, reg, pattern(1000), tmp_path)
    target = f"{elsewhere.url}/v2/other/blobs/{setup.part_digests()[0]}"
    reg.fault(setup.part_digests()[0], Reply.redirect(307, target))
    done = setup.run()
    assert done.returncode == 1
    assert done.stderr.decode() == f'Get "{target}": artifact redirect refused\n'
    assert elsewhere.requests == []
    assert setup.cache_names() == []


def test_grant_near_expiry_is_renewed_before_the_first_part(molv, ca, management, registry,
                                                            tmp_path):
    service, reg = management(), registry()
    setup = Setup(molv, ca, service, reg, pattern(2_500_000), tmp_path)
    setup.grants.lifetimes = [20_000, None]
    done = setup.run()
    assert done.returncode == 0, done.stderr
    first, renewed = (g["token"] for g in setup.grants.issued)
    assert "expiresAt" in setup.grants.issued[0] and "expiresAt" not in setup.grants.issued[1]
    tokens = [(r.path.rsplit("/", 2)[-2], r.header("Authorization")) for r in reg.requests]
    assert tokens == [("manifests", "Bearer " + first), ("blobs", "Bearer " + first),
                      ("blobs", "Bearer " + renewed), ("blobs", "Bearer " + renewed)]


def test_interrupt_leaves_no_entry_and_no_temporary_file(molv, ca, management, registry,
                                                         tmp_path):
    service, reg = management(), registry()
    setup = Setup(molv, ca, service, reg, pattern(2_500_000), tmp_path)
    reg.fault(setup.part_digests()[0], fake.stalled())
    process = subprocess.Popen(setup.command(), env=setup.environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while len(reg.requests) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)
        assert any(n.startswith(".base-") for n in setup.cache_names())
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 1
    assert err.decode() == "downloaded platform part failed verification\n"
    assert setup.cache_names() == []


def test_corrupt_entry_reported_and_left_alone(molv, ca, management, registry, tmp_path):
    service, reg = management(), registry()
    setup = Setup(molv, ca, service, reg, pattern(2_500_000), tmp_path)
    setup.cache.mkdir(mode=0o700)
    fd = os.open(setup.entry, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, setup.base.data[:-1])
    os.close(fd)
    done = setup.run()
    assert done.returncode == 1
    assert done.stderr.decode() == "cached base failed verification\n"
    assert setup.entry.read_bytes() == setup.base.data[:-1]
    assert [r.split()[0] for r in reg.reads()] == ["manifests", "blobs"]


def test_link_in_place_of_an_entry_refused(molv, ca, management, registry, tmp_path):
    service, reg = management(), registry()
    setup = Setup(molv, ca, service, reg, pattern(1000), tmp_path)
    setup.cache.mkdir(mode=0o700)
    good = tmp_path / "good"
    good.write_bytes(setup.base.data)
    good.chmod(0o600)
    setup.entry.symlink_to(good)
    done = setup.run()
    assert done.returncode == 1
    assert done.stderr.decode() == "private regular file required\n"
    assert setup.entry.is_symlink()


def test_publication_signed_by_an_unknown_key_refused(molv, ca, management, registry, tmp_path):
    service, reg = management(), registry()
    setup = Setup(molv, ca, service, reg, pattern(1000), tmp_path)
    other = platform.Key()
    setup.profile_path.unlink()
    profile = dict(setup.profile, platformPublicKeys={other.id: other.public_b64})
    fd = os.open(setup.profile_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(profile, f)
    done = setup.run()
    assert done.returncode == 1
    assert done.stderr.decode() == "signed platform publication verification failed\n"
    assert not setup.cache.exists() or setup.cache_names() == []


@pytest.mark.skipif(not real_registry_available(), reason="docker-registry is not installed")
def test_real_registry_serves_the_chain_and_the_parts(molv, ca, management, tmp_path):
    service = management()
    with DockerRegistry(tmp_path / "registry", ca) as reg:
        setup = Setup(molv, ca, service, reg, pattern(3_000_000), tmp_path, part_size=1_000_000,
                      mint=reg.mint)
        setup.grants.lifetimes = [20_000, 600_000]
        done = setup.run()
        assert done.returncode == 0, done.stderr + reg.log_path.read_bytes()
        assert setup.entry.read_bytes() == setup.base.data
        assert done.stderr.decode().splitlines()[-1] == "Downloading base image: 100% (3 / 3 MB)"
        assert len(setup.grants.issued) == 2
        # A token for another repository is refused by the real registry.
        status, _ = reg.get(setup.published.repository, "blobs", setup.part_digests()[0],
                            reg.mint("acme/platform-os-other-sd"))
        assert status == 401
