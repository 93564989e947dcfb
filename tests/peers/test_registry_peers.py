"""Checks the registry peers and the artifact capability the way the black-box tests use them."""

import gzip
import http.client
import json
import time
import zlib

import pytest

from peers.application import push_image
from peers.ca import CertificateAuthority
from peers.docker_registry import DockerRegistry, available
from peers.management import ArtifactGrants, ManagementService
from peers.registry import FakeRegistry, digest_of, longer, shorter

REPO = "acme/platform-os-nanopi-m5-nvme"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("ca"))


def get(server, ca, path, token=None):
    conn = http.client.HTTPSConnection("127.0.0.1", server.server.port,
                                       context=ca.client_context(), timeout=10)
    conn.request("GET", path, headers={"Authorization": f"Bearer {token}"} if token else {})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, body


def test_fake_registry_reads_need_a_live_token_for_the_repository(ca):
    with FakeRegistry(ca.issue()) as reg:
        digest = reg.push_blob(REPO, b"part")
        path = f"/v2/{REPO}/blobs/{digest}"
        good = reg.issue_token(REPO)
        assert get(reg, ca, path, good) == (200, b"part")
        assert get(reg, ca, path)[0] == 401
        assert get(reg, ca, path, reg.issue_token("acme/other"))[0] == 401
        assert get(reg, ca, path, reg.issue_token(REPO, int(time.time() * 1000) - 1))[0] == 401
        assert get(reg, ca, f"/v2/{REPO}/blobs/sha256:" + "0" * 64, good)[0] == 404
        reg.fault(digest, longer(), shorter())
        assert get(reg, ca, path, good) == (200, b"partx")
        assert get(reg, ca, path, good) == (200, b"par")
        assert get(reg, ca, path, good) == (200, b"part")
        assert reg.reads()[0] == f"blobs {digest}"


def test_artifact_capability_scripts_expiry_and_counts_grants(ca):
    with ManagementService(ca.issue()) as service:
        team = service.state.add_team("acme")
        credential = team.add_token()
        record = team.add_platform_release({"board": "nanopi-m5", "medium": "nvme"})
        service.artifact_grants = ArtifactGrants("https://registry.test", lambda r, e: f"t-{r}",
                                                 lifetimes=[20_000, None])

        def post(id):
            conn = http.client.HTTPSConnection("127.0.0.1", service.server.port,
                                               context=ca.client_context(), timeout=10)
            conn.request("POST", f"/v1/organizations/acme/platform-releases/{id}"
                         "/artifact-capability", body=b"{}",
                         headers={"Authorization": "Bearer " + credential.secret})
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())

        status, first = post(record.id)
        assert status == 200
        assert first["repository"] == REPO and first["token"] == "t-" + REPO
        assert first["expiresAt"] > time.time() * 1000
        status, second = post(record.id)
        assert "expiresAt" not in second
        assert post("0" * 64) == (404, {"error": "platform release not found"})
        assert len(service.artifact_grants.issued) == 2


def gzip_members(data: bytes) -> int:
    count = 0
    while data:
        member = zlib.decompressobj(31)
        member.decompress(data)
        data, count = member.unused_data, count + 1
    return count


def test_application_image_is_served_as_pushed(ca):
    with FakeRegistry(ca.issue()) as reg:
        layers = [bytes(range(256)) * 40, b"etc\n" * 3]
        image = push_image(reg, "acme/app", layers, members=3)
        token = reg.issue_token("acme/app")
        status, body = get(reg, ca, f"/v2/acme/app/manifests/{image.manifest_digest}", token)
        manifest = json.loads(body)
        assert (status, manifest["schemaVersion"], manifest["mediaType"]) == (
            200, 2, "application/vnd.oci.image.manifest.v1+json")
        _, config = get(reg, ca, f"/v2/acme/app/blobs/{manifest['config']['digest']}", token)
        assert json.loads(config) == {"os": "linux", "architecture": "arm64",
                                      "rootfs": {"type": "layers",
                                                 "diff_ids": [digest_of(l) for l in layers]}}
        for layer, descriptor, full_digest in zip(layers, manifest["layers"], image.full_digests):
            plan = json.loads(descriptor["annotations"]["io.molvex.delta.v1"])
            assert plan["full"]["digest"] == full_digest
            _, full = get(reg, ca, f"/v2/acme/app/blobs/{full_digest}", token)
            assert (len(full), gzip.decompress(full)) == (plan["full"]["size"], layer)
        # Three members where the layer is long enough for them.
        fulls = [reg.objects[("acme/app", "blobs", d)] for d in image.full_digests]
        assert [gzip_members(f) for f in fulls] == [3, 3]
        assert image.objects[image.layer_digests[0]] == layers[0]
        assert reg.reads() == [f"manifests {image.manifest_digest}",
                               f"blobs {image.config_digest}",
                               *[f"blobs {d}" for d in image.full_digests]]


def test_application_capability_grants_the_image_repository(ca):
    with ManagementService(ca.issue()) as service:
        team = service.state.add_team("acme")
        credential = team.add_token()
        team.add_fleet("plant-1")
        image = "registry.test:5000/acme/app@sha256:" + "a" * 64
        body = {"batchId": "b1", "image": image, "releaseId": "r" * 64}

        def post(value, fleet="plant-1"):
            conn = http.client.HTTPSConnection("127.0.0.1", service.server.port,
                                               context=ca.client_context(), timeout=10)
            conn.request("POST", f"/v1/organizations/acme/fleets/{fleet}"
                         "/provisioning-artifact-capability", body=json.dumps(value).encode(),
                         headers={"Authorization": "Bearer " + credential.secret})
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())

        assert post(body) == (503, {"error": "no application registry configured"})
        service.application_grants = ArtifactGrants("https://registry.test:5000",
                                                    lambda r, e: f"t-{r}", lifetime_ms=60_000)
        status, grant = post(body)
        assert status == 200
        assert (grant["token"], grant["repository"], grant["origin"]) == (
            "t-acme/app", "acme/app", "https://registry.test:5000")
        assert grant["expiresAt"] > time.time() * 1000
        refused = [
            ({**body, "image": "elsewhere.test/acme/app@sha256:" + "a" * 64}, "plant-1", 400),
            ({**body, "image": "registry.test:5000/acme/app"}, "plant-1", 400),
            ({**body, "batchId": ""}, "plant-1", 400),
            ({k: v for k, v in body.items() if k != "releaseId"}, "plant-1", 400),
            (body, "plant-2", 404),
        ]
        for value, fleet, want in refused:
            assert post(value, fleet)[0] == want, value
        assert len(service.application_grants.issued) == 1


@pytest.mark.skipif(not available(), reason="docker-registry is not installed")
def test_real_registry_checks_the_minted_tokens(tmp_path):
    with DockerRegistry(tmp_path / "reg") as reg:
        digest = reg.push_blob(REPO, b"part")
        assert reg.get(REPO, "blobs", digest, reg.mint(REPO)) == (200, b"part")
        assert reg.get(REPO, "blobs", digest)[0] == 401
        assert reg.get(REPO, "blobs", digest, reg.mint("acme/other"))[0] == 401
        expired = reg.mint(REPO, int(time.time() * 1000) - 120_000)
        assert reg.get(REPO, "blobs", digest, expired)[0] == 401
