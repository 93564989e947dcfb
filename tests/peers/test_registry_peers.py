"""Checks the registry peers and the artifact capability the way the black-box tests use them."""

import http.client
import json
import time

import pytest

from peers.ca import CertificateAuthority
from peers.docker_registry import DockerRegistry, available
from peers.management import ArtifactGrants, ManagementService
from peers.registry import FakeRegistry, longer, shorter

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


@pytest.mark.skipif(not available(), reason="docker-registry is not installed")
def test_real_registry_checks_the_minted_tokens(tmp_path):
    with DockerRegistry(tmp_path / "reg") as reg:
        digest = reg.push_blob(REPO, b"part")
        assert reg.get(REPO, "blobs", digest, reg.mint(REPO)) == (200, b"part")
        assert reg.get(REPO, "blobs", digest)[0] == 401
        assert reg.get(REPO, "blobs", digest, reg.mint("acme/other"))[0] == 401
        expired = reg.mint(REPO, int(time.time() * 1000) - 120_000)
        assert reg.get(REPO, "blobs", digest, expired)[0] == 401
