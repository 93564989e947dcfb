"""The whole path of a user to a NanoPi M5 standalone SD write plan (`--topology sd-runtime`),
checked from outside on a sparse 16 GiB card; see provision_user.
"""

from __future__ import annotations

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import GIB, runtime_plan_from_login_to_verified_card

pytestmark = MARKS


def test_from_login_to_verified_card(user, bases, tmp_path):
    runtime_plan_from_login_to_verified_card(user, bases, tmp_path, "nanopi-m5", "sd", 16 * GIB)
