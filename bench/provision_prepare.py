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
(b) `--topology sd-runtime` (NanoPi M5 SD card of 16 GiB) from an empty cache and from a warm one,
    for two amounts of data in the base (peak memory must not grow with it). The mandated passes:
      1. empty cache: the download, hashed while written  curl -s PARTS | openssl dgst -sha256
         warm cache: the cache hit's re-hash              openssl dgst -sha256 base.img.xz
      2. decompression proved against the signed digest   xz -T0 -dc base.img.xz | openssl dgst
      3. the base builder's digest of its image           openssl dgst -sha256 artifact
      4. the SD builder's digest after retargeting         openssl dgst -sha256 artifact
      5. the receipt check of the prepared artifact       openssl dgst -sha256 artifact
      6. the receipt check of the exported output         openssl dgst -sha256 artifact
    Goals: at most 0.7 x the reference each; peak resident memory at most 200 MiB, flat.

    bench/provision_prepare.py BUILD_DIR [--installer-data MIB] [--sd-data MIB,MIB] [--work DIR]

BUILD_DIR is a release build (cmake --preset release); the work folder needs about 3 x the largest
data amount plus 1 GB of disk space (the images are sparse).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from peers import bases as testbases  # noqa: E402
from peers import platform  # noqa: E402
from peers.docker_registry import DockerRegistry  # noqa: E402
from peers.management import ArtifactGrants, ManagementService  # noqa: E402

PART = 64 << 20
MIB = 1 << 20
GIB = 1 << 30
INSTALLER_BYTES = 10_772_021_248
SD_DISK = 16 * GIB


def sha256_rate() -> float:
    out = subprocess.run(["openssl", "speed", "-evp", "sha256", "-bytes", str(4 << 20),
                          "-seconds", "3"], capture_output=True, text=True).stdout
    line = [ln for ln in out.splitlines() if ln.startswith("sha256")][-1]
    return float(re.findall(r"([\d.]+)k", line)[-1]) * 1000


def timed(cmd: list[str], work: Path, env: dict | None = None) -> tuple[float, int]:
    """(seconds, peak resident bytes) of cmd, which must succeed; its output is discarded."""
    report = work / "time.txt"
    done = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", str(report), *cmd],
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {done.stderr.decode()[-2000:]}")
    seconds, rss = report.read_text().split()[-2:]
    return float(seconds), int(rss) * 1024


def shell(script: str, work: Path) -> float:
    return timed(["sh", "-c", script], work)[0]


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


def prepare(molv: str, published: Published, output: Path, cache: Path, work: Path,
            *extra: str) -> tuple[float, int]:
    return timed([molv, "provision", "prepare", "--provisioning-profile", str(published.profile),
                  "--output", str(output), "--cache", str(cache), *extra], work, published.env)


def remove(*paths: Path) -> None:
    for p in paths:
        for q in (p, Path(f"{p}.json")):
            if q.exists():
                q.unlink()


def bench_installer(molv: str, tool: str, work: Path, data_mib: int, rate: float) -> None:
    work.mkdir(parents=True)
    base = testbases.Bases(work / "bases", tool).installer(INSTALLER_BYTES, data_mib * MIB)
    compressed = base.path.stat().st_size
    with ManagementService() as service, DockerRegistry(work / "registry") as registry:
        published = Published(service, registry, work, base, "installer-sd.img.xz", "nanopi-m5",
                              "nvme", testbases.installer_capability(base))
        cache, out = work / "cache", work / "out" / "installer.img"
        out.parent.mkdir(mode=0o700)
        prepare(molv, published, out, cache, work)  # fills the cache
        remove(out)
        subprocess.run(["cat", str(base.path)], stdout=subprocess.DEVNULL)
        seconds, rss = prepare(molv, published, out, cache, work)
        allocated = out.stat().st_blocks * 512
    passes = [
        ("openssl dgst -sha256 base.img.xz", shell(f"openssl dgst -sha256 '{base.path}'", work)),
        ("xz -T0 -dc base.img.xz | openssl dgst -sha256",
         shell(f"xz -T0 -dc '{base.path}' | openssl dgst -sha256", work)),
    ] + [(f"openssl dgst -sha256 installer.img ({why})",
          shell(f"openssl dgst -sha256 '{out}'", work))
         for why in ("builder's digest", "receipt check", "export's receipt check")]
    remove(out)
    reference = sum(t for _, t in passes)
    limit = (compressed + 4 * INSTALLER_BYTES) / rate
    print(f"(a) installer, {INSTALLER_BYTES} byte base with {data_mib} MiB of data "
          f"({compressed / 1e6:.0f} MB compressed), warm cache")
    print(f"  molv provision prepare                     {seconds:7.2f} s   peak {rss / MIB:.0f} MiB"
          f"   output allocated {allocated / MIB:.0f} MiB")
    for name, t in passes:
        print(f"  reference: {name:<46} {t:7.2f} s")
    print(f"  reference, together {reference:7.2f} s   ratio {seconds / reference:.2f} (goal <= 0.7)")
    print(f"  limit, 4 x image + compressed at {rate / 1e9:.2f} GB/s {limit:7.2f} s   ratio "
          f"{seconds / limit:.2f}")
    shutil.rmtree(work)


