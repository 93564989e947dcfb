"""`molv provision flash`: every refusal on the way to a card, and the fixtures of the files that
write one.

The Linux build's cards are the drive table of MOLV_SIMULATED_DRIVES; each card's content is a
sparse backing file, which the tests read from outside and check against the receipt.

A complete write hashes the 8.6 GB image four times, so the files make as few as their cases need:
the plain write, read back and reported, is the last run of test_provision_flash_kill_loop.py, on
the card its trials left half written; the elevated writer's is every guided write's
(test_provision_guided.py and test_provision_guided_setups.py); the failures during and after a
write are in test_provision_flash_faults.py and
test_provision_flash_volumes.py. molv checks the image's length and digest before it opens the
card, so each refusal of the card costs two passes over the full image: this file has one case for
each refusal and stage, and the other variants of the same check are the media unit tests' tables.
The refusals that come before molv reads the image cost nothing for it, and those it reaches before
the length check use a 1 MiB image.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from peers import runcache
from peers.sparse import same_bytes, sha256_of
from test_provision_media import (BOOT_REPLY, CARD_VOLUME, SYSTEM_VOLUME, VERIFY, b64, code,
                                  drive, record, volume)

GIB = 1 << 30
CARD_DISK, CARD_BYTES = 4, 16 * GIB
# The installer layout: root offset, root, configuration and tail.
INSTALLER_BYTES = 33554432 + 8589934592 + 16777216 + 1048576
LOCK, EJECT = 0x90018, 0x2D4808
# Only guards against a hung run: a whole write hashes the 8.6 GB image four times, which takes
# minutes on a small machine that runs other tests beside it.
WRITE_GUARD = 900
ERROR_NOT_READY = 21
# The image's data: the same bytes in every run, so that its digest is known without hashing its
# 8.6 GB, nearly all holes, from outside.
DATA = [(0, hashlib.shake_256(b"head").digest(3 << 20)),
        (5 * GIB + 4096, hashlib.shake_256(b"middle").digest(1 << 20)),
        (INSTALLER_BYTES - 4096, hashlib.shake_256(b"tail").digest(4096))]
# SHA-256 of DATA in a file of INSTALLER_BYTES. Every write and refusal past the receipt check has
# molv hash the image against it, so a value that went stale fails them all at once.
IMAGE_SHA256 = "0dbda70fdd3952c1982c4a7ed0bc134206c1bfb3fc005341983e5b983521f10b"

posix_only = pytest.mark.posix_only(reason="the simulated drive table is the Linux build's")
pytestmark = posix_only


def private_file(path: Path, size: int, pieces) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.ftruncate(fd, size)
        for at, data in pieces:
            os.pwrite(fd, data, at)
    finally:
        os.close(fd)


def installer_receipt(path: Path, size: int, digest: str) -> dict:
    """Writes the receipt of the installer image of size bytes at path; returns it."""
    receipt = {"schemaVersion": 1, "prepared": True, "imageSHA256": digest,
               "imageBytes": size, "board": "nanopi-m5", "medium": "nvme",
               "version": "3.1.0",
               "targetSelector": {"kind": "single-nvme", "minimumBytes": 11811160064},
               "deviceAllowance": 1}
    private_file(Path(f"{path}.json"), 0, [(0, json.dumps(receipt).encode())])
    return receipt


def make_image(folder: Path, size: int) -> dict:
    """An installer image of size bytes with its receipt in folder; returns the receipt."""
    path = folder / "installer.img"
    private_file(path, size, DATA)
    digest = IMAGE_SHA256 if size == INSTALLER_BYTES else sha256_of(path, size)
    return installer_receipt(path, size, digest)


def small_installer(folder: Path) -> Path:
    """A 1 MiB image with an installer's receipt in folder, for the refusals that molv reaches
    before it checks the image's length: it hashes 1 MiB for them instead of 8.6 GB."""
    folder.mkdir(mode=0o700)
    path = folder / "small.img"
    private_file(path, 1 << 20, [(0, b"x")])
    installer_receipt(path, 1 << 20, sha256_of(path))
    return path


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    """An installer image of the installer layout's length with its receipt, made once per run
    for every file that writes it."""
    folder, receipt = runcache.shared("flash-image", make_image, INSTALLER_BYTES,
                                      fallback=tmp_path_factory.mktemp("image"))
    return folder / "installer.img", receipt


