"""A user's whole path to an installer image (the default nvme-provisioner topology): `molv login`
with a token, `molv provision create` against the fake management service, `molv provision prepare`
through Debian's real distribution registry, and the image checked from outside: the receipt's
digest with sha256sum, the GPT with sgdisk -v, the configuration volume with fsck.fat -n, and the
configuration document read with mtype and compared byte for byte with one built from the format's
rules. The reusable installer's base is 1 GiB, nearly all zeros: large enough that a copy in
place of the link, or a hole filled, shows in its allocated bytes. Nothing in preparing it depends
on its length; the installer layout's full length is prepared by the guided installer setup
(test_provision_guided_setups.py), which writes it to a card. The exact-target one's is small.
"""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from peers import bases as testbases
from peers import platform
from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import (MINIMUM_NVME, OPENING, PART, User, check_volume,
                            common_receipt, finished, installer_document, leftovers, private)

pytestmark = MARKS
REUSABLE_BYTES, REUSABLE_DATA = 1 << 30, 1 << 20  # the reusable installer's base


def publish_installer(user: User, base: testbases.Base, **capability):
    spi = platform.BaseFile("spi.bin", os.urandom(4096), PART)
    published = user.publish("nanopi-m5", "nvme", [base.file("installer-sd.img.xz", PART), spi],
                             testbases.installer_capability(base, **capability))
    return published, hashlib.sha256(spi.data).hexdigest()


def prepare_watching_the_build(user: User, profile_path: Path, output: Path, *args: str):
    """Runs the preparation while watching its temporary folder: the command's result and the
    identity of the image seen being built there (None if it was never seen)."""
    command = user.molv.command("provision", "prepare", "--provisioning-profile",
                                str(profile_path), "--output", str(output), "--cache",
                                str(user.tmp / "cache"), *args)
    process = subprocess.Popen(command, env=user.molv.environment(user.ca), cwd=user.molv.cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    built = None
    while process.poll() is None and built is None:
        for folder in user.work.glob(".provision-*"):
            try:
                built = os.stat(folder / "installer.img").st_ino
            except FileNotFoundError:
                pass
        time.sleep(0.05)
    out, err = process.communicate(timeout=900)
    return SimpleNamespace(status=process.returncode, out=out.decode(), err=err.decode()), built


@pytest.mark.parametrize("exact", [False, True], ids=["reusable", "exact-target"])
def test_installer_from_login_to_verified_image(user, bases, tmp_path, exact):
    base = bases.installer() if exact else bases.installer(REUSABLE_BYTES, REUSABLE_DATA)
    published, spi_sha = publish_installer(user, base)
    # A reusable installer needs a current profile: the command asks for one (schema 2) with an
    # unlimited allowance; an exact-target installer takes any, here schema 1 with 5 devices.
    count = "5" if exact else "unlimited"
    profile_path, profile = user.create(published.record.id, "--count", count)
    expected_request = {"platformReleaseId": published.record.id,
                        "count": 5 if exact else None, "lifetimeSeconds": None}
    if not exact:
        expected_request["profileVersion"] = 2
    assert user.profile_requests() == [expected_request]
    assert profile["schemaVersion"] == (1 if exact else 2)
    target = None
    args: list[str] = []
    if exact:
        target = {"device": "/dev/nvme0n1", "model": "Example NVMe 512GB", "serial": "S5GXNX0T",
                  "bytes": 512_110_190_592}
        target_path = user.work / "target.json"
        done = user.molv("provision", "target", "--device", target["device"], "--model",
                         target["model"], "--serial", target["serial"], "--bytes",
                         str(target["bytes"]), "--output", str(target_path))
        assert (done.status, done.out, done.err) == (0, "", ""), done
        assert json.loads(target_path.read_bytes()) == target and private(target_path)
        args = ["--install-target", str(target_path)]

    output = user.work / "installer.img"
    if exact:
        receipt = finished(user.prepare(profile_path, output, *args), output, OPENING)
    else:
        done, built = prepare_watching_the_build(user, profile_path, output, *args)
        receipt = finished(done, output, OPENING)
        # The image is built in the temporary folder and the output is that very file, linked
        # into place, not a copy of it; its zeros stay holes.
        assert built is not None, "the image was never seen in the temporary folder"
        st = output.stat()
        assert (st.st_ino, st.st_nlink, st.st_size) == (built, 1, REUSABLE_BYTES)
        assert st.st_blocks * 512 < REUSABLE_DATA + (32 << 20), "the zeros stay holes"

    expected = common_receipt(profile, published, "installer-sd.img.xz")
    expected.update(imageSHA256=receipt["imageSHA256"], imageBytes=base.configuration[
        "imageBytes"], preparation="fat16-v1", observer=receipt.get("observer"))
    if exact:
        expected["target"] = target
    else:
        expected.update(targetSelector={"kind": "single-nvme", "minimumBytes": MINIMUM_NVME},
                        deviceAllowance=None)
    assert receipt == expected
    observer = receipt["observer"]
    assert (observer["schemaVersion"], observer["protocol"], observer["factoryReleaseId"]) == (
        1, testbases.STATUS_PROTOCOL, base.configuration["factoryReleaseId"])

    document = installer_document(profile, base.configuration["factoryReleaseId"], receipt,
                                  target, spi_sha)
    check_volume(output, base.configuration["offsetBytes"], document, tmp_path)


def test_installer_prepare_refuses_an_existing_output_before_any_download(user, bases):
    base = bases.installer()
    published, _ = publish_installer(user, base)
    profile_path, _ = user.create(published.record.id)
    output = user.work / "installer.img"
    Path(f"{output}.json").write_bytes(b"")
    reads = len(user.service.requests)
    done = user.prepare(profile_path, output)
    assert (done.status, done.out, done.err) == (
        1, "", OPENING + "refuse replacement provisioning receipt\n"), done
    assert len(user.service.requests) == reads, "nothing is asked of the service"
    assert not output.exists() and leftovers(user.work) == []
