"""The whole path of a user to a Raspberry Pi 5 NVMe write plan through the direct entry
(`--topology nvme-direct --boot-firmware-ready` with a Pi release), checked from outside on a
sparse 12 GiB disk; see provision_user. A Raspberry Pi 4 SD card is prepared at full size by the
guided setups' tests.
"""

from __future__ import annotations

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import GIB, runtime_plan_from_login_to_verified_card

pytestmark = MARKS


def test_from_login_to_verified_card(user, bases, tmp_path):
    runtime_plan_from_login_to_verified_card(user, bases, tmp_path, "raspberry-pi-5", "nvme",
                                             12 * GIB)
