#!/usr/bin/python3
"""Whole-command benchmarks of `molv provision prepare`, each against the standard tools doing the
passes over the data that the preparation must make, in the same run.

(a) The installer (default topology) of a full-size base from a warm cache. The mandated passes:
      1. the cache hit re-hashes the compressed base        openssl dgst -sha256 base.img.xz
      2. decompression proved against the signed digest     xz -T0 -dc base.img.xz | openssl dgst
      3. the builder's digest of the finished image          openssl dgst -sha256 image
      4. the receipt check of the prepared image             openssl dgst -sha256 image
      5. the receipt check of the exported output            openssl dgst -sha256 image
    The export is a hard link, so no copy. Also against the limit of those passes at the in-memory
    SHA-256 rate (openssl speed -evp sha256, 4 MiB blocks). Goal: at most 0.7 x the reference.
(b) `--topology sd-runtime` (NanoPi M5 SD card of 16 GiB) from an empty cache and from a warm one.
    The mandated passes:
      1. empty cache: the download, hashed while written  curl -s PARTS | openssl dgst -sha256
         warm cache: the cache hit's re-hash              openssl dgst -sha256 base.img.xz
      2. decompression proved against the signed digest   xz -T0 -dc base.img.xz | openssl dgst
      3. the base builder's digest of its image           openssl dgst -sha256 artifact
      4. the SD builder's digest after retargeting         openssl dgst -sha256 artifact
      5. the receipt check of the prepared artifact       openssl dgst -sha256 artifact
      6. the receipt check of the exported output         openssl dgst -sha256 artifact
    Goals: at most 0.7 x the reference each; peak resident memory under 128 MiB at each size.
Every reference pass reads warm files (one untimed read first) and is timed on its own; molv and
the passes are paired in each round (bench/paired.py).

    bench/provision_prepare.py BUILD_DIR [--data MIB,MIB] [--rounds 3] [--skip a|b] [--work DIR]

BUILD_DIR is a release build (cmake --preset release); the work folder needs about 3 x the largest
data amount plus 1 GB of disk space (the images are sparse).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import (MIB, Paired, Run, load, pass_of, remove, sha256_rate, shell, spread,  # noqa: E402
                    timed, warm)
from peers import bases as testbases  # noqa: E402
from peers import platform  # noqa: E402
from peers.docker_registry import DockerRegistry  # noqa: E402
from peers.management import ArtifactGrants, ManagementService  # noqa: E402

PART = 64 << 20
GIB = 1 << 30
INSTALLER_BYTES = 10_772_021_248
SD_DISK = 16 * GIB


class Published:
    """A platform release of one base file pushed part by part (the script's memory stays
    small), with a profile for it and the environment that points molv at the service."""

    def __init__(self, service, registry, work: Path, base: testbases.Base, name: str,
                 board: str, medium: str, provisioning: dict):
        team = service.state.add_team("acme")
        credential = team.add_token()
        team.add_fleet("plant-1")
        key, release_key = platform.Key(), platform.Key()
        self.repository = platform.platform_repository("acme", board, medium)
        whole = hashlib.sha256()
        entries, size = [], 0
        with open(base.path, "rb") as f:
            while data := f.read(PART):
                whole.update(data)
                size += len(data)
                entries.append({"digest": registry.push_blob(self.repository, data),
                                "size": len(data)})
        self.entries = entries
        files = []
        if name == "installer-sd.img.xz":
            files.append(platform.BaseFile("spi.bin", os.urandom(4096), PART))
        for extra in files:  # the small files are pushed whole, before the manifest names them
            for part in extra.parts:
                registry.push_blob(self.repository, part)

        class Pushed(platform.BaseFile):
            def entry(self):
                return {"name": name, "sha256": whole.hexdigest(), "bytes": size,
                        "parts": entries}

        published = platform.publish(team, registry, key, board, medium, "1.0.0",
                                     [Pushed(name, b"", PART), *files], provisioning,
                                     push_parts=False)
        service.artifact_grants = ArtifactGrants(registry.url, registry.mint)
        profile = platform.profile(service, team, "plant-1", published, platform_keys=[key],
                                   release_key=release_key, artifacts_origin=registry.url)
        self.profile = work / "profile.json"
        fd = os.open(self.profile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, json.dumps(profile).encode())
        os.close(fd)
        self.env = {"PATH": os.environ["PATH"], "HOME": str(work),
                    "XDG_CACHE_HOME": str(work / "xdg-cache"), **service.env(credential)}
        self.urls = [f"{registry.url}/v2/{self.repository}/blobs/{e['digest']}" for e in entries]
        self.token = registry.mint(self.repository)


def prepare(molv: str, published: Published, output: Path, cache: Path, *extra: str) -> Run:
    remove(output, Path(f"{output}.json"))
    return timed([molv, "provision", "prepare", "--provisioning-profile", str(published.profile),
                  "--output", str(output), "--cache", str(cache), *extra], published.env)


def image_passes(out: Path, whys: list[str]) -> list[tuple[str, float]]:
    """openssl dgst of the prepared image once per pass that hashes it; read once untimed first."""
    return [pass_of(f"openssl dgst -sha256 image ({why})", f"openssl dgst -sha256 '{out}'",
                    *([out] if k == 0 else [])) for k, why in enumerate(whys)]


def bench_installer(molv: str, tool: str, work: Path, data_mib: int, rate: float,
                    rounds: int) -> int:
    work.mkdir(parents=True)
    base = testbases.Bases(work / "bases", tool).installer(INSTALLER_BYTES, data_mib * MIB)
    compressed = base.path.stat().st_size
    with ManagementService() as service, DockerRegistry(work / "registry") as registry:
        published = Published(service, registry, work, base, "installer-sd.img.xz", "nanopi-m5",
                              "nvme", testbases.installer_capability(base))
        cache, out = work / "cache", work / "out" / "installer.img"
        out.parent.mkdir(mode=0o700)
        prepare(molv, published, out, cache)  # fills the cache
        warm(base.path)

        def reference():
            return [pass_of("openssl dgst -sha256 base.img.xz (cache hit)",
                            f"openssl dgst -sha256 '{base.path}'", base.path),
                    pass_of("xz -T0 -dc base.img.xz | openssl dgst -sha256",
                            f"xz -T0 -dc '{base.path}' | openssl dgst -sha256", base.path),
                    *image_passes(out, ["builder's digest", "receipt check",
                                        "export's receipt check"])]

        p = Paired(f"(a) installer, {INSTALLER_BYTES} byte base with {data_mib} MiB of data "
                   f"({compressed / 1e6:.0f} MB compressed), warm cache",
                   lambda: prepare(molv, published, out, cache), reference)
        p.run(rounds)
        allocated = out.stat().st_blocks * 512
    limit = (compressed + 4 * INSTALLER_BYTES) / rate
    p.report(" (goal <= 0.7)")
    print(f"  limit, 4 x image + compressed at {rate / 1e9:.2f} GB/s {limit:.2f} s, molv / limit "
          f"{spread([r.molv.seconds / limit for r in p.rounds])}; output allocated "
          f"{allocated / MIB:.0f} MiB")
    shutil.rmtree(work)
    return p.peak()


def bench_sd(molv: str, tool: str, work: Path, data_mib: int, rounds: int) -> dict:
    work.mkdir(parents=True)
    base = testbases.Bases(work / "bases", tool).sd(data_mib * MIB)
    compressed = base.path.stat().st_size
    peaks = {}
    with ManagementService() as service, DockerRegistry(work / "registry") as registry:
        published = Published(service, registry, work, base, "runtime-sd.img.xz", "nanopi-m5",
                              "sd", testbases.sd_capability(base))
        out = work / "out" / "card.molv"
        out.parent.mkdir(mode=0o700)
        args = ("--topology", "sd-runtime", "--disk-bytes", str(SD_DISK))
        fetch = f"curl -s -H 'Authorization: Bearer {published.token}' {' '.join(published.urls)}"
        shell(f"{fetch} > /dev/null")  # the registry's files warm, as for every run after
        tail = ["base builder's digest", "SD builder's digest", "receipt check",
                "export's receipt check"]
        first = {
            "empty": ("curl -s PARTS | openssl dgst -sha256 (download)",
                      f"{fetch} | openssl dgst -sha256"),
            "warm": ("openssl dgst -sha256 base.img.xz (cache hit)",
                     f"openssl dgst -sha256 '{base.path}'"),
        }
        for kind in ("empty", "warm"):
            cache = work / f"{kind}-cache"
            if kind == "warm":
                prepare(molv, published, out, cache, *args)  # fills the cache

            def molv_run(kind=kind, cache=cache):
                if kind == "empty":
                    shutil.rmtree(cache, ignore_errors=True)
                return prepare(molv, published, out, cache, *args)

            def reference(kind=kind):
                return [pass_of(*first[kind], base.path),
                        pass_of("xz -T0 -dc base.img.xz | openssl dgst -sha256",
                                f"xz -T0 -dc '{base.path}' | openssl dgst -sha256", base.path),
                        *image_passes(out, tail)]

            p = Paired(f"(b) --topology sd-runtime, {SD_DISK // GIB} GiB card, base with "
                       f"{data_mib} MiB of data ({compressed / 1e6:.0f} MB compressed), {kind} "
                       "cache", molv_run, reference)
            p.run(rounds)
            p.report(" (goal <= 0.7)")
            peaks[kind] = p.peak()
    shutil.rmtree(work)
    return peaks


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--data", default="300,2048", help="MiB of data in the base, per size")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip", default="", help="a or b")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    build = Path(args.build)
    molv = str(build / "src/cmd/molv/molv")
    tool = str(build / "src/provisionmedia/provision-test-base")
    for path in (molv, tool):
        if not os.access(path, os.X_OK):
            print(f"build {path} first: cmake --preset release && cmake --build --preset release",
                  file=sys.stderr)
            return 2
    root = Path(args.work or tempfile.mkdtemp(prefix="molv-prepare-bench-", dir="/var/tmp"))
    rate = sha256_rate()
    print(f"SHA-256 in memory (openssl speed -evp sha256, 4 MiB blocks): {rate / 1e9:.2f} GB/s; "
          f"{load()}")
    peaks = []
    try:
        for mib in (int(m) for m in args.data.split(",")):
            row = {}
            if "a" not in args.skip:
                row["installer"] = bench_installer(molv, tool, root / f"installer-{mib}", mib,
                                                   rate, args.rounds)
            if "b" not in args.skip:
                for kind, peak in bench_sd(molv, tool, root / f"sd-{mib}", mib,
                                           args.rounds).items():
                    row[f"SD, {kind} cache"] = peak
            peaks.append((mib, row))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("peak resident memory (goal < 128 MiB at every size):")
    for mib, row in peaks:
        print(f"  {mib} MiB of data: " + ", ".join(f"{k} {v / MIB:.0f} MiB"
                                                   for k, v in row.items()))
    print(f"({load()})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
