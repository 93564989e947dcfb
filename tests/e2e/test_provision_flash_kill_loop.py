"""Crash safety of `molv provision flash --output R`, and the plain write that follows it: the
writer is killed (SIGKILL, or interrupted with SIGINT as Ctrl+C does) in each phase in turn (the
start, which is the re-hash of the image; the read-back; the write pass), at a moment a seeded
random delay places inside the phase. After each trial:

- the image and its receipt are unchanged;
- the result file is absent, incomplete or a failure record, and claims success only for a run
  that reached its read-back;
- an interrupted run ends with status 1 and leaves a failure record.

The trials share one card, and each run must reach its own phase on the card the trial before it
was killed on: the run after a kill at the start writes the whole card, the run after a kill in the
read-back is admitted and writes. Then, after the kill in the write pass left the card half
written, a plain run (no --output) writes the card, reads it back and reports it. That run carries
every check of a plain write (the report, the progress lines, the card's bytes and holes), so that
no other case writes a whole card for them.

MOLV_FLASH_KILL_TRIALS (default 3, one in each phase) raises the trials for a soak run; they take
the phases in turn, ending in the write pass, and a phase's turns alternate the signals.
MOLV_FLASH_KILL_SEED chooses the delays; it is printed.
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

from test_provision_flash import (INSTALLER_BYTES, WRITE_GUARD, Card, flash, image,  # noqa: F401
                                  written_as)

pytestmark = pytest.mark.posix_only(reason="signals and the simulated drives are the Linux build's")

TRIALS = int(os.environ.get("MOLV_FLASH_KILL_TRIALS", "3"))
SEED = int(os.environ.get("MOLV_FLASH_KILL_SEED", str(random.SystemRandom().randrange(1 << 32))))
WRITING, READING = b"Writing the exact recorded SD card", b"Reading back and verifying"
# The line each phase begins with, in the order the trials take them; None is the start of the run.
# The write pass comes last, so that the run after the trials starts on a half-written card.
PHASES = (None, READING, WRITING)
SIGNALS = (signal.SIGINT, signal.SIGKILL)
PROGRESS = ("Writing the exact recorded SD card: SD Card Reader S4\n"
            "Reading back and verifying every written image byte.\n")
# The longest delay into a phase: each phase lasts several seconds of hashing on any machine.
DELAY = 2


def state(path: Path) -> tuple:
    st = path.stat()
    receipt = Path(f"{path}.json")
    return st.st_ino, st.st_size, st.st_mtime_ns, receipt.read_bytes()


def trial_plan(trial: int) -> tuple[bytes | None, signal.Signals]:
    """The phase and the signal of a trial: the phases in turn, counted back from the last trial,
    which is always in the write pass; the signals alternate, so that a phase's next turn gets the
    other signal."""
    turn, phase = divmod(trial - TRIALS, len(PHASES))
    return PHASES[phase], SIGNALS[(phase + turn + 1) % len(SIGNALS)]


def test_killed_writes_leave_no_false_success(molv, image, tmp_path):
    path, receipt = image
    before = state(path)
    rng = random.Random(SEED)
    print(f"MOLV_FLASH_KILL_SEED={SEED} MOLV_FLASH_KILL_TRIALS={TRIALS}")
    card = Card(tmp_path / "card")
    for trial in range(TRIALS):
        result = card.root / f"result{trial}.json"
        phase, how = trial_plan(trial)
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
        reached = phase is None or phase in seen
        delay = rng.uniform(0, DELAY)
        time.sleep(delay)
        run.send_signal(how)
        out, err = run.communicate(timeout=WRITE_GUARD)
        seen += err
        print(f"trial {trial}: {how.name} {delay:.2f} s into {phase}: status {run.returncode}")

        # The kill before left nothing that keeps this run from its phase.
        assert reached, seen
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
                assert READING in seen, seen

    # The plain write, as on a fresh card: written, read back, reported on standard output.
    again = flash(molv, card, path)
    assert (again.status, again.err) == (0, PROGRESS), again
    assert json.loads(again.out) == {
        "flashed": True, "readbackVerified": True, "safeToRemove": True, "ejected": True,
        "device": "\\\\.\\PhysicalDrive4", "serial": "S4", "imageSHA256": receipt["imageSHA256"],
        "writtenBytes": INSTALLER_BYTES, "physicalBootQualified": False}
    assert written_as(card, path)
    # Zero chunks stay holes, also where the killed runs wrote: the card costs about its data.
    assert card.backing.stat().st_blocks * 512 < 64 << 20
    assert state(path) == before
