"""Crash safety of `molv provision flash --output R`: the writer is killed (SIGKILL, or interrupted
with SIGINT as Ctrl+C does) at a random moment of a random phase (re-hash of the image, write pass,
read-back), and after each trial:

- the image and its receipt are unchanged;
- the result file is absent, incomplete or a failure record, and claims success only for a run
  that reached its read-back;
- an interrupted run ends with status 1 and leaves a failure record;
- a second run writes the card and verifies it.

MOLV_FLASH_KILL_TRIALS (default 2) and MOLV_FLASH_KILL_SEED choose the trials; the seed is printed.
"""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pytest

from test_provision_flash import INSTALLER_BYTES, WRITE_GUARD, Card, flash, image  # noqa: F401

pytestmark = pytest.mark.posix_only(reason="signals and the simulated drives are the Linux build's")

TRIALS = int(os.environ.get("MOLV_FLASH_KILL_TRIALS", "2"))
SEED = int(os.environ.get("MOLV_FLASH_KILL_SEED", str(random.SystemRandom().randrange(1 << 32))))
# The line each phase begins with; None is the start of the run.
PHASES = (None, b"Writing the exact recorded SD card", b"Reading back and verifying")


def state(path: Path) -> tuple:
    st = path.stat()
    receipt = Path(f"{path}.json")
    return st.st_ino, st.st_size, st.st_mtime_ns, receipt.read_bytes()


def test_killed_writes_leave_no_false_success(molv, image, tmp_path):
    path, receipt = image
    before = state(path)
    rng = random.Random(SEED)
    print(f"MOLV_FLASH_KILL_SEED={SEED} MOLV_FLASH_KILL_TRIALS={TRIALS}")
    for trial in range(TRIALS):
        card = Card(tmp_path / f"card{trial}")
        result = card.root / "result.json"
        phase = rng.choice(PHASES)
        how = rng.choice((signal.SIGKILL, signal.SIGINT))
        run = subprocess.Popen(
            molv.command("provision", "flash", "--image", str(path), "--media", str(card.media),
                         "--yes", "--output", str(result)),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=molv.environment(env=card.env),
            cwd=molv.cwd)
        seen = b""
        if phase is not None:
            while phase not in seen:
                line = run.stderr.readline()
                if not line:
                    break
                seen += line
        time.sleep(rng.uniform(0, 2))
        run.send_signal(how)
        out, err = run.communicate(timeout=WRITE_GUARD)
        seen += err
        print(f"trial {trial}: {how.name} in {phase}: status {run.returncode}")

        assert state(path) == before
        # An interrupt that came before the command took over its signals ends the process itself.
        assert run.returncode in (0, 1, -how), seen
        if run.returncode == 1:
            assert json.loads(result.read_text())["flashed"] is False
        if result.exists():
            try:
                claimed = json.loads(result.read_text())
            except ValueError:
                claimed = {}  # cut short by the kill: it claims nothing
            if claimed.get("flashed"):
                assert b"Reading back and verifying" in seen, seen

        again = flash(molv, card, path)
        assert again.status == 0, again
        done = json.loads(again.out)
        assert (done["readbackVerified"], done["writtenBytes"], done["imageSHA256"]) == (
            True, INSTALLER_BYTES, receipt["imageSHA256"])
        card.backing.unlink()
    assert state(path) == before
