"""Application images and signed application releases, published the way the release pipeline
publishes them, from keys the test makes.

An image is an OCI image manifest (schema 2, the OCI manifest media type), a linux/arm64
configuration whose `rootfs.diff_ids` are the layer digests, and for each layer its gzip "full"
object (several gzip members: a multi-member file is one gzip stream) named by the layer's
"io.molvex.delta.v1" annotation. The uncompressed layers are pushed too, because a real registry
refuses a manifest that names a missing blob; the device never needs them from the registry, so a
test asserts from the registry's log that they are never read.

`registry` is anything with `push_blob(repo, bytes)` and `push_manifest(repo, bytes)` (the fake
registry here, or the real one in peers.docker_registry).
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import json
from dataclasses import dataclass, field

from peers.registry import OCI_MANIFEST, digest_of

CONFIG_TYPE = "application/vnd.oci.image.config.v1+json"
LAYER_TYPE = "application/vnd.oci.image.layer.v1.tar"
DELTA_PLAN = "io.molvex.delta.v1"


@dataclass
class Image:
    repository: str
    manifest_digest: str
    config_digest: str
    layer_digests: list[str]
    full_digests: list[str]
    # Every object a device needs offline (manifest, configuration, layers) by digest.
    objects: dict[str, bytes] = field(default_factory=dict)

    def reference(self, host: str) -> str:
        """The image as a signed manifest names it: registry host (with port) / repo @ digest."""
        return f"{host}/{self.repository}@{self.manifest_digest}"


def full_object(layer: bytes, members: int = 2) -> bytes:
    """The layer as `members` gzip members back to back (fewer when it is shorter)."""
    step = max(1, -(-len(layer) // members))
    return b"".join(gzip.compress(layer[at:at + step]) for at in range(0, len(layer), step))


def push_image(registry, repository: str, layers: list[bytes], members: int = 2) -> Image:
    config = json.dumps({"os": "linux", "architecture": "arm64",
                         "rootfs": {"type": "layers",
                                    "diff_ids": [digest_of(l) for l in layers]}}).encode()
    image = Image(repository, "", registry.push_blob(repository, config), [], [])
    image.objects[image.config_digest] = config
    descriptors = []
    for layer in layers:
        full = full_object(layer, members)
        layer_digest = registry.push_blob(repository, layer)
        full_digest = registry.push_blob(repository, full)
        image.objects[layer_digest] = layer
        image.layer_digests.append(layer_digest)
        image.full_digests.append(full_digest)
        plan = {"version": 1, "full": {"digest": full_digest, "size": len(full)}, "patches": []}
        descriptors.append({"mediaType": LAYER_TYPE, "digest": layer_digest, "size": len(layer),
                            "annotations": {DELTA_PLAN: json.dumps(plan)}})
    manifest = json.dumps({
        "schemaVersion": 2, "mediaType": OCI_MANIFEST,
        "config": {"mediaType": CONFIG_TYPE, "digest": image.config_digest, "size": len(config)},
        "layers": descriptors}).encode()
    image.manifest_digest = registry.push_manifest(repository, manifest)
    image.objects[image.manifest_digest] = manifest
    return image


def sign_release(key, images: list[str], schema_version: int = 6) -> dict:
    """A signed application release running one service per image reference; `key` is anything
    with `sign(bytes)` (an Ed25519 private key, or peers.platform.Key)."""
    services = [{"startup": "automatic", "name": f"svc{i}", "image": image, "health": "running"}
                for i, image in enumerate(images)]
    payload = json.dumps({"schemaVersion": schema_version, "architecture": "arm64",
                          "services": services}).encode()
    return {"id": hashlib.sha256(payload).hexdigest(),
            "payload": base64.b64encode(payload).decode(),
            "signature": base64.b64encode(key.sign(payload)).decode()}
