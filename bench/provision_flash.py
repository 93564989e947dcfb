#!/usr/bin/python3
"""Whole-command benchmark of `molv provision flash` onto a simulated card backed by a file.

The image is a real standalone SD write plan for a 12 GiB card (about 10.8 GB, the layout's full
size), prepared once and untimed by `molv provision prepare --topology sd-runtime` from a signed
base holding 300 MiB of random data, served by the test management service and Debian's registry.
The card is a sparse file of 12 GiB in --work, which must take O_DIRECT; a second plan for a
64 GiB card gives the second peak-memory figure. Each round, in alternating order:
  - molv provision flash: receipt check, re-hash through the open file, write pass, uncached
    read-back;
  - the reference, each pass timed on its own: `openssl dgst -sha256 IMAGE` twice (receipt check,
    re-hash), `dd if=IMAGE of=CARD bs=4M oflag=direct conv=sparse,notrunc,fsync`, and
    `dd if=CARD bs=4M iflag=direct count=N | openssl dgst -sha256`.
Prints the median time ratio with its spread, peak resident memory for both card sizes, and the
stop latency after Ctrl+C and after the cancel file appears during the write pass (several
trials each: median and highest).

    bench/provision_flash.py [BUILD_DIR] [--rounds 3] [--work /var/tmp] [--stops 5] [--plans DIR]

BUILD_DIR is a release build with molv and provision-test-base.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import MIB, Paired, load, pass_of, timed, warm  # noqa: E402
from peers import bases as testbases  # noqa: E402
from peers.docker_registry import DockerRegistry  # noqa: E402
from peers.management import ManagementService  # noqa: E402
from provision_prepare import Published, prepare  # noqa: E402
from test_provision_media import BOOT_REPLY, CARD_VOLUME, SYSTEM_VOLUME, drive, record, volume  # noqa: E402

GIB = 1 << 30
DATA_BYTES = 300 << 20


def private(path: Path, data: bytes = b"", size: int = 0) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.ftruncate(fd, size)
        if data:
            os.pwrite(fd, data, 0)
    finally:
        os.close(fd)


def prepare_plans(molv: str, tool: str, work: Path, sizes: list[int]) -> dict[int, Path]:
    """Standalone SD write plans for cards of each size from one base with 300 MiB of data,
    each with its receipt, in work/plans; made once, untimed, and kept there for later runs."""
    out = work / "plans"
    plans = {size: out / f"card-{size // GIB}.molv" for size in sizes}
    if all(Path(f"{p}.json").exists() for p in plans.values()):
        return plans
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(mode=0o700, parents=True)
    out.mkdir(mode=0o700)
    base = testbases.Bases(work / "bases", tool).sd(DATA_BYTES)
    with ManagementService() as service, DockerRegistry(work / "registry") as registry:
        published = Published(service, registry, work, base, "runtime-sd.img.xz", "nanopi-m5",
                              "sd", testbases.sd_capability(base))
        for size, plan in plans.items():
            done = prepare(molv, published, plan, work / "cache", "--topology", "sd-runtime",
                           "--disk-bytes", str(size))
            print(f"prepared the {size // GIB} GiB plan in {done.seconds:.0f} s"
                  f" ({plan.stat().st_size / 1e9:.2f} GB,"
                  f" {plan.stat().st_blocks * 512 / MIB:.0f} MiB allocated)", flush=True)
    shutil.rmtree(work / "registry", ignore_errors=True)
    shutil.rmtree(work / "cache", ignore_errors=True)
    shutil.rmtree(work / "bases", ignore_errors=True)
    return plans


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
    parser.add_argument("--stops", type=int, default=5, help="trials per way of stopping")
    parser.add_argument("--plans", default=None,
                        help="folder that keeps the prepared plans between runs")
    args = parser.parse_args()
    molv = Path(args.build) / "src" / "cmd" / "molv" / "molv"
    tool = Path(args.build) / "src" / "provisionmedia" / "provision-test-base"
    for path in (molv, tool):
        if not os.access(path, os.X_OK):
            print(f"build {path} first: cmake --preset release && cmake --build --preset release",
                  file=sys.stderr)
            return 2
    print(load())
    work = Path(tempfile.mkdtemp(prefix="molv-flash-", dir=args.work))
    work.chmod(0o700)
    try:
        kept = Path(args.plans) if args.plans else work / "prepared"
        plans = prepare_plans(str(molv), str(tool), kept, [12 * GIB, 64 * GIB])
        image = plans[12 * GIB]
        image_bytes = json.loads(Path(f"{image}.json").read_text())["imageBytes"]
        card = Card(work, 12 * GIB)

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
                        f"dd if={card.backing} bs=4M iflag=direct,count_bytes"
                        f" count={image_bytes} status=none | openssl dgst -sha256 >/dev/null"),
            ]

        paired = Paired(f"provision flash, 12 GiB standalone SD plan ({image_bytes / 1e9:.2f} GB,"
                        " base with 300 MiB of random data) onto a 12 GiB card",
                        molv_run, reference).run(args.rounds)
        paired.report(" (goal: at most 0.80)")
        big = Card(work, 64 * GIB)
        warm(plans[64 * GIB])
        peak64 = timed(flash_command(molv, plans[64 * GIB], big), env=big.env()).rss
        big.backing.unlink()
        print(f"peak resident memory: 12 GiB card {paired.peak() / MIB:.0f} MiB,"
              f" 64 GiB card {peak64 / MIB:.0f} MiB (goal: under 32 MiB)")
        for how in ("interrupt", "cancel file"):
            stops = sorted(stop_latency(molv, image, card, how) * 1000
                           for _ in range(args.stops))
            print(f"stop latency after {how} during the write pass, {len(stops)} trials:"
                  f" median {statistics.median(stops):.0f} ms, highest {stops[-1]:.0f} ms"
                  f" ({', '.join(f'{t:.0f}' for t in stops)}; goal: one 4 MiB chunk plus 250 ms);"
                  f" {load()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