class Card:
    """A drive table with one card of size bytes on disk 4, its backing file and its media
    record."""

    def __init__(self, root: Path, size: int = CARD_BYTES, **triggers):
        self.root, self.size = root, size
        root.mkdir(mode=0o700, exist_ok=True)
        self.backing = root / "card.bin"
        with open(self.backing, "wb") as f:
            f.truncate(size)
        self.drive = drive(CARD_DISK, size=size)
        self.drive["backingFile"] = str(self.backing)
        self.drive.update(triggers)
        self.card_volume = volume(CARD_VOLUME, [CARD_DISK], ["E:\\"], drive_type=2)
        self.table = {
            "windowsDirectory": "C:\\Windows",
            "executable": "C:\\Program Files\\Molvex\\molv.exe",
            "bootInformation": BOOT_REPLY.hex(),
            "dosNames": [],
            "drives": [drive(0, removable=0, bus=11, size=512 * GIB, product=b"NVMe SSD"),
                       self.drive],
            "volumes": [self.card_volume, volume(SYSTEM_VOLUME, [0], ["C:\\", "/"])],
        }
        self.path = root / "drives.json"
        self.media = root / "media.json"
        private_file(self.media, 0, [(0, json.dumps(
            record(CARD_DISK, size, "S4", "SD Card Reader")).encode())])
        self.save()

    def change_media(self, **changes) -> None:
        changed = {**json.loads(self.media.read_text()), **changes}
        self.media.unlink()
        private_file(self.media, 0, [(0, json.dumps(changed).encode())])

    def save(self) -> None:
        self.path.write_text(json.dumps(self.table))

    @property
    def env(self) -> dict:
        return {"MOLV_SIMULATED_DRIVES": str(self.path)}


def flash(molv, card: Card, image: Path, *extra: str):
    return molv("provision", "flash", "--image", str(image), "--media", str(card.media), "--yes",
                *extra, env=card.env, timeout=WRITE_GUARD)


def written_as(card: Card, image: Path) -> bool:
    """Whether the card holds exactly the image's bytes. The image's digest is its receipt's, so
    this checks what was written without hashing the card's 8.6 GB once more."""
    return same_bytes(card.backing, image, INSTALLER_BYTES)


def fails(done, text: str) -> None:
    assert (done.status, done.out, done.err.splitlines()[-1]) == (1, "", text), done


def untouched(card: Card) -> bool:
    return card.backing.stat().st_blocks == 0


# One record for each refusal and stage: molv admits the record before it reads the image, and
# takes the card only after its two passes over the image. Every field of the card check is in
# card_queries_test.cpp (OpenWindowsProvisionTarget.TakesOnlyTheCardOfTheRecord), every rule of
# the admission in media_test.cpp.
SELECTED_CHANGED = "selected Windows card changed or contains protected files"
UNSUPPORTED = "unsupported or incomplete whole-card identity"


@pytest.mark.parametrize("changes, text", [
    ({"schemaVersion": 1}, UNSUPPORTED),
    ({"sectorBytes": 4096}, UNSUPPORTED),
    # The record of the card before the computer restarted or the card was re-inserted.
    ({"generation": BOOT_REPLY[:16].hex() + "/4"}, SELECTED_CHANGED),
    ({"device": "\\\\.\\PhysicalDrive5"},
     "open \\\\.\\PhysicalDrive5: The system cannot find the file specified."),
    # A record of another system's card is never the Windows card's.
    ({"platform": "linux", "device": "/dev/sdb"}, "Windows media record required"),
], ids=["schema", "sector size", "generation", "device", "platform"])
def test_no_byte_reaches_a_card_of_another_identity(molv, image, tmp_path, changes, text):
    card = Card(tmp_path / "card")
    card.change_media(**changes)
    done = flash(molv, card, image[0])
    assert (done.status, done.out, done.err) == (1, "", text + "\n"), done
    assert untouched(card)


