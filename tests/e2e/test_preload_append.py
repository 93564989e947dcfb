"""The application preload end to end: a profile issued by the fake management service preloads a
signed application release; its platform release is proved, the installer base cached, the
application's images fetched with the service's application grant, verified and bundled, the
installer image built and the bundle appended behind it with the read-back checked. Against our
fake registry and Debian's real distribution registry.

These steps run through the test-only preload-append-probe program (MOLV_PRELOAD_APPEND_PROBE),
which shows the bundle and the image before the configuration is written, and also writes the
small installer base published here.
What it produced is checked from outside: sizes, sha256sum of the whole image, the bundle's bytes
at the descriptor's offset, and the bundle read with its own format here.
"""

from __future__ import annotations

import hashlib
import json
import os
import shlex
import struct
import subprocess
from pathlib import Path

import pytest

from peers import platform
from peers.application import Image, push_image, sign_release
from peers.docker_registry import DockerRegistry, available as real_registry_available
from peers.management import ArtifactGrants
from peers.registry import FakeRegistry

pytestmark = pytest.mark.posix_only(reason="the probe is built for the Linux host")

BOARD, MEDIUM, VERSION, APP_VERSION = "nanopi-m5", "nvme", "2.4.0", "1.4.0"
FLEET = "plant-1"
PRELOAD_FORMAT = "sd-application-tail-v1"
GRANT_PATH = f"/v1/organizations/acme/fleets/{FLEET}/provisioning-artifact-capability"


def probe(*args: str) -> list[str]:
    path = os.environ.get("MOLV_PRELOAD_APPEND_PROBE")
    if not path:
        pytest.fail("MOLV_PRELOAD_APPEND_PROBE is not set", pytrace=False)
    return [*shlex.split(os.environ.get("MOLV_EMULATOR", "")), path, *args]


