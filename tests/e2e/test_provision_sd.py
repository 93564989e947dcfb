"""The whole path of a user to a NanoPi M5 standalone SD write plan (`--topology sd-runtime`),
checked from outside on a sparse card of 12 GiB, the smallest the layout takes; see provision_user.
"""

from __future__ import annotations

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import GIB, runtime_plan_from_login_to_verified_card

pytestmark = MARKS

CARD = (
    "label: gpt\n"
    "label-id: E4B62554-1B32-4D2F-A657-75CA30050045\n"
    "first-lba: 34\n"
    "last-lba: 25165790\n"
    "\n"
    "card1 : start=       65536, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050041, name=\"molvex-root-a\"\n"
    "card2 : start=     8454144, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050042, name=\"molvex-root-b\"\n"
    "card3 : start=    16877568, size=     8288223, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050043, name=\"molvex-data\"\n"
    "card4 : start=    16842752, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050044, name=\"molvex-config\"\n")


def test_from_login_to_verified_card(user, bases, tmp_path):
    runtime_plan_from_login_to_verified_card(
        user, bases, tmp_path, "nanopi-m5", "sd", 12 * GIB,
        ranges=[(0, 0, 10_789_830_144), (10_789_830_144, 12_884_884_992, 16_896)], sfdisk=CARD)
