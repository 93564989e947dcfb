#!/usr/bin/python3
"""Whole-command benchmark of `molv provision flash` onto a simulated card backed by a file.

The image is an installer image of the installer layout's full length (about 8.6 GB) holding
300 MiB of random data, the rest holes; the card is a sparse file of 12 GiB (and 64 GiB for the
second peak-memory figure) in --work, which must take O_DIRECT. Each round, in alternating order:
  - molv provision flash: receipt check, re-hash through the open file, write pass, uncached
    read-back;
  - the reference, each pass timed on its own: `openssl dgst -sha256 IMAGE` twice (receipt check,
    re-hash), `dd if=IMAGE of=CARD bs=4M oflag=direct conv=sparse,notrunc,fsync`, and
    `dd if=CARD bs=4M iflag=direct count=N | openssl dgst -sha256`.
Prints the median time ratio with its spread, peak resident memory for both card sizes, and the
stop latency after Ctrl+C and after the cancel file appears during the write pass.

    bench/provision_flash.py [BUILD_DIR] [--rounds 3] [--work /var/tmp]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import MIB, Paired, load, pass_of, timed, warm  # noqa: E402
from test_provision_media import BOOT_REPLY, CARD_VOLUME, SYSTEM_VOLUME, drive, record, volume  # noqa: E402

GIB = 1 << 30
INSTALLER_BYTES = 33554432 + 8589934592 + 16777216 + 1048576
DATA_BYTES = 300 << 20


def private(path: Path, data: bytes = b"", size: int = 0) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.ftruncate(fd, size)
        if data:
            os.pwrite(fd, data, 0)
    finally:
        os.close(fd)


def make_image(work: Path) -> Path:
    image = work / "installer.img"
    fd = os.open(image, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    digest = hashlib.sha256()
    try:
        os.ftruncate(fd, INSTALLER_BYTES)
        # The data in 10 runs spread over the image, zeros between.
        step = INSTALLER_BYTES // 10 // (4 << 20) * (4 << 20)
        run = DATA_BYTES // 10
        for k in range(10):
            os.pwrite(fd, os.urandom(run), k * step)
    finally:
        os.close(fd)
    with open(image, "rb") as f:
        while chunk := f.read(16 << 20):
            digest.update(chunk)
    receipt = {"schemaVersion": 1, "prepared": True, "imageSHA256": digest.hexdigest(),
               "imageBytes": INSTALLER_BYTES, "board": "nanopi-m5", "medium": "nvme",
               "version": "3.1.0",
               "targetSelector": {"kind": "single-nvme", "minimumBytes": 11811160064},
               "deviceAllowance": 1}
    private(Path(f"{image}.json"), json.dumps(receipt).encode())
    return image


class Card:
    def __init__(self, work: Path, size: int):
        self.root = work / f"card-{size // GIB}"
        self.root.mkdir(mode=0o700)
        self.backing = self.root / "card.bin"
        d = drive(4, size=size)
        d["backingFile"] = str(self.backing)
        table = {"windowsDirectory": "C:\\Windows", "executable": "C:\\molv.exe",
                 "bootInformation": BOOT_REPLY.hex(), "dosNames": [],
                 "drives": [drive(0, removable=0, bus=11, size=512 * GIB), d],
                 "volumes": [volume(CARD_VOLUME, [4], ["E:\\"], drive_type=2),
                             volume(SYSTEM_VOLUME, [0], ["C:\\", "/"])]}
        self.table = self.root / "drives.json"
        self.table.write_text(json.dumps(table))
        self.media = self.root / "media.json"
        private(self.media, json.dumps(record(4, size, "S4", "SD Card Reader")).encode())
        self.size = size
        self.fresh()

    def fresh(self) -> None:
        self.backing.unlink(missing_ok=True)
        with open(self.backing, "wb") as f:
            f.truncate(self.size)

    def env(self) -> dict:
        return {**os.environ, "MOLV_SIMULATED_DRIVES": str(self.table)}


def flash_command(molv: Path, image: Path, card: Card, *extra: str) -> list[str]:
    return [str(molv), "provision", "flash", "--image", str(image), "--media", str(card.media),
            "--yes", *extra]


def stop_latency(molv: Path, image: Path, card: Card, how: str) -> float:
    """Seconds from the request to stop, made during the write pass, to the end of the run."""
    card.fresh()
    result = card.root / "result.json"
    result.unlink(missing_ok=True)
    run = subprocess.Popen(flash_command(molv, image, card, "--output", str(result)),
                           stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, env=card.env())
    while b"Writing the exact" not in run.stderr.readline():
        pass
    time.sleep(1)
    start = time.monotonic()
    if how == "interrupt":
        run.send_signal(signal.SIGINT)
    else:
        private(Path(f"{result}.cancel"), b'{"cancelled":true}')
    run.communicate()
    latency = time.monotonic() - start
    Path(f"{result}.cancel").unlink(missing_ok=True)
    result.unlink(missing_ok=True)
    return latency


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()
    molv = Path(args.build) / "src" / "cmd" / "molv" / "molv"
    if not molv.exists():
        print(f"build {molv} first: cmake --preset release && cmake --build --preset release",
              file=sys.stderr)
        return 2
    print(load())
    work = Path(tempfile.mkdtemp(prefix="molv-flash-", dir=args.work))
    work.chmod(0o700)
    try:
        image = make_image(work)
        card = Card(work, 12 * GIB)
        count = INSTALLER_BYTES // (4 << 20)
        tail = INSTALLER_BYTES - count * (4 << 20)
        assert tail == 0 or tail % 512 == 0

        def molv_run():
            card.fresh()
            warm(image)
            return timed(flash_command(molv, image, card), env=card.env())

        def reference():
            card.fresh()
            return [
                pass_of("openssl dgst -sha256 (receipt check)",
                        f"openssl dgst -sha256 {image} >/dev/null", image),
                pass_of("openssl dgst -sha256 (re-hash)",
                        f"openssl dgst -sha256 {image} >/dev/null", image),
                pass_of("dd oflag=direct conv=sparse,fsync",
                        f"dd if={image} of={card.backing} bs=4M oflag=direct"
                        f" conv=sparse,notrunc,fsync status=none", image),
                pass_of("dd iflag=direct | openssl dgst -sha256",
                        f"dd if={card.backing} bs=4M iflag=direct count={count} status=none"
                        f" | openssl dgst -sha256 >/dev/null"),
            ]

        paired = Paired("provision flash, 8.6 GB installer image (300 MiB data) onto 12 GiB",
                        molv_run, reference).run(args.rounds)
        paired.report(" (goal: at most 0.80)")
        big = Card(work, 64 * GIB)
        peak64 = timed(flash_command(molv, image, big), env=big.env()).rss
        big.backing.unlink()
        print(f"peak resident memory: 12 GiB card {paired.peak() / MIB:.0f} MiB,"
              f" 64 GiB card {peak64 / MIB:.0f} MiB (goal: under 32 MiB)")
        for how in ("interrupt", "cancel file"):
            print(f"stop latency after {how} during the write pass:"
                  f" {stop_latency(molv, image, card, how) * 1000:.0f} ms"
                  " (goal: one 4 MiB chunk plus 250 ms)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
