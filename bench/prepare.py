#!/usr/bin/python3
"""Whole-preparation benchmark: Prepare of a synthetic full-size installer base (sparse, xz -T0
at the default level) against the two passes it must make, done by the standard tools in the
same rounds: `xz -T0 -dc base.img.xz | openssl dgst -sha256` (the decompression proved against
the signed digest) and `openssl dgst -sha256` of the finished image (the builder's digest). Also
against the limit of two in-memory SHA-256 passes. Peak memory for each amount of data.

    bench/prepare.py [BUILD_DIR] [--sizes MIB,MIB] [--rounds 3] [--work DIR]

--sizes are MiB of non-zero data in the base; the work folder needs about 3 x the largest.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import MIB, Paired, pass_of, remove, sha256_rate, sized_main, spread, timed, warm  # noqa: E402,E501

IMAGE_BYTES = 10_772_021_248


def one(tool: Path, work: Path, mib: int, rounds: int) -> Paired:
    base, xz, out = work / "base.img", work / "base.img.xz", work / "out.img"
    descriptor = work / "descriptor.json"
    with open(descriptor, "wb") as d:
        subprocess.run([str(tool), "base", str(base), str(IMAGE_BYTES), str(mib * MIB)],
                       stdout=d, check=True)
    subprocess.run(["xz", "-T0", str(base)], check=True)

    def molv():
        remove(out)
        return timed([str(tool), "prepare", str(xz), str(out), str(descriptor)])

    def reference():
        return [pass_of("xz -T0 -dc base.img.xz | openssl dgst -sha256",
                        f"xz -T0 -dc '{xz}' | openssl dgst -sha256", xz),
                pass_of("openssl dgst -sha256 image (builder's digest)",
                        f"openssl dgst -sha256 '{out}'", out)]

    warm(xz)  # for molv's first round as for every later one
    rate = sha256_rate()
    p = Paired(f"Prepare, {IMAGE_BYTES} byte image with {mib} MiB of data "
               f"({xz.stat().st_size / 1e6:.0f} MB compressed)", molv, reference).run(rounds)
    p.report(" (goal <= 0.7)")
    limit = 2 * IMAGE_BYTES / rate
    print(f"  limit, two SHA-256 passes at {rate / 1e9:.2f} GB/s (openssl speed -evp sha256)"
          f": {limit:.2f} s, molv / limit {spread([r.molv.seconds / limit for r in p.rounds])}")
    print(f"  output allocated {out.stat().st_blocks * 512 / MIB:.0f} MiB (data + 16 MiB = "
          f"{mib + 16} MiB)")
    return p


if __name__ == "__main__":
    sys.exit(sized_main("bench/molv_prepare_bench", "300,2048", "data", one))
