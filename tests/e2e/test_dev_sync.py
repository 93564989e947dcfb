"""`molv dev sync` over the pinned SSH transport (Debian's sshd running the fake agent) against a
device that keeps an object store (`peers.dev_store`): what is uploaded, what is signed and
applied, the layers molv builds read back with outside tools, and every refusal.
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from dev_sync import (BASE, CONFIRMED, OTHER, app_tree, base_layer, image, key_pair,
                      read_layer_outside, skopeo_layout, sync_file, verify_assignment)
from peers.docker_registry import available as docker_registry_available
from dev_user import DEVICE, SESSION, private_file
from peers.dev_store import DevStore, digest_of
from peers.sshd import SSHServer

pytestmark = [
    pytest.mark.posix_only(reason="runs Debian's sshd and OpenSSH client"),
    pytest.mark.skipif(not os.path.exists("/usr/sbin/sshd") or not shutil.which("ssh"),
                       reason="openssh-server or the ssh client is not installed"),
]



@pytest.fixture(scope="module")
def sshd(tmp_path_factory):
    with SSHServer(tmp_path_factory.mktemp("sshd-sync")) as server:
        yield server


class SSHDevice:
    """The SSH device with a fresh store, its developer key file and a target file."""

    def __init__(self, molv, server, **store_options):
        self.molv, self.server = molv, server
        self.key, key_file = key_pair()
        self.public = base64.b64decode(key_file["public"])
        self.key_path = molv.cwd / "developer.json"
        private_file(self.key_path, key_file)
        self.store = DevStore(molv.cwd / "device").create(
            device=DEVICE, session=SESSION, developer_public=key_file["public"],
            services={"app": BASE, "db": OTHER}, **store_options)
        server.log_path.write_text("")
        server.serve(self.store)
        self.target = private_file(molv.cwd / "target.json",
                                   server.target(developerKey=str(self.key_path)))
        self.temp = molv.cwd / "tmp"
        self.temp.mkdir()

    def sync(self, services: dict, version: int = 1, name: str = "sync.json", **kwargs):
        config = sync_file(self.molv.cwd / name, services, version)
        return self.molv("dev", "sync", "--target", str(self.target), "--sync", str(config),
                         env={"TMPDIR": str(self.temp)}, **kwargs)

    @property
    def operations(self) -> list[str]:
        return [json.loads(c["request"])["operation"] for c in self.server.calls]


@pytest.fixture
def device(molv, sshd):
    return SSHDevice(molv, sshd)


def test_files_become_layers_that_are_uploaded_signed_and_applied(molv, device, tmp_path):
    service = {"files": app_tree(molv.cwd)["files"][:1]}
    result = device.sync({"app": service})
    assert (result.status, result.out, result.err) == (0, CONFIRMED, ""), result
    state = device.store.load()
    [assignment] = state["applied"]
    manifest = verify_assignment(assignment, device.public)
    assert assignment["generation"] == 1
    app = next(s for s in manifest["services"] if s["name"] == "app")
    db = next(s for s in manifest["services"] if s["name"] == "db")
    assert db["image"] == f"registry.example/db@{digest_of(OTHER['manifest'])}"
    repository, _, digest = app["image"].partition("@")
    assert repository == "registry.example/app"
    # One layer: its gzip copy, a configuration and a manifest; the base image's objects stay
    # where they are.
    assert len(state["uploads"]) == 3 and state["uploads"][-1] == digest
    assert state["status"]["current"]["confirmed"] == assignment
    assert device.operations == ["status", "base"] + ["probe", "object"] * 3 + ["apply", "status"]
    assert read_layer_outside(device.store, digest, tmp_path) == [
        ("srv/app", "5", 0o755, 0, b""),
        ("srv/app/.wh..wh..opq", "0", 0o600, 0, b""),
        ("srv/app/bin", "5", 0o755, 0, b""),
        ("srv/app/bin/run", "0", 0o644, 21, b"#!/bin/sh\necho local\n"),
        ("srv/app/z.txt", "0", 0o644, 5000, b"z" * 5000),
    ]
    assert list(device.temp.iterdir()) == []

    # Unchanged files: the same release, nothing uploaded, nothing applied, still confirmed.
    device.server.log_path.write_text("")
    result = device.sync({"app": service})
    assert (result.status, result.out) == (0, CONFIRMED), result
    assert len(device.store.load()["uploads"]) == 3
    assert device.operations == ["status", "base"] + ["probe"] * 3


def test_a_missing_key_file(molv, device):
    device.key_path.unlink()
    result = device.sync({"app": app_tree(molv.cwd)})
    assert (result.status, result.out, result.err) == (
        1, "", "developer key differs from portal-authorized session\n"), result
    assert device.operations == ["status"]


def test_a_layout_whose_index_is_a_pipe_is_refused_at_once(molv, device):
    layout = molv.cwd / "layout"
    layout.mkdir()
    os.mkfifo(layout / "index.json")
    result = device.sync({"db": {"layout": str(layout)}}, timeout=60)
    assert (result.status, result.out, result.err) == (1, "", "bounded OCI index required\n")
    assert device.operations == ["status", "base"]
    assert list(device.temp.iterdir()) == []


def test_an_interrupt_removes_the_runs_folder(molv, device):
    service = app_tree(molv.cwd)
    device.store.change(delay={"object": 30})
    config = sync_file(molv.cwd / "sync.json", {"app": service})
    process = subprocess.Popen(
        molv.command("dev", "sync", "--target", str(device.target), "--sync", str(config)),
        cwd=molv.cwd, env=molv.environment(env={"TMPDIR": str(device.temp)}),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while "object" not in device.operations and time.monotonic() < deadline:
        time.sleep(0.05)
    [folder] = device.temp.iterdir()
    assert folder.name.startswith("molvex-local-sync-") and any(folder.iterdir())
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=20)
    assert (process.returncode, out, err) == (1, b"", b"context canceled\n")
    assert list(device.temp.iterdir()) == []


def test_a_skopeo_layout_over_ssh(molv, device, tmp_path):
    if not shutil.which("skopeo") or not docker_registry_available():
        pytest.skip("skopeo or docker-registry is not installed")
    made = image([base_layer({"opt/tool": b"tool over ssh\n"})])
    layout = skopeo_layout(tmp_path, made)
    [(layer, full)] = made["layers"]
    device.store.put(full)
    result = device.sync({"db": {"layout": str(layout)}})
    assert (result.status, result.out, result.err) == (0, CONFIRMED, ""), result
    state = device.store.load()
    assert state["uploads"] == [digest_of(made["manifest"]), digest_of(made["config"]),
                                digest_of(layer)]
    [assignment] = state["applied"]
    db = next(s for s in verify_assignment(assignment, device.public)["services"]
              if s["name"] == "db")
    assert db["image"] == "registry.example/db@" + digest_of(made["manifest"])
