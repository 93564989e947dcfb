"""The whole path of a user to a Raspberry Pi 5 NVMe write plan through the direct entry
(`--topology nvme-direct --boot-firmware-ready` with a Pi release): `molv provision create`, then
`molv provision prepare`, checked from outside on a sparse 12 GiB disk (see provision_user). This
is the command's runtime path at full size; a Raspberry Pi 4 SD card is prepared at full size by
the guided setups' tests.
"""

from __future__ import annotations

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import (GIB, OPENING, PART, PI_LINE, allocated, check_artifact_holds,
                            check_fdisk, check_volume, common_receipt, finished, progress,
                            runtime_document)
from peers import bases as testbases

pytestmark = MARKS

BOARD, MEDIUM, TOPOLOGY, DISK = "raspberry-pi-5", "nvme", "nvme-direct", 12 * GIB


def test_from_login_to_verified_card(user, bases, tmp_path):
    name = f"runtime-{MEDIUM}.img.xz"
    base = bases.pi(BOARD, MEDIUM)
    base_file = base.file(name, PART)
    published = user.publish(BOARD, MEDIUM, [base_file], testbases.pi_capability(base))
    profile_path, profile = user.create(published.record.id, "--count", "unlimited",
                                        "--topology", TOPOLOGY)
    [sent] = user.profile_requests()
    assert sent["count"] is None and sent["profileVersion"] == 3 and sent["topology"] == TOPOLOGY

    output = user.work / "card.molv"
    err = OPENING + PI_LINE + progress(len(base_file.data))
    receipt = finished(user.prepare(profile_path, output, "--disk-bytes", str(DISK), "--topology",
                                    TOPOLOGY, "--boot-firmware-ready"), output, err)
    image_bytes = base.configuration["imageBytes"]
    expected = common_receipt(profile, published, name)
    expected.update(topology=TOPOLOGY, imageSHA256=receipt["imageSHA256"],
                    imageBytes=image_bytes, deviceAllowance=None,
                    pi={"schemaVersion": 1, "format": "pi-runtime-write-plan-v1",
                        "board": BOARD, "medium": MEDIUM, "diskBytes": DISK,
                        "imageBytes": image_bytes, "applicationBytes": 0})
    assert receipt == expected

    # The artifact as the preparation made it: its plan and every byte, and the few megabytes it
    # takes.
    document = runtime_document(profile, base.configuration["factoryReleaseId"], TOPOLOGY)
    check_artifact_holds(output, document, tmp_path)
    assert allocated(output) < 64 << 20

    card = tmp_path / "card.img"
    testbases.materialise(output, testbases.plan_ranges(image_bytes, DISK), DISK, card)
    assert card.stat().st_size == DISK
    assert allocated(card) < 64 << 20
    check_volume(card, base.configuration["offsetBytes"], document, tmp_path, hybrid=True)
    check_fdisk(card)
