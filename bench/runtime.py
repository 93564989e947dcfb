#!/usr/bin/python3
"""Runtime-build benchmark: PrepareSD of a synthetic full-size SD runtime base (sparse, xz -T0 at
the default level) for a 16 GiB card, against the three passes the build must make, done by the
standard tools in the same rounds: `xz -T0 -dc base.img.xz | openssl dgst -sha256` (the
decompression proved against the signed digest), then `openssl dgst -sha256` of the artifact
twice (the base builder's digest, and the SD builder's after retargeting). Peak memory for each
amount of data.

    bench/runtime.py [BUILD_DIR] [--data MIB,MIB] [--rounds 3] [--work DIR]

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

from paired import MIB, Paired, load, pass_of, remove, timed  # noqa: E402

DISK_BYTES = 16 << 30


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--data", default="300,2048", help="MiB of non-zero data, per size")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()
    tool = Path(args.build) / "bench/molv_runtime_bench"
    if not tool.exists():
        print(f"build {tool} first: cmake --preset release && cmake --build --preset release",
              file=sys.stderr)
        return 2
    print(load())
    results = []
    for mib in (int(m) for m in args.data.split(",")):
        work = Path(tempfile.mkdtemp(prefix="molv-runtime-bench-", dir=args.work))
        try:
            base, xz, out = work / "base.img", work / "base.img.xz", work / "out.molv"
            descriptor = work / "descriptor.json"
            with open(descriptor, "wb") as d:
                subprocess.run([str(tool), "base", str(base), str(mib * MIB)], stdout=d,
                               check=True)
            subprocess.run(["xz", "-T0", str(base)], check=True)

            def molv():
                remove(out)
                return timed([str(tool), "prepare", str(xz), str(out), str(descriptor),
                              str(DISK_BYTES)])

            def reference():
                return [pass_of("xz -T0 -dc base.img.xz | openssl dgst -sha256",
                                f"xz -T0 -dc '{xz}' | openssl dgst -sha256", xz),
                        pass_of("openssl dgst -sha256 artifact (base builder's digest)",
                                f"openssl dgst -sha256 '{out}'", out),
                        pass_of("openssl dgst -sha256 artifact (SD builder's digest)",
                                f"openssl dgst -sha256 '{out}'")]

            subprocess.run(["cat", str(xz)], stdout=subprocess.DEVNULL, check=True)
            p = Paired(f"PrepareSD, {DISK_BYTES >> 30} GiB card, base with {mib} MiB of data "
                       f"({xz.stat().st_size / 1e6:.0f} MB compressed)", molv, reference)
            print(p.name, flush=True)
            p.run(args.rounds)
            allocated = out.stat().st_blocks * 512
            p.report(" (goal <= 0.7)")
            print(f"  artifact allocated {allocated / MIB:.0f} MiB (data + 16 MiB = {mib + 16} MiB)")
            results.append((mib, p.peak()))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("peak resident memory: " + ", ".join(f"{m} MiB of data {r / MIB:.0f} MiB"
                                               for m, r in results) + " (goal < 128 MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
