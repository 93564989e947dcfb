"""The guided `molv provision` run in a pseudo-terminal: a prepared image written onto a
simulated card, read back and checked from outside, its refusals, and resume after the run was
killed at chosen moments (random ones too in a soak run).

A piped standard input is not a terminal, so every interactive run here goes through a pty.
"""

from __future__ import annotations

import codecs
import contextlib
import json
import os
import pty
import random
import re
import select
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from test_provision_elevated import NOTICE
from test_provision_flash import (WRITE_GUARD, Card, image, posix_only,  # noqa: F401
                                  small_installer, written_as)

pytestmark = posix_only

SETUP = re.compile(r"Setup ([0-9a-f]{16})\. Resume with: molv provision --resume \1\r?\n")
BOOT_EACH = ("Boot each NanoPi from this card with its NVMe installed. Wait for automatic "
             "shutdown, remove the card, then move it to the next device. Each device generates "
             "its own identity.")


class Terminal:
    """molv running on a pty: what it printed so far, answers typed on request."""

    def __init__(self, molv, args, env, cwd: Path):
        self.main, secondary = pty.openpty()
        # Standard error goes to a file: preparation's progress could fill a pipe.
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(molv.command(*args), stdin=secondary, stdout=secondary,
                                     stderr=self.errors, env=molv.environment(None, env),
                                     cwd=cwd, start_new_session=True)
        os.close(secondary)
        self.text = ""
        self.seen = 0  # how much of text expect() has consumed
        # A character can arrive split across two reads.
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")

    def _take(self) -> bool:
        """Adds what the terminal has to text; false once every writer has closed it."""
        try:
            data = os.read(self.main, 65536)
        except OSError:  # EIO: the other side is closed
            data = b""
        self.text += self._decoder.decode(data, final=not data)
        return bool(data)

    def read(self, until: str | None = None, timeout: float = 300) -> str:
        end = time.monotonic() + timeout
        while until is None or until not in self.text:
            ready, _, _ = select.select([self.main], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                if until is None:
                    break
                raise AssertionError(f"no {until!r} in {self.text!r}")
            if not self._take():
                if until is not None:
                    raise AssertionError(f"output ended without {until!r}: {self.text!r}")
                break
        return self.text

    def expect(self, text: str, timeout: float = 300) -> str:
        """Waits for text after what was expected before; returns what came up to its end."""
        end = time.monotonic() + timeout
        while True:
            plain = self.text.replace("\r\n", "\n")
            at = plain.find(text, self.seen)
            if at >= 0:
                got, self.seen = plain[self.seen:at + len(text)], at + len(text)
                return got
            self.read(None, max(0.1, min(1.0, end - time.monotonic())))
            if time.monotonic() > end or self.proc.poll() is not None and not self._pending():
                raise AssertionError(f"no {text!r} after {plain[self.seen:]!r}")

    def _pending(self) -> bool:
        return bool(select.select([self.main], [], [], 0)[0])

    def type(self, line: str) -> None:
        os.write(self.main, line.encode() + b"\n")

    def finish(self, timeout: float = WRITE_GUARD):
        """Reads until molv's terminal closes; its status, all it printed and its standard error.
        The time-out only guards against a hung run: a write can be silent for minutes while it
        hashes the image on a busy machine, and what it prints then must still be read."""
        end = time.monotonic() + timeout
        while True:
            ready, _, _ = select.select([self.main], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                raise AssertionError(f"molv did not end within {timeout} s: {self.text!r}")
            if not self._take():
                break
        status = self.proc.wait(timeout)
        os.close(self.main)
        self.errors.seek(0)
        err = self.errors.read().decode()
        self.errors.close()
        return status, self.text.replace("\r\n", "\n"), err


def guided(molv, card: Card, work: Path, *args: str) -> Terminal:
    return Terminal(molv, ["provision", "--work-dir", str(work), *args], card.env, molv.cwd)


def device(card: Card) -> str:
    return json.loads(card.media.read_text())["device"]


@pytest.fixture(scope="module")
def small_image(tmp_path_factory) -> Path:
    """A 1 MiB image with an installer's receipt. The guided run reads it, its digest checked, as
    it reads a full-size one, up to its question; no card takes it."""
    return small_installer(tmp_path_factory.mktemp("small") / "image")


def test_refusals_of_the_prepared_image_source(molv, small_image, tmp_path):
    """Each refusal comes before a byte is written, whatever the image's size."""
    path = small_image
    card = Card(tmp_path / "card")
    work = tmp_path / "setups"
    cases = [
        (["--image", str(path), "--device", device(card), "--non-interactive"],
         "confirmation required; use --yes after reviewing all choices"),
        (["--image", str(path), "--non-interactive", "--yes"],
         "choose SD card to erase with a CLI flag in non-interactive mode"),
        (["--image", str(path), "--project", "other"],
         "a prepared image keeps its existing device configuration; do not supply setup "
         "overrides with --image"),
        (["--image", str(path), "--output", str(tmp_path / "o.img")],
         "--image selects an existing image for flashing"),
    ]
    for args, text in cases:
        status, out, err = guided(molv, card, work, *args).finish()
        assert (status, err) == (1, text + "\n"), (args, out, err)
    run = guided(molv, card, work, "--image", str(path), "--device", device(card))
    run.read("Continue? Type yes to confirm: ")
    run.type("no")
    assert run.finish()[::2] == (1, "provisioning cancelled; no media was written\n")
    assert not work.exists() or not any(work.iterdir())
    assert card.backing.stat().st_blocks == 0


# The kill loop's trials: the first three kill at chosen moments, each further one (a soak run)
# at a random moment of a whole write; the seed is printed.
KILL_TRIALS = int(os.environ.get("MOLV_GUIDED_KILL_TRIALS", "3"))
KILL_SEED = int(os.environ.get("MOLV_GUIDED_KILL_SEED",
                               str(random.SystemRandom().randrange(1 << 32))))
WRITING = b"Writing the exact recorded SD card"


def errors(run: Terminal) -> bytes:
    """What molv and its writer have written to standard error so far. The file's offset is
    theirs too, so it is read without moving it."""
    fd = run.errors.fileno()
    return os.pread(fd, os.fstat(fd).st_size, 0)


def await_moment(run: Terminal, moment: str, reached) -> None:
    """Reads the terminal until reached() holds, which it must before molv ends."""
    end = time.monotonic() + WRITE_GUARD
    while not reached():
        if run.proc.poll() is not None:
            # It may have got there just before it ended.
            assert reached(), f"molv ended before {moment}: {run.text!r}"
            return
        assert time.monotonic() < end, f"no {moment} within {WRITE_GUARD} s: {run.text!r}"
        run.read(None, 0.02)


def kill(run: Terminal) -> None:
    """SIGKILL to molv and the writer it started, then what is left of the terminal read."""
    os.killpg(run.proc.pid, signal.SIGKILL)
    run.finish()


def setups(work: Path) -> list[Path]:
    """The named setups; a run stopped before its setup got its name leaves only a hidden
    staging folder."""
    return [f for f in work.iterdir() if not f.name.startswith(".")] if work.exists() else []


def stage_of(folder: Path) -> str:
    return json.loads((folder / "plan.json").read_text())["stage"]


def test_a_run_killed_at_any_moment_resumes_or_refuses(molv, image, small_image, tmp_path):
    """Kills a guided run at the confirmation question, a new setup confirmed by the answer typed
    as soon as it has its name, and the resume of that setup once its writer has put bytes on the
    card; the setup then resumes to a complete write, after which it is complete. A soak run (MOLV_GUIDED_KILL_TRIALS above 3) adds new runs killed at
    random moments (MOLV_GUIDED_KILL_SEED) of that whole write, each resumed."""
    path, receipt = image
    rng = random.Random(KILL_SEED)
    print(f"MOLV_GUIDED_KILL_SEED={KILL_SEED} MOLV_GUIDED_KILL_TRIALS={KILL_TRIALS}")
    card = Card(tmp_path / "card")
    work = tmp_path / "setups"
    stages: dict[str, int] = {}

    def killed(run: Terminal, work: Path) -> Path | None:
        """Kills the run; the setup it leaves, whose stage is counted."""
        kill(run)
        folders = setups(work)
        assert len(folders) <= 1, folders
        name = stage_of(folders[0]) if folders else "(none)"
        stages[name] = stages.get(name, 0) + 1
        return folders[0] if folders else None

    def new_run(card: Card, work: Path, *args: str) -> Terminal:
        return guided(molv, card, work, "--image", str(path), "--device", device(card), *args)

    def resume(card: Card, work: Path, folder: Path) -> Terminal:
        return guided(molv, card, work, "--resume", folder.name, "--yes")

    # Before confirmation there is no setup yet, and nothing reaches the card. The question comes
    # after the image's digest is checked, so the small image stands in for the full one there.
    run = guided(molv, card, work, "--image", str(small_image), "--device", device(card))
    run.read("Continue? Type yes to confirm: ")
    assert killed(run, work) is None and not (work.exists() and any(work.iterdir()))
    assert card.backing.stat().st_blocks == 0

    # A setup with its name, confirmed by the answer typed: confirmed, or already waiting for its
    # write.
    run = new_run(card, work)
    run.read("Continue? Type yes to confirm: ")
    run.type("yes")
    await_moment(run, "the setup's name", lambda: SETUP.search(run.text))
    folder = killed(run, work)
    assert folder is not None and folder.name == SETUP.search(run.text).group(1)
    assert stage_of(folder) in ("confirmed", "flash-pending"), stage_of(folder)

    # Its resume, with part of the image on the card.
    run = resume(card, work, folder)
    await_moment(run, "the write", lambda: WRITING in errors(run)
                 and card.backing.stat().st_blocks > 0)
    assert killed(run, work) == folder and stage_of(folder) == "flash-pending"

    # The resume that completes the setup: the card holds the image, the setup its write. The
    # writer is the elevated one, a child here: the run says why it starts it, and no result or
    # cancel file of the child's stays beside the card's record.
    started = time.monotonic()
    status, out, err = resume(card, work, folder).finish()
    length = time.monotonic() - started
    assert status == 0 and out.endswith(
        "Media written, fully verified and ejected.\n" + BOOT_EACH + "\n"), (out, err)
    assert NOTICE in err, err
    assert [p.name for p in folder.iterdir() if p.name.startswith(".molvex-flash-")] == []
    assert "  ERASE SD: SD Card Reader \u00b7 17.18 GB \u00b7 " in out
    assert written_as(card, path)
    plan = json.loads((folder / "plan.json").read_text())
    assert (plan["stage"], plan["importedImage"], plan["count"]) == ("complete", str(path), 1)
    assert json.loads((folder / "flash.json").read_text())["imageSHA256"] == (
        receipt["imageSHA256"])
    again = resume(card, work, folder)
    assert again.finish()[:2] == (0, f"Setup already completed: {folder.name}\n")

    completions = refusals = 0
    for trial in range(3, KILL_TRIALS):
        card = Card(tmp_path / f"card{trial}")
        work = tmp_path / f"setups{trial}"
        run = new_run(card, work, "--yes")
        time.sleep(rng.uniform(0.0, length))
        folder = killed(run, work)
        if folder is None:
            continue
        status, out, err = resume(card, work, folder).finish()
        if status == 0:
            completions += 1
            assert written_as(card, path) and stage_of(folder) == "complete"
        else:
            refusals += 1
            assert err.endswith("\n") and err.strip(), err
    print(f"kill loop: stages={stages} soak completions={completions} refusals={refusals}")


# The guided option set in the parser's listing: name order, type word, help line, and the
# default where it is not the type's zero value.
GUIDED_OPTIONS = [
    ("app-version", " string", "Published application version to assign"),
    ("application", " string", "Assignment: train, version or none (preload also selects a "
                               "fixed version with preloading)"),
    ("boot-firmware-ready", "", "Direct SSD: board firmware is prepared for the selected USB or "
                                "PCIe boot path"),
    ("cache", " string", "Shared base cache directory"),
    ("config", " string", "Saved CLI configuration"),
    ("count", " value", "Devices to provision: unlimited (default) or 1\u20131000 "
                        "(default unlimited)"),
    ("delivery", " string", "Application image: preload or download after cloud connectivity"),
    ("device", " string", "Exact removable SD card or external NVMe"),
    ("disk-bytes", " int", "Standalone SD or direct NVMe: exact media capacity for a saved write "
                           "plan"),
    ("hardware", " string", "Optional project hardware set IDs (comma separated), or none"),
    ("image", " string", "Previously prepared .img or .molv to flash"),
    ("mode", " string", "flash or image"),
    ("no-browser", "", "Print the sign-in URL instead of opening a browser"),
    ("no-expiry", "", "No calendar expiry (default)"),
    ("non-interactive", "", "Never prompt; missing choices fail"),
    ("output", " string", "Save a private SD .img or NVMe .molv write plan"),
    ("platform", " string", "nanopi-m5, raspberry-pi-3-b-plus, raspberry-pi-zero-2-w, "
                            "raspberry-pi-4 or raspberry-pi-5"),
    ("profile", " string", "Saved CLI profile"),
    ("project", " string", "Project"),
    ("release", " string", 'Override the latest compatible OS with a release ID or version '
                           '(default "latest")'),
    ("resume", " string", "Resume a setup ID"),
    ("setup", " string", "Downloaded provisioning profile"),
    ("target-bytes", " int", "Advanced: exact NVMe size"),
    ("target-device", " string", "Advanced: exact NVMe path"),
    ("target-model", " string", "Advanced: exact NVMe model"),
    ("target-serial", " string", "Advanced: exact NVMe serial"),
    ("team", " string", "Team"),
    ("topology", " string", "sd-runtime, nvme-provisioner or nvme-direct"),
    ("train", " string", "Application train, or none"),
    ("ttl", " int", "Enrollment expiry in seconds; default never expires"),
    ("url", " string", "Management API origin"),
    ("work-dir", " string", "Private provisioning state directory"),
    ("yes", "", "Confirm the displayed destructive plan"),
]
GUIDED_USAGE = (
    "Usage: molv provision [options]\n\n"
    "  molv provision\n"
    "  molv provision --setup molvex-provisioning.json\n"
    "  molv provision --topology nvme-provisioner --team TEAM --project PROJECT --platform "
    "nanopi-m5 --train latest --count 25 --device /dev/diskN --non-interactive --yes\n"
    "  molv provision --topology nvme-provisioner --output installer.img\n"
    "  molv provision --resume SETUP_ID\n\n"
    "Choose a project and device platform, then its burn option, application assignment and "
    "image delivery. The CLI downloads,\n"
    "configures, writes and verifies the image, or saves it for later.\n\n"
    "Options:\n"
    + "".join(f"  -{name}{kind}\n    \t{text}\n" for name, kind, text in GUIDED_OPTIONS))


@pytest.mark.parametrize("args, status, complaint", [
    (["--help"], 0, ""),
    (["-h"], 0, ""),
    (["--bogus"], 1, "option provided but not defined: -bogus\n"),
    (["--count", "0"], 1, 'invalid value "0" for option -count: device count must be unlimited '
                          "or 1\u20131000\n"),
])
def test_the_guided_usage_text(molv, args, status, complaint):
    done = molv("provision", *args)
    assert (done.status, done.stdout) == (status, b""), done
    failure = complaint if status else ""
    assert done.err == complaint + GUIDED_USAGE + failure, done.err
