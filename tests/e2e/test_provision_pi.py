"""The whole path of a user to a Raspberry Pi 4 SD runtime write plan (`--topology sd-runtime` with
a Pi release), checked from outside on a sparse 16 GiB card; see provision_user.
"""

from __future__ import annotations

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import GIB, runtime_plan_from_login_to_verified_card

pytestmark = MARKS


def test_from_login_to_verified_card(user, bases, tmp_path):
    runtime_plan_from_login_to_verified_card(user, bases, tmp_path, "raspberry-pi-4", "sd", 16 * GIB)
