"""`molv provision flash` failing during and after its write: the simulated card's test triggers
(a media change count that moves, a flush that fails, a byte that reads back changed, an eject that
fails) each end the write with the text that says what became of the card. Each text is one stage
of the write, which the writer's own tests also reach through a fake card
(burn_test.cpp WriteImage.RefusalsAndFailuresCloseTheTarget); these cases show the simulated card's
fault reaching it through the whole command, one full-size write each.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from test_provision_flash import (EJECT, ERROR_NOT_READY, GIB, Card, code, fails,  # noqa: F401
                                  flash, image)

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
