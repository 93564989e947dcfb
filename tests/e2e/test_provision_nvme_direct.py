"""The whole path of a user to a NanoPi M5 direct NVMe write plan (`--topology nvme-direct
--boot-firmware-ready`), checked from outside on a sparse disk of 11 GiB, the smallest direct disk;
see provision_user. The check of the artifact against its base is shown to catch one changed byte
there, in the tables and in a hole.
"""

from __future__ import annotations

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import DIRECT_DISK_SFDISK, GIB, runtime_plan_from_login_to_verified_card

pytestmark = MARKS

# A byte of the primary GPT header (its disk GUID), which the plan check holds too, and one in the
# middle of the data partition, a hole of the artifact.
CHANGED = (
    (568, "plan: direct write artifact GPT differs from its exact capacity plan\n"
          "content: byte 568 differs\n"),
    (10 * GIB, f"content: byte {10 * GIB} differs\n"),
)


def test_from_login_to_verified_card(user, bases, tmp_path):
    runtime_plan_from_login_to_verified_card(user, bases, tmp_path, "nanopi-m5", "nvme", 11 * GIB,
                                             sfdisk=DIRECT_DISK_SFDISK, changed_bytes=CHANGED)
