#!/usr/bin/python3
"""Whole-command benchmark of the base-image download into the cache and of the cache hit.

A base image of SIZE GiB in 64 MiB parts is pushed into Debian's distribution registry on
loopback (plain HTTP, token authentication; its storage under /var/tmp, read warm). Each round,
in alternating order:
  - the probe program proves the release and downloads the base into an empty cache (in a folder
    on disk, then on tmpfs), against `curl -s PART... | openssl dgst -sha256` of the same parts
    over one connection (the pipe hashes once and writes nothing; the download writes the file,
    hashes it whole and per part, and flushes it to disk, so on disk it cannot beat the device's
    write rate). Also printed, apart from the goal: the pipe doing the download's own
    writing and flush, `curl | tee FILE | openssl dgst -sha256; sync FILE`;
  - the probe runs again for a cache hit (one pass over the cached file, no holes, read once
    untimed before, as the limit's data is in memory), against
    `openssl speed -evp sha256` with 4 MiB blocks, the one-core SHA-256 limit (openssl times
    it by its CPU time; the same with -elapsed, by the clock, is printed beside it).
Prints the median throughput ratios with their spread, peak resident memory per size, and the
processor seconds (user and system) of each side, which a loaded machine disturbs less than the
clock.

    bench/provision_download.py PROBE [--sizes 1,4] [--rounds 3] [--disk /var/tmp]
                                      [--tmpfs /dev/shm]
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

from paired import GB, MIB, Run, load, median, sha256_rate, spread, timed, warm  # noqa: E402
from peers import platform  # noqa: E402
from peers.docker_registry import DockerRegistry  # noqa: E402
from peers.management import ArtifactGrants, ManagementService  # noqa: E402

PART = 64 << 20


def parts_of(size: int):
    seed = os.urandom(PART)
    for i in range(size // PART):
        yield i.to_bytes(8, "big") + seed[8:]


def bench_size(probe: str, gib: int, work: Path, caches: dict[str, Path], rounds: int) -> dict:
    size = gib << 30
    work.mkdir(parents=True)
    result = {"gib": gib, "miss": {k: [] for k in caches}, "same": {k: [] for k in caches},
              "hit": [], "hit_clocked": [], "rss": {}, "hit_rss": 0,
              "cpu": {k: [] for k in caches}, "pipe_cpu": {k: [] for k in caches}, "hit_cpu": [], "limits": []}
    with ManagementService() as service, DockerRegistry(work / "registry") as reg:
        team = service.state.add_team("acme")
        credential = team.add_token()
        team.add_fleet("plant-1")
        key, release_key = platform.Key(), platform.Key()
        # The parts are pushed one at a time so the script's memory stays small.
        repository = "acme/platform-os-nanopi-m5-nvme"
        whole = hashlib.sha256()
        entries = []
        for data in parts_of(size):
            whole.update(data)
            entries.append({"digest": reg.push_blob(repository, data), "size": len(data)})

        class Pushed(platform.BaseFile):
            def entry(self):
                return {"name": "installer-sd.img.xz", "sha256": whole.hexdigest(),
                        "bytes": size, "parts": entries}

        published = platform.publish(team, reg, key, "nanopi-m5", "nvme", "1.0.0",
                                     [Pushed("installer-sd.img.xz", b"", PART)],
                                     push_parts=False)
        service.artifact_grants = ArtifactGrants(reg.url, reg.mint)
        profile = platform.profile(service, team, "plant-1", published, platform_keys=[key],
                                   release_key=release_key, artifacts_origin=reg.url)
        profile_path = work / "profile.json"
        fd = os.open(profile_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, json.dumps(profile).encode())
        os.close(fd)
        env = {"PATH": os.environ["PATH"], "HOME": str(work), **service.env(credential)}
        urls = " ".join(f"{reg.url}/v2/{repository}/blobs/{e['digest']}" for e in entries)

        def pipe(what: str) -> Run:
            token = reg.mint(repository)
            run = timed(["sh", "-c", f"curl -s -H 'Authorization: Bearer {token}' {urls} | {what}"])
            if what.startswith("openssl") or what.startswith("tee"):
                assert whole.hexdigest() in run.stdout.decode(), run.stdout
            return run

        pipe("cat > /dev/null")  # the registry's files warm, as for every run after
        for i in range(rounds):
            for where, folder in caches.items():
                cache = folder / f"molv-download-cache-{gib}g"
                shutil.rmtree(cache, ignore_errors=True)
                sides = [lambda: timed([probe, str(profile_path), str(cache)], env),
                         lambda: pipe("openssl dgst -sha256")]
                first, second = sides if i % 2 == 0 else sides[::-1]
                a, b = first(), second()
                miss, piped = (a, b) if i % 2 == 0 else (b, a)
                reference = piped.seconds
                result["rss"][where] = max(result["rss"].get(where, 0), miss.rss)
                result["cpu"][where].append(miss.cpu)
                result["pipe_cpu"][where].append(piped.cpu)
                ratio = reference / miss.seconds
                result["miss"][where].append(ratio)
                # The same work as the download's, flush included, done by the tools.
                copy = folder / f"molv-download-copy-{gib}g"
                same = pipe(f"tee '{copy}' | openssl dgst -sha256; sync '{copy}'").seconds
                copy.unlink()
                result["same"][where].append(same / miss.seconds)
                print(f"  {gib} GiB round {i + 1}, cache on {where}: download "
                      f"{size / miss.seconds / GB:.2f} GB/s, curl | openssl dgst "
                      f"{size / reference / GB:.2f} GB/s, ratio {ratio:.2f}, peak "
                      f"{miss.rss / MIB:.1f} MiB, {miss.cpu:.2f} cpu-s against the pipe's "
                      f"{piped.cpu:.2f}; curl | tee FILE | openssl dgst, sync FILE "
                      f"{size / same / GB:.2f} GB/s; {load()}", flush=True)
                if where == next(iter(caches)):
                    def hit() -> Run:
                        # Read once untimed, as the limit's data is in memory: the pipe's copy
                        # written since may have pushed the entry out of the file cache.
                        warm(*cache.glob("*.img.xz"))
                        return timed([probe, str(profile_path), str(cache)], env)

                    sides = [hit,
                             lambda: (sha256_rate(), sha256_rate(elapsed=True))]
                    first, second = sides if i % 2 == 0 else sides[::-1]
                    a, b = first(), second()
                    hit, (limit, clocked) = (a, b) if i % 2 == 0 else (b, a)
                    result["hit_rss"] = max(result["hit_rss"], hit.rss)
                    result["hit_cpu"].append(hit.cpu)
                    result["hit"].append(size / hit.seconds / limit)
                    result["limits"].append(limit)
                    result["hit_clocked"].append(size / hit.seconds / clocked)
                    print(f"  {gib} GiB round {i + 1}, cache hit: {size / hit.seconds / GB:.2f} "
                          f"GB/s, SHA-256 limit {limit / GB:.2f} GB/s ({clocked / GB:.2f} by the "
                          f"clock), ratio {result['hit'][-1]:.2f} ({result['hit_clocked'][-1]:.2f}), "
                          f"peak {hit.rss / MIB:.1f} MiB, {hit.cpu:.2f} cpu-s against the limit's "
                          f"{size / limit:.2f}; {load()}", flush=True)
                shutil.rmtree(cache)
    shutil.rmtree(work)
    return result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--sizes", default="1,4")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--disk", default="/var/tmp")
    parser.add_argument("--tmpfs", default="/dev/shm")
    args = parser.parse_args()
    root = Path(tempfile.mkdtemp(prefix="molv-download-bench-", dir=args.disk))
    caches = {"disk": root, "tmpfs": Path(tempfile.mkdtemp(prefix="molv-download-bench-",
                                                           dir=args.tmpfs))}
    try:
        results = [bench_size(args.probe, int(s), root / f"{s}g", caches, args.rounds)
                   for s in args.sizes.split(",")]
    finally:
        for folder in (root, caches["tmpfs"]):
            shutil.rmtree(folder, ignore_errors=True)
    for r in results:
        print(f"{r['gib']} GiB in 64 MiB parts, {len(r['hit'])} rounds:")
        for where, ratios in r["miss"].items():
            print(f"  download into an empty cache on {where} / curl | openssl dgst: "
                  f"{spread(ratios)} (goal >= 1.0), peak {r['rss'][where] / MIB:.1f} MiB "
                  f"(goal < 32 MiB)")
            print(f"    processor seconds: download median {median(r['cpu'][where]):.2f}, "
                  f"curl | openssl dgst {median(r['pipe_cpu'][where]):.2f}")
            print(f"    against curl | tee FILE | openssl dgst -sha256, sync FILE (the same "
                  f"writing and flush): {spread(r['same'][where])}")
        print(f"  cache hit / openssl speed -evp sha256: {spread(r['hit'])} (goal >= 0.9), "
              f"peak {r['hit_rss'] / MIB:.1f} MiB")
        print(f"    against openssl speed -elapsed (by the clock, as molv): "
              f"{spread(r['hit_clocked'])}")
        print(f"    processor seconds of the hit: median {median(r['hit_cpu']):.2f}, the limit's "
              f"{(r['gib'] << 30) / median(r['limits']):.2f}")
    print(f"({load()})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
