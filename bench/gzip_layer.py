#!/usr/bin/python3
"""Rebuilding a verified layer from its gzip full object (written and hashed) against
`gzip -dc full.gz | openssl dgst -sha256` of the same object, paired in each round. The layer is
like a real one: a tar of the system's programs, libraries and text, repeated to size. Goal: the
rebuild's throughput at least 0.9 of the pipe's (time ratio at most 1.11). Peak memory per size.

    bench/gzip_layer.py [BUILD_DIR] [--sizes MIB,MIB] [--rounds 3] [--work DIR]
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


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--sizes", default="300,1024", help="MiB of layer, per size")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()
    tool = Path(args.build) / "bench/molv_gzip_layer"
    if not tool.exists():
        print(f"build {tool} first (release preset)", file=sys.stderr)
        return 2
    print(load())
    results = []
    for mib in (int(m) for m in args.sizes.split(",")):
        work = Path(tempfile.mkdtemp(prefix="molv-gzip-bench-", dir=args.work))
        try:
            full, layer = work / "full.gz", work / "layer"
            size = mib * MIB
            subprocess.run(
                ["bash", "-c", f"set -o pipefail; tar -cf - /usr/bin /usr/lib /usr/share/doc "
                 f"2>/dev/null | head -c {size} > '{work}/sample' || true; "
                 f"while (( $(stat -c %s '{work}/sample') < {size} )); do "
                 f"cat '{work}/sample' '{work}/sample' | head -c {size} > '{work}/grown'; "
                 f"mv '{work}/grown' '{work}/sample'; done; "
                 f"gzip -6 -c '{work}/sample' > '{full}'; "
                 f"sha256sum '{work}/sample' | cut -d' ' -f1 > '{work}/want'; "
                 f"rm '{work}/sample'"], check=True)
            want = (work / "want").read_text().strip()

            def molv():
                remove(layer)
                run = timed([str(tool), str(full), str(size), str(layer)])
                assert run.stdout.decode().split()[-1] == want, run.stdout
                return run

            def reference():
                return [pass_of("gzip -dc full.gz | openssl dgst -sha256",
                                f"gzip -dc '{full}' | openssl dgst -sha256", full)]

            subprocess.run(["cat", str(full)], stdout=subprocess.DEVNULL, check=True)
            p = Paired(f"layer rebuild of {mib} MiB ({full.stat().st_size / 1e6:.0f} MB gzip)",
                       molv, reference)
            print(p.name, flush=True)
            p.run(args.rounds)
            p.report(" (goal <= 1.11)")
            results.append((mib, p.peak()))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("peak resident memory: " + ", ".join(f"{m} MiB layer {r / MIB:.0f} MiB"
                                               for m, r in results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
