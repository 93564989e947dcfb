"""`molv provision flash` and a card volume that appears while the card is held: its extents are
refused to the writer, and the identity check after the flush finds it where the image never
reaches.
"""

from __future__ import annotations

import struct

import pytest

from test_provision_flash import CARD_DISK, GIB, Card, code, fails, flash, image  # noqa: F401
from test_provision_media import EXTENTS, b64, volume

pytestmark = pytest.mark.posix_only(reason="the simulated drive table is the Linux build's")


def test_a_volume_that_appears_during_the_write_stops_it(molv, image, tmp_path):
    card = Card(tmp_path / "card")
    late = volume("\\\\?\\Volume{5c9d3f10-0000-0000-0000-400000000001}\\", [CARD_DISK], [])
    late["appearsAfterBytes"] = 1 << 20
    card.table["volumes"].append(late)
    card.save()
    done = flash(molv, card, image[0])
    # Its extents are refused to the writer as a mounted volume's are.
    fails(done, "SD write incomplete or source changed; do not boot this card")




def test_a_volume_that_appears_beyond_the_image_is_found_after_the_flush(molv, image, tmp_path):
    card = Card(tmp_path / "card")
    late = volume("\\\\?\\Volume{5c9d3f10-0000-0000-0000-400000000002}\\", [CARD_DISK], [])
    # One extent near the card's end, which the image never reaches.
    late["replies"][code(EXTENTS)] = b64(struct.pack("<IIIIqq", 1, 0, CARD_DISK, 0, 15 * GIB,
                                                     GIB // 2))
    late["appearsAfterBytes"] = 1 << 20
    card.table["volumes"].append(late)
    card.save()
    fails(flash(molv, card, image[0]), "new card volume appeared during exclusive write")
