"""The application image fetcher against Debian's real distribution registry: a signed release's
OCI image (manifest, linux/arm64 configuration, layers carried as gzip full objects) is pushed
through the registry's own upload API, then fetched, verified and bundled by the test-only
preload-fetch-probe program (MOLV_PRELOAD_PROBE) until the provision command exists.
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from peers.docker_registry import DockerRegistry, available as real_registry_available

pytestmark = [
    pytest.mark.posix_only(reason="the probe is built for the Linux host"),
    pytest.mark.skipif(not real_registry_available(), reason="docker-registry is not installed"),
]


def digest(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


def probe() -> str:
    path = os.environ.get("MOLV_PRELOAD_PROBE")
    if not path:
        pytest.skip("MOLV_PRELOAD_PROBE is not set")
    return path


def push_image(reg: DockerRegistry, repository: str, layers: list[bytes]) -> tuple[str, dict]:
    """Pushes the image; returns its manifest digest and what each digest holds."""
    stored = {}
    config = json.dumps({"os": "linux", "architecture": "arm64",
                         "rootfs": {"type": "layers",
                                    "diff_ids": [digest(l) for l in layers]}}).encode()
    stored[reg.push_blob(repository, config)] = config
    descriptors = []
    for layer in layers:
        # Two members: a multi-member gzip file is one stream.
        half = len(layer) // 2
        full = gzip.compress(layer[:half]) + gzip.compress(layer[half:])
        # The registry checks that every blob the manifest names exists; the fetcher must still
        # never ask for the uncompressed layer.
        stored[reg.push_blob(repository, layer)] = layer
        reg.push_blob(repository, full)
        plan = {"version": 1, "full": {"digest": digest(full), "size": len(full)}, "patches": []}
        descriptors.append({"mediaType": "application/vnd.oci.image.layer.v1.tar",
                            "digest": digest(layer), "size": len(layer),
                            "annotations": {"io.molvex.delta.v1": json.dumps(plan)}})
    manifest = json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": digest(config), "size": len(config)},
        "layers": descriptors}).encode()
    stored[reg.push_manifest(repository, manifest)] = manifest
    return digest(manifest), stored


def sign_release(key: Ed25519PrivateKey, images: list[str]) -> dict:
    services = [{"startup": "automatic", "name": f"svc{i}", "image": image, "health": "running"}
                for i, image in enumerate(images)]
    payload = json.dumps({"schemaVersion": 6, "architecture": "arm64",
                          "services": services}).encode()
    return {"id": hashlib.sha256(payload).hexdigest(),
            "payload": base64.b64encode(payload).decode(),
            "signature": base64.b64encode(key.sign(payload)).decode()}


def test_release_fetched_from_the_real_registry(tmp_path: Path):
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
    with DockerRegistry(tmp_path / "registry") as reg:
        layers = [os.urandom(300_000), b"configuration files\n" * 5000]
        manifest_digest, stored = push_image(reg, "acme/app", layers)
        host = f"127.0.0.1:{reg.port}"
        release = sign_release(key, [f"{host}/acme/app@{manifest_digest}"] * 2)
        release_path = tmp_path / "release.json"
        release_path.write_text(json.dumps(release))
        cache = tmp_path / "cache" / "applications"
        bundle = tmp_path / "application.bundle"
        run = subprocess.run(
            [probe(), f"http://{host}", str(cache), str(release_path),
             base64.b64encode(public).decode(), "nanopi-m5", reg.mint("acme/app"), str(bundle)],
            capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stderr == ("Preparing application image svc0\u2026\n"
                              "Preparing application image svc1\u2026\n")
        descriptor = json.loads(run.stdout)
        data = bundle.read_bytes()
        assert descriptor["sha256"] == hashlib.sha256(data).hexdigest()
        assert descriptor["bytes"] == len(data) and len(data) % 512 == 0
        assert descriptor["releaseId"] == release["id"]
        # Every object of the closure is in the cache, private and exactly what was pushed.
        for d, content in stored.items():
            path = cache / d[len("sha256:"):]
            assert path.read_bytes() == content
            assert path.stat().st_mode & 0o077 == 0
        assert not [p for p in cache.iterdir() if p.name.startswith(".preload-")]
        # This registry logs only refusals; the loopback registry of the unit tests shows that the
        # uncompressed layers are never asked for.
