#!/usr/bin/python3
"""Whole-preparation benchmark: Prepare of a synthetic full-size installer base (sparse, xz -T0
at the default level) against the two passes it must make, done by the standard tools in the
same rounds: `xz -T0 -dc base.img.xz | openssl dgst -sha256` (the decompression proved against
the signed digest) and `openssl dgst -sha256` of the finished image (the builder's digest). Also
against the limit of two in-memory SHA-256 passes. Peak memory for each amount of data.

    bench/prepare.py [BUILD_DIR] [--image-bytes N] [--data MIB,MIB] [--rounds 3] [--work DIR]

BUILD_DIR is a release build (default build/release). The work folder (default a new folder under
/var/tmp) needs about 3 x the largest amount of data.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import MIB, Paired, load, pass_of, remove, sha256_rate, spread, timed  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--image-bytes", type=int, default=10_772_021_248)
    parser.add_argument("--data", default="300,2048", help="MiB of non-zero data, per size")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()
    tool = Path(args.build) / "bench/molv_prepare_bench"
    if not tool.exists():
        print(f"build {tool} first: cmake --preset release && cmake --build --preset release",
              file=sys.stderr)
        return 2
    rate = sha256_rate()
    print(f"SHA-256 in memory (openssl speed -evp sha256, 4 MiB blocks) {rate / 1e9:.2f} GB/s; "
          f"{load()}")
    results = []
    for mib in (int(m) for m in args.data.split(",")):
        work = Path(tempfile.mkdtemp(prefix="molv-prepare-bench-", dir=args.work))
        try:
            base, xz, out = work / "base.img", work / "base.img.xz", work / "out.img"
            descriptor = work / "descriptor.json"
            with open(descriptor, "wb") as d:
                subprocess.run([str(tool), "base", str(base), str(args.image_bytes),
                                str(mib * MIB)], stdout=d, check=True)
            subprocess.run(["xz", "-T0", str(base)], check=True)

            def molv():
                remove(out)
                return timed([str(tool), "prepare", str(xz), str(out), str(descriptor)])

            def reference():
                return [pass_of("xz -T0 -dc base.img.xz | openssl dgst -sha256",
                                f"xz -T0 -dc '{xz}' | openssl dgst -sha256", xz),
                        pass_of("openssl dgst -sha256 image (builder's digest)",
                                f"openssl dgst -sha256 '{out}'", out)]

            # The base warm for molv's first round as for every later one.
            subprocess.run(["cat", str(xz)], stdout=subprocess.DEVNULL, check=True)
            p = Paired(f"Prepare, {args.image_bytes} byte image with {mib} MiB of data "
                       f"({xz.stat().st_size / 1e6:.0f} MB compressed)", molv, reference)
            print(p.name, flush=True)
            p.run(args.rounds)
            allocated = out.stat().st_blocks * 512
            limit = 2 * args.image_bytes / rate
            p.report(" (goal <= 0.7)")
            print(f"  limit, two SHA-256 passes in memory: {limit:.2f} s, molv / limit "
                  f"{spread([r.molv.seconds / limit for r in p.rounds])}")
            print(f"  output allocated {allocated / MIB:.0f} MiB (data + 16 MiB = {mib + 16} MiB)")
            results.append((mib, p.peak()))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("peak resident memory: " + ", ".join(f"{m} MiB of data {r / MIB:.0f} MiB"
                                               for m, r in results) + " (goal < 128 MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
