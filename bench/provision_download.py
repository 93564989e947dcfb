#!/usr/bin/python3
"""Whole-command benchmark of the base-image download and cache hit.

A base image of SIZE GiB in 64 MiB parts is pushed into Debian's distribution registry on
loopback (plain HTTP, token authentication), and the probe program proves the release and
downloads the base into an empty cache; then runs again for a cache hit. In the same run:
`curl -s URL... | openssl dgst -sha256` over the same parts (one connection), and
`openssl speed -evp sha256` with 4 MiB blocks, the one-core SHA-256 limit. Prints throughputs,
peak resident memory and the ratios.

    bench/provision_download.py PROBE [--sizes 1,4] [--work DIR]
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

from peers import platform  # noqa: E402
from peers.docker_registry import DockerRegistry  # noqa: E402
from peers.management import ArtifactGrants, ManagementService  # noqa: E402

PART = 64 << 20
GB = 1e9


def sha256_limit() -> float:
    out = subprocess.run(["openssl", "speed", "-evp", "sha256", "-bytes", str(4 << 20),
                          "-seconds", "3"], capture_output=True, text=True).stdout
    line = [ln for ln in out.splitlines() if ln.startswith("sha256")][-1]
    return float(re.findall(r"([\d.]+)k", line)[-1]) * 1000


def measure(cmd, env, work: Path):
    """Runs cmd under /usr/bin/time (so that the peak resident memory is the command's own, not
    that of this script's fork): (seconds, peak RSS bytes, CPU seconds, stdout, stderr, status)."""
    report = work / "time.txt"
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", str(report), *cmd], env=env,
                          capture_output=True)
    seconds = time.monotonic() - start
    rss_kib, user, system = report.read_text().split()[-3:]
    return (seconds, int(rss_kib) * 1024, float(user) + float(system), done.stdout, done.stderr,
            done.returncode)


def parts_of(size: int):
    seed = os.urandom(PART)
    for i in range(size // PART):
        yield i.to_bytes(8, "big") + seed[8:]


def bench_size(probe: str, gib: int, work: Path, limit: float) -> dict:
    size = gib << 30
    work.mkdir(parents=True)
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

        base = Pushed("installer-sd.img.xz", b"", PART)
        published = platform.publish(team, reg, key, "nanopi-m5", "nvme", "1.0.0", [base],
                                     push_parts=False)
        grants = ArtifactGrants(reg.url, reg.mint)
        service.artifact_grants = grants
        profile = platform.profile(service, team, "plant-1", published, platform_keys=[key],
                                   release_key=release_key, artifacts_origin=reg.url)
        profile_path = work / "profile.json"
        fd = os.open(profile_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, json.dumps(profile).encode())
        os.close(fd)
        cache = work / "cache"
        env = {"PATH": os.environ["PATH"], "HOME": str(work), **service.env(credential)}

        token = reg.mint(repository)
        urls = [f"{reg.url}/v2/{repository}/blobs/{e['digest']}" for e in entries]
        curl = ("curl -s -H 'Authorization: Bearer " + token + "' " + " ".join(urls) +
                " | openssl dgst -sha256")
        t0 = time.monotonic()
        piped = subprocess.run(["sh", "-c", curl], capture_output=True, text=True)
        pipe_seconds = time.monotonic() - t0
        assert whole.hexdigest() in piped.stdout, piped

        miss, miss_rss, miss_cpu, out, err, status = measure(
            [probe, str(profile_path), str(cache)], env, work)
        assert status == 0, err.decode()
        hit, hit_rss, hit_cpu, out2, err2, status = measure(
            [probe, str(profile_path), str(cache)], env, work)
        assert status == 0 and err2 == b"", err2.decode()
    shutil.rmtree(work)
    return {"gib": gib, "miss": size / miss, "miss_rss": miss_rss, "miss_cpu": miss_cpu,
            "hit": size / hit, "hit_rss": hit_rss, "hit_cpu": hit_cpu,
            "pipe": size / pipe_seconds, "load": os.getloadavg()[0]}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--sizes", default="1,4")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    root = Path(args.work or tempfile.mkdtemp(prefix="molv-bench-"))
    limit = sha256_limit()
    print(f"SHA-256 limit (openssl speed -evp sha256, 4 MiB blocks): {limit / GB:.2f} GB/s")
    results = [bench_size(args.probe, int(s), root / f"{s}g", limit)
               for s in args.sizes.split(",")]
    for r in results:
        print(f"{r['gib']} GiB in 64 MiB parts:")
        print(f"  download into an empty cache {r['miss'] / GB:.2f} GB/s, peak RSS "
              f"{r['miss_rss'] / 2**20:.1f} MiB, {r['miss_cpu']:.1f} s CPU")
        print(f"  curl | openssl dgst -sha256  {r['pipe'] / GB:.2f} GB/s")
        print(f"  cache hit re-hash             {r['hit'] / GB:.2f} GB/s, peak RSS "
              f"{r['hit_rss'] / 2**20:.1f} MiB, {r['hit_cpu']:.1f} s CPU")
        print(f"  (load average {r['load']:.1f} on {os.cpu_count()} cores)")
        print(f"  ratio download / pipeline     {r['miss'] / r['pipe']:.2f}  (goal > 1)")
        print(f"  ratio download / SHA-256      {r['miss'] / limit:.2f}  (goal >= 0.7)")
        print(f"  ratio hit / SHA-256           {r['hit'] / limit:.2f}  (goal >= 0.9)")
    if len(results) > 1:
        small, large = results[0], results[-1]
        print(f"peak RSS {large['gib']} GiB / {small['gib']} GiB: "
              f"{large['miss_rss'] / small['miss_rss']:.3f} (goal within 5 %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