@pytest.fixture(scope="module")
def installer_base(tmp_path_factory) -> tuple[bytes, dict]:
    """The xz installer base and its configuration descriptor, made once for the module."""
    path = tmp_path_factory.mktemp("base") / "installer-sd.img.xz"
    done = subprocess.run(probe("base", str(path)), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return path.read_bytes(), json.loads(done.stdout)


def layers(seed: str) -> list[bytes]:
    noise = b"".join(hashlib.sha256(f"{seed}{i}".encode()).digest() for i in range(12_000))
    return [noise, f"configuration of {seed}\n".encode() * 4000]


class Preload:
    """A team, a published platform release offering the preload, the application images, and the
    provisioning profile that preloads the release running them."""

    def __init__(self, molv, ca, service, registry, tmp: Path, base: tuple[bytes, dict],
                 mint, repositories: list[str], **grant_options):
        self.molv, self.ca, self.service, self.registry, self.tmp = molv, ca, service, registry, tmp
        self.base, self.configuration = base
        self.team = service.state.add_team("acme")
        self.credential = self.team.add_token()
        self.team.add_fleet(FLEET)
        platform_key, release_key = platform.Key(), platform.Key()
        self.published = platform.publish(
            self.team, registry, platform_key, BOARD, MEDIUM, VERSION,
            [platform.BaseFile("installer-sd.img.xz", self.base, 1 << 20)],
            {"schemaVersion": 1, "configuration": self.configuration,
             "applicationPreload": PRELOAD_FORMAT})
        service.artifact_grants = ArtifactGrants(registry.url, mint)
        self.grants = ArtifactGrants(registry.url, mint, **grant_options)
        service.application_grants = self.grants
        self.images = [push_image(registry, r, layers(r)) for r in repositories]
        host = registry.url.split("://", 1)[1]
        # The first image serves two services: one grant and one set of objects for both.
        self.references = [self.images[0].reference(host)] + [i.reference(host)
                                                              for i in self.images]
        self.release = sign_release(release_key, self.references)
        self.profile = platform.profile(
            service, self.team, FLEET, self.published, platform_keys=[platform_key],
            release_key=release_key, artifacts_origin=registry.url, schema=4,
            topology="nvme-provisioner",
            application={"mode": "preload", "version": APP_VERSION, "release": self.release})
        self.profile_path = tmp / "profile.json"
        fd = os.open(self.profile_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(self.profile, f)
        self.cache = tmp / "cache"
        self.work = tmp / "preparation"
        self.work.mkdir(mode=0o700)

    def run(self) -> subprocess.CompletedProcess:
        return subprocess.run(
            probe(str(self.profile_path), str(self.cache), str(self.work)), capture_output=True,
            text=True, env=self.molv.environment(self.ca, self.service.env(self.credential)),
            timeout=300, cwd=self.molv.cwd)

    def grant_requests(self) -> list[dict]:
        return [r.json() for r in self.service.requests if r.path == GRANT_PATH]

    def check(self, done: subprocess.CompletedProcess) -> None:
        """Everything the run produced, checked from outside."""
        assert done.returncode == 0, done.stderr
        progress = [
            f"Downloading and verifying application {APP_VERSION} for offline first boot\u2026",
            *[f"Preparing application image svc{i}\u2026" for i in range(len(self.references))]]
        assert done.stderr.splitlines()[-len(progress):] == progress
        result = json.loads(done.stdout)
        descriptor = result["application"]
        image = Path(result["image"])
        bundle = Path(result["bundle"]).read_bytes()
        offset, size = descriptor["offsetBytes"], descriptor["bytes"]

        assert {k: descriptor[k] for k in ("schemaVersion", "format", "offsetBytes",
                                           "releaseId")} == {
            "schemaVersion": 1, "format": PRELOAD_FORMAT,
            "offsetBytes": self.configuration["imageBytes"], "releaseId": self.release["id"]}
        assert size == len(bundle) and size % 512 == 0
        assert descriptor["sha256"] == hashlib.sha256(bundle).hexdigest()
        assert image.stat().st_size == offset + size
        assert image.stat().st_mode & 0o777 == 0o600
        whole = subprocess.run(["sha256sum", str(image)], capture_output=True, text=True,
                               check=True).stdout.split()[0]
        assert whole == result["imageSHA256"]
        with open(image, "rb") as f:
            f.seek(offset)
            assert f.read(size + 1) == bundle
        assert sorted(os.listdir(self.work)) == ["application.bundle", "installer.img"]
        self.check_bundle(bundle)

        # One grant for the image two services share, one for the other; each named the profile's
        # batch, the image and the release.
        batch = self.profile["batchId"]
        assert self.grant_requests() == [
            {"batchId": batch, "image": ref, "releaseId": self.release["id"]}
            for ref in dict.fromkeys(self.references)]
        applications = self.cache / "applications"
        assert applications.stat().st_mode & 0o777 == 0o700
        assert not [p for p in applications.iterdir() if p.name.startswith(".preload-")]

    def check_bundle(self, bundle: bytes) -> None:
        """The bundle read with its own format: head, compact index, objects in index order, zero
        padding to 512; the objects exactly the closure that was pushed."""
        assert bundle[:8] == b"MOLVAPP1"
        (length,) = struct.unpack("<Q", bundle[8:16])
        text = bundle[16:16 + length]
        index = json.loads(text)
        assert json.dumps(index, separators=(",", ":")).encode() == text
        assert index["board"] == BOARD and index["schemaVersion"] == 1
        assert index["release"] == self.release
        closure = {d: data for i in self.images for d, data in i.objects.items()}
        assert index["objects"] == [{"digest": d, "size": len(closure[d])} for d in sorted(closure)]
        at = 16 + length
        for d in sorted(closure):
            assert bundle[at:at + len(closure[d])] == closure[d]
            at += len(closure[d])
        assert len(bundle) - at < 512 and bundle[at:] == bytes(len(bundle) - at)


def application_reads(reg: FakeRegistry, images: list[Image]) -> list[str]:
    prefixes = tuple(f"/v2/{i.repository}/" for i in images)
    return [read for read, request in zip(reg.reads(), reg.requests)
            if request.path.startswith(prefixes)]


def test_preload_appended_from_the_fake_registry(molv, ca, management, installer_base, tmp_path):
    service = management()
    with FakeRegistry() as reg:
        run = Preload(molv, ca, service, reg, tmp_path, installer_base, reg.issue_token,
                      ["acme/app", "acme/sidecar"])
        done = run.run()
        run.check(done)
        # The plain-HTTP loopback origin was admitted; each object was read once, the layers
        # only as their gzip full objects: the uncompressed layer digests were never asked for.
        assert application_reads(reg, run.images) == [
            read for i in run.images for read in (
                f"manifests {i.manifest_digest}", f"blobs {i.config_digest}",
                *[f"blobs {d}" for d in i.full_digests])]
        layer_digests = {d for i in run.images for d in i.layer_digests}
        assert not [r for r in reg.requests if any(d in r.target for d in layer_digests)]
        assert reg.server.errors == []


def test_grant_for_another_repository_stops_before_any_download(molv, ca, management,
                                                                installer_base, tmp_path):
    service = management()
    with FakeRegistry() as reg:
        run = Preload(molv, ca, service, reg, tmp_path, installer_base, reg.issue_token,
                      ["acme/app"], repository="acme/other")
        done = run.run()
        assert (done.returncode, done.stderr.splitlines()[-1]) == (
            1, "application artifact grant scope differs")
        assert len(run.grant_requests()) == 1
        assert application_reads(reg, run.images) == []
        assert os.listdir(run.work) == []


@pytest.mark.skipif(not real_registry_available(), reason="docker-registry is not installed")
def test_preload_appended_from_the_real_registry(molv, ca, management, installer_base, tmp_path):
    service = management()
    with DockerRegistry(tmp_path / "registry", ca) as reg:
        run = Preload(molv, ca, service, reg, tmp_path, installer_base, reg.mint,
                      ["acme/app", "acme/sidecar"], lifetime_ms=600_000)
        done = run.run()
        run.check(done)
        # The grants the service issued are what the real registry checked: another
        # repository's token is refused.
        status, _ = reg.get("acme/app", "manifests", run.images[0].manifest_digest,
                            reg.mint("acme/sidecar"))
        assert status == 401
