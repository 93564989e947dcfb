"""The application image fetcher against Debian's real distribution registry: a signed release's
OCI image (manifest, linux/arm64 configuration, layers carried as gzip full objects) is pushed
through the registry's own upload API, then fetched, verified and bundled by the test-only
preload-fetch-probe program (MOLV_PRELOAD_PROBE), which prints the bundle it made.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from peers.application import push_image, sign_release
from peers.docker_registry import DockerRegistry, available as real_registry_available

pytestmark = [
    pytest.mark.posix_only(reason="the probe is built for the Linux host"),
    pytest.mark.skipif(not real_registry_available(), reason="docker-registry is not installed"),
]


def probe() -> str:
    path = os.environ.get("MOLV_PRELOAD_PROBE")
    if not path:
        pytest.skip("MOLV_PRELOAD_PROBE is not set")
    return path


def test_release_fetched_from_the_real_registry(tmp_path: Path):
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
    with DockerRegistry(tmp_path / "registry") as reg:
        layers = [os.urandom(300_000), b"configuration files\n" * 5000]
        image = push_image(reg, "acme/app", layers)
        host = f"127.0.0.1:{reg.port}"
        release = sign_release(key, [image.reference(host)] * 2)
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
        for d, content in image.objects.items():
            path = cache / d[len("sha256:"):]
            assert path.read_bytes() == content
            assert path.stat().st_mode & 0o077 == 0
        assert not [p for p in cache.iterdir() if p.name.startswith(".preload-")]
        # This registry logs only refusals; the loopback registry of the unit tests shows that the
        # uncompressed layers are never asked for.