def bench_sd(molv: str, tool: str, work: Path, data_mib: int) -> dict:
    work.mkdir(parents=True)
    base = testbases.Bases(work / "bases", tool).sd(data_mib * MIB)
    compressed = base.path.stat().st_size
    result = {"data": data_mib, "compressed": compressed}
    with ManagementService() as service, DockerRegistry(work / "registry") as registry:
        published = Published(service, registry, work, base, "runtime-sd.img.xz", "nanopi-m5",
                              "sd", testbases.sd_capability(base))
        out = work / "out" / "card.molv"
        out.parent.mkdir(mode=0o700)
        args = ("--topology", "sd-runtime", "--disk-bytes", str(SD_DISK))
        result["empty"] = prepare(molv, published, out, work / "cache", work, *args)
        remove(out)
        result["warm"] = prepare(molv, published, out, work / "cache", work, *args)
        result["download"] = shell(
            f"curl -s -H 'Authorization: Bearer {published.token}' "
            + " ".join(published.urls) + " | openssl dgst -sha256", work)
    result["rehash"] = shell(f"openssl dgst -sha256 '{base.path}'", work)
    result["xz"] = shell(f"xz -T0 -dc '{base.path}' | openssl dgst -sha256", work)
    result["artifact"] = shell(f"openssl dgst -sha256 '{out}'", work)
    remove(out)
    shutil.rmtree(work)
    return result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--installer-data", type=int, default=300)
    parser.add_argument("--sd-data", default="64,512")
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
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    if "a" not in args.skip:
        bench_installer(molv, tool, root / "installer", args.installer_data, rate)
    if "b" not in args.skip:
        results = [bench_sd(molv, tool, root / f"sd-{m}", int(m))
                   for m in args.sd_data.split(",")]
        image = 10_789_847_040
        print(f"(b) --topology sd-runtime, {image} byte SD base, {SD_DISK // GIB} GiB card")
        for r in results:
            tail = r["xz"] + 4 * r["artifact"]
            for kind, first, name in (("empty", r["download"], "curl | openssl dgst"),
                                      ("warm", r["rehash"], "openssl dgst base.img.xz")):
                seconds, rss = r[kind]
                reference = first + tail
                print(f"  {r['data']} MiB data ({r['compressed'] / 1e6:.0f} MB compressed), "
                      f"{kind} cache: {seconds:.2f} s, peak {rss / MIB:.0f} MiB")
                print(f"    reference {reference:.2f} s = {name} {first:.2f} + xz -T0 -dc | "
                      f"openssl dgst {r['xz']:.2f} + 4 x openssl dgst artifact "
                      f"{r['artifact']:.2f}   ratio {seconds / reference:.2f} (goal <= 0.7)")
        if len(results) > 1:
            small, large = results[0], results[-1]
            print(f"  peak memory {large['data']} MiB / {small['data']} MiB data: empty "
                  f"{large['empty'][1] / small['empty'][1]:.3f}, warm "
                  f"{large['warm'][1] / small['warm'][1]:.3f} (goal: flat, <= 200 MiB)")
    shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
