"""`molv dev sync` over the authenticated LAN transport: the fake management service issues the
grant and the session signing key, and the pyOpenSSL device answers from its object store
(`peers.dev_store`). Deployments signed with the session key, uploads of only what the device
lacks, confirmation only of what the device runs, and the refusals of a local deployment.
"""

from __future__ import annotations

import json
import shutil
import subprocess
import time

import pytest

from dev_sync import (BASE, CONFIRMED, OTHER, app_tree, base_layer, image, read_layer_outside,
                      skopeo_layout, sync_file, verify_assignment)
from peers.docker_registry import available as docker_registry_available
from peers.dev_device import DevDevice
from peers.dev_store import DevStore, digest_of
from peers.management import LocalMode
from peers.management.localmode import raw_public

TEAM, PROJECT = "acme", "plant-1"
OTHER_RELEASE = {"generation": 9, "release": {"id": "f" * 64, "payload": "", "signature": ""}}


class LANDevice:
    def __init__(self, molv, ca, management, services=None):
        self.molv, self.ca = molv, ca
        self.service = management()
        team = self.service.state.add_team(TEAM)
        self.token = team.add_token(email="dev@example.test")
        self.record = team.add_fleet(PROJECT).add_device()
        self.device = DevDevice(self.record.id, self.service.state.grant_key.public_key())
        self.local = LocalMode(self.device.public_key, self.device.port)
        self.record.local_mode = self.local
        self.public = raw_public(self.local.developer_key)
        self.store = DevStore(molv.cwd / "device").create(
            device=self.record.id, session=self.local.session,
            developer_public=self.local.developer_public,
            services=services or {"app": BASE, "db": OTHER})
        self.device.store = self.store
        self.temp = molv.cwd / "tmp"
        self.temp.mkdir()

    def _sync_run(self, services: dict, version: int, config_path) -> tuple[list[str], dict]:
        config = config_path or sync_file(self.molv.cwd / "sync.json", services, version)
        args = ["dev", "sync", "--device", self.record.id, "--host", "127.0.0.1",
                "--sync", str(config)]
        return args, {**self.service.env(self.token, PROJECT), "TMPDIR": str(self.temp)}

    def sync(self, services: dict, version: int = 1, config_path=None):
        args, env = self._sync_run(services, version, config_path)
        return self.molv(*args, env=env, ca=self.ca)

    def start_sync(self, services: dict) -> subprocess.Popen:
        args, env = self._sync_run(services, 1, None)
        return subprocess.Popen(self.molv.command(*args), cwd=self.molv.cwd,
                                env=self.molv.environment(self.ca, env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    @property
    def operations(self) -> list[str]:
        return [json.loads(c.body.split(b"\n", 1)[0])["operation"] for c in self.device.calls]

    def status_with(self, **changes) -> None:
        state = self.store.load()
        for path, value in changes.items():
            node = state["status"]
            *parents, last = path.split(".")
            for p in parents:
                node = node[p]
            node[last] = value
        self.store.save(state)


@pytest.fixture
def lan(molv, ca, management):
    setup = LANDevice(molv, ca, management)
    with setup.device:
        yield setup


def test_two_mappings_make_two_layers_signed_with_the_session_key(lan, tmp_path):
    service = app_tree(lan.molv.cwd)
    result = lan.sync({"app": service})
    assert (result.status, result.out, result.err) == (0, CONFIRMED, ""), result
    state = lan.store.load()
    [assignment] = state["applied"]
    manifest = verify_assignment(assignment, lan.public)
    digest = next(s for s in manifest["services"] if s["name"] == "app")["image"].split("@")[1]
    assert len(state["uploads"]) == 6 and state["uploads"][-1] == digest
    assert all(c.refusal is None for c in lan.device.calls)
    assert lan.operations == ["status", "base"] + ["probe", "object"] * 6 + ["apply", "status"]
    # Each mapping is a layer of its own, the file's with its own permission.
    assert read_layer_outside(lan.store, digest, tmp_path) == [
        ("etc/app.conf", "0", 0o600, 8, b"local=1\n")]
    top = json.loads(lan.store.object(digest))
    assert len(top["layers"]) == 3
    config = json.loads(lan.store.object(top["config"]["digest"]))
    assert [h["created_by"] for h in config["history"]] == [
        "base", "molvex local sync", "molvex local sync"]
    assert list(lan.temp.iterdir()) == []

    # A changed file makes a new release of the next generation; the unchanged layer below is
    # not uploaded again.
    (lan.molv.cwd / "app.conf").write_bytes(b"local=2\n")
    result = lan.sync({"app": service})
    assert (result.status, result.out) == (0, CONFIRMED), result
    state = lan.store.load()
    assert [a["generation"] for a in state["applied"]] == [1, 2]
    assert len(state["uploads"]) == 9


def test_the_run_builds_in_a_folder_of_its_own_under_the_temporary_folder(lan):
    # The apply is held long enough to look at the folder while the run waits for it.
    lan.store.change(delay={"apply": 10})
    process = lan.start_sync({"app": app_tree(lan.molv.cwd)})
    deadline = time.monotonic() + 60
    while ("apply" not in lan.operations and process.poll() is None
           and time.monotonic() < deadline):
        time.sleep(0.05)
    [folder] = lan.temp.iterdir()
    assert folder.name.startswith("molvex-local-sync-") and any(folder.iterdir())
    out, err = process.communicate(timeout=120)
    assert (process.returncode, out.decode(), err) == (0, CONFIRMED, b"")
    assert list(lan.temp.iterdir()) == []


def test_configuration_refusals(lan):
    service = app_tree(lan.molv.cwd)
    cases = [
        ({"app": service}, 2, "versioned local sync configuration required"),
        ({}, 1, "versioned local sync configuration required"),
        ({"web": service}, 1, "sync service is outside entry deployment"),
    ]
    for services, version, error in cases:
        result = lan.sync(services, version)
        assert (result.status, result.out, result.err) == (1, "", error + "\n"), result
    # The configuration is checked before the device is called.
    assert lan.operations == ["status", "base"]


@pytest.mark.parametrize("change, error", [
    ({"report.phase": "enabling"}, "wait for acknowledged local mode"),
    ({"claims.developerPublicKey": "A" * 43 + "="},
     "developer key differs from portal-authorized session"),
], ids=["enabling", "other-key"])
def test_the_device_must_be_ready_for_this_key(lan, change, error):
    lan.status_with(**change)
    result = lan.sync({"app": app_tree(lan.molv.cwd)})
    assert (result.status, result.out, result.err) == (1, "", error + "\n"), result
    assert lan.operations == ["status"]


def test_claims_that_change_during_attach(lan):
    state = lan.store.load()
    state["base_status"] = json.loads(json.dumps(state["status"]))
    state["base_status"]["claims"]["revision"] = 4
    lan.store.save(state)
    result = lan.sync({"app": app_tree(lan.molv.cwd)})
    assert (result.status, result.err) == (1, "local session changed during attach\n"), result


def test_a_platform_manifest_is_refused(lan):
    state = lan.store.load()
    state["manifest"]["platforms"] = {"rpi4": {"services": ["app"]}}
    lan.store.save(state)
    result = lan.sync({"app": app_tree(lan.molv.cwd)})
    assert result.err == "local sync requires a board-projected manifest\n", result


def test_an_unpinned_image_fails_after_its_objects_went_up(lan):
    state = lan.store.load()
    state["manifest"]["services"][0]["image"] = "registry.example/app:latest"
    lan.store.save(state)
    result = lan.sync({"app": app_tree(lan.molv.cwd)})
    assert (result.status, result.err) == (1, "immutable base image required\n"), result
    state = lan.store.load()
    assert len(state["uploads"]) == 6 and state["applied"] == []
    # The objects built for the upload went with the run's folder.
    assert list(lan.temp.iterdir()) == []


@pytest.mark.parametrize("reply", [{"present": "yes"}, [], {}], ids=["string", "list", "empty"])
def test_an_invalid_probe_reply(lan, reply):
    lan.store.change(probe_reply=reply)
    result = lan.sync({"app": app_tree(lan.molv.cwd)})
    assert (result.status, result.err) == (1, "invalid cache probe\n"), result


@pytest.mark.parametrize("options", [{"hold": True}, {"pending": OTHER_RELEASE}],
                         ids=["still-applying", "another-release-pending"])
def test_not_confirmed_unless_the_device_runs_it(lan, options):
    lan.store.change(**options)
    result = lan.sync({"app": app_tree(lan.molv.cwd)})
    assert (result.status, result.out, result.err) == (
        1, "", "device has not confirmed the local deployment\n"), result
    assert len(lan.store.load()["applied"]) == 1


def test_a_confirmed_release_with_another_pending_is_applied_again(lan):
    service = app_tree(lan.molv.cwd)
    assert lan.sync({"app": service}).status == 0
    lan.status_with(**{"current.pending": OTHER_RELEASE})
    result = lan.sync({"app": service})
    assert (result.status, result.out) == (0, CONFIRMED), result
    first, second = lan.store.load()["applied"]
    assert first["release"]["id"] == second["release"]["id"]
    assert second["generation"] == first["generation"] + 1


def test_an_object_the_device_refuses(lan):
    lan.store.change(delay={})
    original = lan.store.handle

    def corrupt(request, payload):
        if request.get("operation") == "object":
            payload = payload[:-1]
        return original(request, payload)

    lan.store.handle = corrupt
    result = lan.sync({"app": app_tree(lan.molv.cwd)})
    assert result.err == ("local development rejected (409); check local mode and administrator"
                          " access\n"), result
    assert lan.store.load()["applied"] == []


LAYOUT_IMAGE = image([base_layer({"opt/tool": b"tool v2\n"}), base_layer({"opt/data": b"d" * 300})])


@pytest.fixture(scope="module")
def layout(tmp_path_factory):
    if not shutil.which("skopeo") or not docker_registry_available():
        pytest.skip("skopeo or docker-registry is not installed")
    return skopeo_layout(tmp_path_factory.mktemp("layout"), LAYOUT_IMAGE)


def test_a_skopeo_layout_replaces_the_image_and_files_go_on_top(lan, layout, tmp_path):
    # The device already holds the first layer's full object.
    lan.store.put(LAYOUT_IMAGE["layers"][0][1])
    index = json.loads((layout / "index.json").read_text())
    assert index["manifests"][0]["digest"] == digest_of(LAYOUT_IMAGE["manifest"])
    (lan.molv.cwd / "extra").write_bytes(b"extra\n")
    result = lan.sync({"app": {"layout": str(layout),
                               "files": [{"local": str(lan.molv.cwd / "extra"),
                                          "target": "/opt/extra"}]}})
    assert (result.status, result.out, result.err) == (0, CONFIRMED, ""), result
    state = lan.store.load()
    [assignment] = state["applied"]
    manifest = verify_assignment(assignment, lan.public)
    digest = next(s for s in manifest["services"] if s["name"] == "app")["image"].split("@")[1]
    (l1, f1), (l2, f2) = LAYOUT_IMAGE["layers"]
    layout_objects = [digest_of(LAYOUT_IMAGE["manifest"]), digest_of(LAYOUT_IMAGE["config"]),
                      digest_of(l1), digest_of(f1), digest_of(l2), digest_of(f2)]
    # Every layout object but the one the device held, then the local layer's three.
    assert state["uploads"][:5] == [d for d in layout_objects if d != digest_of(f1)]
    assert len(state["uploads"]) == 8 and state["uploads"][-1] == digest
    assert read_layer_outside(lan.store, digest, tmp_path) == [
        ("opt/extra", "0", 0o644, 6, b"extra\n")]
    top = json.loads(lan.store.object(digest))
    assert [l["digest"] for l in top["layers"][:2]] == [digest_of(l1), digest_of(l2)]


def test_a_layout_with_a_refused_object_deploys_nothing(lan, layout, tmp_path):
    spoiled = tmp_path / "spoiled"
    shutil.copytree(layout, spoiled)
    (l1, _), _ = LAYOUT_IMAGE["layers"]
    blob = spoiled / "blobs" / "sha256" / digest_of(l1)[7:]
    blob.write_bytes(l1[:-1] + b"x")
    result = lan.sync({"app": {"layout": str(spoiled)}})
    assert (result.status, result.err) == (1, "OCI object digest mismatch\n"), result
    assert lan.operations == ["status", "base"]


def test_long_and_non_ascii_names_reach_outside_readers(lan, tmp_path):
    long_target = "/opt/" + "/".join(["deep-folder-name"] * 8) + "/file.txt"
    folder = lan.molv.cwd / "named"
    folder.mkdir()
    (folder / "caf\u00e9.txt").write_bytes(b"cafe\n")
    result = lan.sync({"app": {"files": [
        {"local": str(lan.molv.cwd / "named" / "caf\u00e9.txt"), "target": long_target},
        {"local": str(folder), "target": "/srv/named"}]}})
    assert (result.status, result.out) == (0, CONFIRMED), result
    [assignment] = lan.store.load()["applied"]
    manifest = verify_assignment(assignment, lan.public)
    digest = next(s for s in manifest["services"] if s["name"] == "app")["image"].split("@")[1]
    assert read_layer_outside(lan.store, digest, tmp_path) == [
        ("srv/named", "5", 0o755, 0, b""),
        ("srv/named/.wh..wh..opq", "0", 0o600, 0, b""),
        ("srv/named/caf\u00e9.txt", "0", 0o644, 5, b"cafe\n"),
    ]
    # Uploaded per mapping in its order: the gzip copy, the configuration, the manifest.
    first = lan.store.load()["uploads"][2]
    assert read_layer_outside(lan.store, first, tmp_path) == [
        (long_target[1:], "0", 0o644, 5, b"cafe\n")]
