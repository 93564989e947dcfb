"""The whole path of a user to a NanoPi M5 direct NVMe write plan (`--topology nvme-direct
--boot-firmware-ready`), checked from outside on a sparse disk of 11 GiB, the smallest direct disk;
see provision_user. The check of the artifact against its base is shown to catch one changed byte
there, in the tables and in a hole.
"""

from __future__ import annotations

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import GIB, runtime_plan_from_login_to_verified_card

pytestmark = MARKS

DISK = (
    "label: gpt\n"
    "label-id: E4B62554-1B32-4D2F-A657-75CA30050013\n"
    "first-lba: 34\n"
    "last-lba: 23068638\n"
    "\n"
    "card1 : start=       65536, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050001, name=\"molvex-root-a\"\n"
    "card2 : start=     8454144, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050002, name=\"molvex-root-b\"\n"
    "card3 : start=    16842752, size=     6225887, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050003, name=\"molvex-data\"\n"
    "card4 : start=        2048, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050012, name=\"molvex-config\"\n")

# A byte of the primary GPT header (its disk GUID), which the plan check holds too, and one in the
# middle of the data partition, a hole of the artifact.
CHANGED = (
    (568, "plan: direct write artifact GPT differs from its exact capacity plan\n"
          "content: byte 568 differs\n"),
    (10 * GIB, f"content: byte {10 * GIB} differs\n"),
)


def test_from_login_to_verified_card(user, bases, tmp_path):
    runtime_plan_from_login_to_verified_card(user, bases, tmp_path, "nanopi-m5", "nvme", 11 * GIB,
                                             sfdisk=DISK, changed_bytes=CHANGED)
