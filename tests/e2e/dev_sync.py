"""What the black-box tests of `molv dev sync` share: images made by the test (a base layer with
its gzip copy, configurations and manifests), sync configurations, the developer key files, and
the outside readers that check the layers molv builds.
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import io
import json
import subprocess
import tarfile
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from peers.dev_store import CONFIG_TYPE, DELTA, LAYER_TYPE, MANIFEST_TYPE, compact, digest_of

CONFIRMED = ("Local deployment confirmed. Stopping development tools leaves it on the device;"
             " restore managed mode in Molvex to resume updates.\n")


def base_layer(files: dict[str, bytes]) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in sorted(files.items()):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def image(layers: list[bytes], history: bool = True) -> dict:
    """An OCI image whose layers each carry a delta plan: {"manifest", "config", "layers"}."""
    fulls = [gzip.compress(layer, mtime=0) for layer in layers]
    config = {"architecture": "arm64", "os": "linux",
              "rootfs": {"type": "layers", "diff_ids": [digest_of(l) for l in layers]}}
    if history:
        config["history"] = [{"created_by": "base"} for _ in layers]
    config_bytes = compact(config)
    manifest = {"schemaVersion": 2, "mediaType": MANIFEST_TYPE,
                "config": {"mediaType": CONFIG_TYPE, "digest": digest_of(config_bytes),
                           "size": len(config_bytes)},
                "layers": [{"mediaType": LAYER_TYPE, "digest": digest_of(layer), "size": len(layer),
                            "annotations": {DELTA: json.dumps(
                                {"version": 1, "full": {"digest": digest_of(full),
                                                        "size": len(full)},
                                 "patches": []}, separators=(",", ":"))}}
                           for layer, full in zip(layers, fulls)]}
    return {"manifest": compact(manifest), "config": config_bytes,
            "layers": list(zip(layers, fulls))}


def key_pair() -> tuple[ed25519.Ed25519PrivateKey, dict]:
    """A developer key and its key file's members."""
    key = ed25519.Ed25519PrivateKey.generate()
    seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
    return key, {"private": base64.b64encode(seed + public).decode(),
                 "public": base64.b64encode(public).decode()}


def sync_file(path: Path, services: dict, version: int = 1) -> Path:
    path.write_text(json.dumps({"version": version, "services": services}))
    return path


def applied_manifest(assignment: dict) -> dict:
    return json.loads(base64.b64decode(assignment["release"]["payload"]))


def verify_assignment(assignment: dict, public: bytes) -> dict:
    """The assignment's manifest, once its identity and signature hold (the peer's own check)."""
    release = assignment["release"]
    payload = base64.b64decode(release["payload"])
    assert hashlib.sha256(payload).hexdigest() == release["id"]
    ed25519.Ed25519PublicKey.from_public_bytes(public).verify(
        base64.b64decode(release["signature"]), payload)
    return json.loads(payload)


def read_layer_outside(store, manifest_digest: str, workdir: Path) -> list[tuple]:
    """Checks the image's last layer as stored on the device with outside tools, and returns its
    entries as (name, type, mode, size, content) read by Python's tarfile."""
    manifest_bytes = store.object(manifest_digest)
    manifest = json.loads(manifest_bytes)
    config_bytes = store.object(manifest["config"]["digest"])
    config = json.loads(config_bytes)
    layer = manifest["layers"][-1]
    plan = json.loads(layer["annotations"][DELTA])
    assert plan["patches"] == [] and layer["mediaType"] == LAYER_TYPE
    full_path = workdir / "full.gz"
    full_path.write_bytes(store.object(plan["full"]["digest"]))
    subprocess.run(["gzip", "-t", str(full_path)], check=True)
    tar_path = workdir / "layer.tar"
    tar_path.write_bytes(gzip.decompress(full_path.read_bytes()))

    def sha256sum(path: Path) -> str:
        out = subprocess.run(["sha256sum", str(path)], check=True, capture_output=True, text=True)
        return "sha256:" + out.stdout.split()[0]

    (workdir / "config.json").write_bytes(config_bytes)
    (workdir / "manifest.json").write_bytes(manifest_bytes)
    assert sha256sum(tar_path) == layer["digest"] == config["rootfs"]["diff_ids"][-1]
    assert tar_path.stat().st_size == layer["size"]
    assert sha256sum(full_path) == plan["full"]["digest"]
    assert sha256sum(workdir / "config.json") == manifest["config"]["digest"]
    assert sha256sum(workdir / "manifest.json") == manifest_digest
    listing = subprocess.run(["tar", "--list", "--verbose", "--numeric-owner", "-f",
                              str(tar_path)], check=True, capture_output=True, text=True).stdout
    entries = []
    with tarfile.open(tar_path) as tar:
        members = tar.getmembers()
        for member, line in zip(members, listing.splitlines()):
            assert (member.uid, member.gid, member.uname, member.gname, member.mtime) == (
                0, 0, "", "", 0)
            fields = line.split()
            assert fields[1] == "0/0" and fields[3:5] == ["1970-01-01", "00:00"], line
            assert fields[-1] == member.name
            content = tar.extractfile(member).read() if member.isfile() else b""
            entries.append((member.name, member.type.decode(), member.mode, member.size, content))
        assert len(members) == len(listing.splitlines())
    return entries


BASE = image([base_layer({"usr/bin/app": b"base app\n", "etc/app.conf": b"base=1\n"})])
OTHER = image([base_layer({"bin/sh": b"#!\n"})])


def app_tree(root):
    (root / "app" / "bin").mkdir(parents=True)
    (root / "app" / "bin" / "run").write_bytes(b"#!/bin/sh\necho local\n")
    (root / "app" / "z.txt").write_bytes(b"z" * 5000)
    (root / "app.conf").write_bytes(b"local=1\n")
    return {"files": [{"local": str(root / "app"), "target": "/srv/app"},
                      {"local": str(root / "app.conf"), "target": "/etc/app.conf", "mode": 0o600}]}


def skopeo_layout(directory: Path, image_value: dict) -> Path:
    """An OCI layout of the image made by skopeo from Debian's registry on loopback, with each
    layer's full object added beside it as the delta preparation does (a copy brings only what
    the manifest names)."""
    from peers.docker_registry import DockerRegistry

    layout = directory / "layout"
    with DockerRegistry(directory / "registry") as registry:
        for layer, _ in image_value["layers"]:
            registry.push_blob("dev/app", layer)
        registry.push_blob("dev/app", image_value["config"])
        registry.push_manifest("dev/app", image_value["manifest"], tag="local")
        subprocess.run(["skopeo", "copy", "--quiet", "--src-tls-verify=false", "--preserve-digests",
                        "--dest-oci-accept-uncompressed-layers",
                        "--src-registry-token", registry.mint("dev/app"),
                        f"docker://127.0.0.1:{registry.port}/dev/app:local",
                        f"oci:{layout}:local"], check=True, capture_output=True)
    for _, full in image_value["layers"]:
        (layout / "blobs" / "sha256" / digest_of(full)[7:]).write_bytes(full)
    return layout
