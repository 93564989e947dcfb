"""`molv provision flash` failing during and after its write: the simulated card's test triggers
(a media change count that moves, a flush that fails, a byte that reads back changed, an eject that
fails, a volume that appears) each end the write with the text that says what became of the card.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from test_provision_flash import (CARD_DISK, EJECT, ERROR_NOT_READY, GIB, Card, code,  # noqa: F401
                                  fails, flash, image)
from test_provision_media import volume

pytestmark = pytest.mark.posix_only(reason="the simulated drive table is the Linux build's")


@pytest.mark.parametrize("triggers, text", [
    ({"changeAfterBytes": 1 << 20}, "card identity changed; refusing further disk access"),
    ({"flushError": ERROR_NOT_READY},
     "SD flush failed; do not boot this card: The device is not ready."),
    ({"flipByte": 5 * GIB + 4100}, "complete SD readback differs; do not boot this card"),
    ({"errors": {code(EJECT): ERROR_NOT_READY}},
     "image verified, but safe removal failed: The device is not ready."),
])
def test_failures_during_and_after_the_write(molv, image, tmp_path, triggers, text):
    card = Card(tmp_path / "card")
    errors = triggers.pop("errors", {})
    card.drive["errors"].update(errors)
    card.drive.update(triggers)
    card.save()
    result = card.root / "result.json"
    done = flash(molv, card, image[0], "--output", str(result))
    fails(done, text)
    assert json.loads(result.read_text()) == {"flashed": False, "error": text}
    assert not Path(f"{result}.cancel").exists()


def test_a_volume_that_appears_during_the_write_stops_it(molv, image, tmp_path):
    card = Card(tmp_path / "card")
    late = volume("\\\\?\\Volume{5c9d3f10-0000-0000-0000-400000000001}\\", [CARD_DISK], [])
    late["appearsAfterBytes"] = 1 << 20
    card.table["volumes"].append(late)
    card.save()
    done = flash(molv, card, image[0])
    # Its extents are refused to the writer as a mounted volume's are.
    fails(done, "SD write incomplete or source changed; do not boot this card")