def test_refusals_before_the_first_byte(molv, image, tmp_path):
    path, _ = image
    card = Card(tmp_path / "card")
    card.card_volume["inUse"] = True
    card.save()
    done = flash(molv, card, path)
    assert done.err.startswith("card volume is in use; no write started: Access is denied."), done
    assert untouched(card)

    card.card_volume["inUse"] = False
    card.save()
    with open(card.backing, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        done = flash(molv, card, path)
    assert done.err.startswith("exclusive Windows disk open refused: "), done
    assert untouched(card)

    result = card.root / "exists.json"
    result.write_text("{}")
    fails(flash(molv, card, path, "--output", str(result)), "refuse replacement of SD write result")


def test_a_cancel_file_that_exists_at_start_stops_the_child(molv, image, tmp_path):
    card = Card(tmp_path / "card")
    result = card.root / "result.json"
    Path(f"{result}.cancel").write_text('{"cancelled":true}')
    done = flash(molv, card, image[0], "--output", str(result))
    fails(done, "context canceled")
    assert json.loads(result.read_text()) == {"flashed": False, "error": "context canceled"}
    assert untouched(card)


def fifo_image(folder: Path) -> Path:
    path = folder / "fifo.img"
    os.mkfifo(path, 0o600)
    installer_receipt(path, 1 << 20, "0" * 64)
    return path


def linked_fifo_image(folder: Path) -> Path:
    path = folder / "linked.img"
    path.symlink_to(fifo_image(folder))
    installer_receipt(path, 1 << 20, "0" * 64)
    return path


def regular_image(folder: Path) -> Path:
    return small_installer(folder / "small")


def fifo_media(card: Card) -> None:
    card.media.unlink()
    os.mkfifo(card.media, 0o600)


# A FIFO without a writer blocks whoever opens it for reading: molv refuses each special file by
# its kind before it opens anything.
@pytest.mark.parametrize("make_image, change_card", [
    (fifo_image, None),
    (linked_fifo_image, None),
    (regular_image, fifo_media),
], ids=["image", "link to the image", "media record"])
def test_special_files_are_refused_without_waiting(molv, tmp_path, make_image, change_card):
    card = Card(tmp_path / "card")
    folder = tmp_path / "special"
    folder.mkdir(mode=0o700)
    if change_card:
        change_card(card)
    image = make_image(folder)
    # A refusal before any image is read: the default guard, not a whole write's.
    done = molv("provision", "flash", "--image", str(image), "--media", str(card.media), "--yes",
                env=card.env)
    fails(done, "private regular file required")
    assert untouched(card)


# A plan's largest image: one pass over its holes takes minutes.
LARGE_BYTES = 256 * GIB
INTERRUPT_GUARD = 30


def holds_open(pid: int, path: Path) -> bool:
    folder = Path(f"/proc/{pid}/fd")
    for fd in folder.iterdir():
        try:
            if os.readlink(fd) == str(path):
                return True
        except OSError:
            pass  # closed while looked at
    return False


def test_an_interrupt_stops_the_image_checks(molv, tmp_path):
    """Ctrl+C while molv hashes an image of a plan's largest size, all holes but one byte, both
    by its path against the receipt and through the file it would write from: the run ends with
    the cancellation, long before either pass would, and the card is never opened."""
    card = Card(tmp_path / "card")
    folder = tmp_path / "large"
    folder.mkdir(mode=0o700)
    path = folder / "large.img"
    private_file(path, LARGE_BYTES, [(0, b"x")])
    # Never compared: the run is stopped before either pass ends.
    installer_receipt(path, LARGE_BYTES, "0" * 64)
    process = subprocess.Popen(
        molv.command("provision", "flash", "--image", str(path), "--media", str(card.media),
                     "--yes"),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=molv.environment(env=card.env), cwd=molv.cwd)
    try:
        # molv opens the image only once its interrupt handling is in place.
        deadline = time.monotonic() + WRITE_GUARD
        while not holds_open(process.pid, path):
            assert process.poll() is None and time.monotonic() < deadline, "image never opened"
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=INTERRUPT_GUARD)
    except subprocess.TimeoutExpired:
        pytest.fail(f"molv still hashing {INTERRUPT_GUARD} s after the interrupt")
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert (process.returncode, out, err) == (1, b"", b"context canceled\n")
    assert untouched(card)


def test_images_that_do_not_fit(molv, tmp_path):
    card = Card(tmp_path / "card")
    # An installer of no installer's length.
    odd = small_installer(tmp_path / "odd")
    fails(flash(molv, card, odd), "prepared image does not fit the admitted card/layout")
    assert untouched(card)


def test_external_nvme_writes_are_checked_then_refused(molv, tmp_path):
    # Each refusal comes before the image's length matters: the identity's before the image is
    # read, the receipt's kind once it is checked.
    image = small_installer(tmp_path / "image")
    folder = tmp_path / "nvme"
    folder.mkdir(mode=0o700)
    identity = {"schemaVersion": 1, "platform": "darwin", "device": "/dev/disk4",
                "bytes": 16 << 30, "serial": "S", "product": "P", "treePath": "T",
                "generation": "G", "transport": "USB"}

    def direct(media: dict):
        path = folder / f"media-{len(list(folder.iterdir()))}.json"
        private_file(path, 0, [(0, json.dumps(media).encode())])
        return molv("provision", "flash", "--topology", "nvme-direct", "--image", str(image),
                    "--media", str(path), "--yes", timeout=WRITE_GUARD)

    fails(direct(dict(identity, transport="usb")),
          "expected an exact supported external NVMe/enclosure identity")
    fails(direct(dict(identity, serial="a\nb")), "invalid external NVMe identity")
    # An installer image is no direct write plan, whatever the drive.
    fails(direct(identity), "exact direct NVMe write-plan receipt required")
    done = molv("provision", "media", "--topology", "nvme-direct", "--device", "/dev/disk4",
                "--output", str(folder / "out.json"))
    fails(done, "native direct NVMe writer is not qualified on this host")
