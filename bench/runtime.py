#!/usr/bin/python3
"""Runtime-build benchmark: PrepareSD of a synthetic full-size SD runtime base (sparse, xz -T0 at
the default level) for a 16 GiB card, against the three passes the build must make, done by the
standard tools in the same rounds: `xz -T0 -dc base.img.xz | openssl dgst -sha256` (the
decompression proved against the signed digest), then `openssl dgst -sha256` of the artifact
twice (the base builder's digest, and the SD builder's after retargeting). Peak memory for each
amount of data.

    bench/runtime.py [BUILD_DIR] [--sizes MIB,MIB] [--rounds 3] [--work DIR]

--sizes are MiB of non-zero data in the base; the work folder needs about 3 x the largest.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import MIB, Paired, pass_of, remove, sized_main, timed, warm  # noqa: E402

DISK_BYTES = 16 << 30


def one(tool: Path, work: Path, mib: int, rounds: int) -> Paired:
    base, xz, out = work / "base.img", work / "base.img.xz", work / "out.molv"
    descriptor = work / "descriptor.json"
    with open(descriptor, "wb") as d:
        subprocess.run([str(tool), "base", str(base), str(mib * MIB)], stdout=d, check=True)
    subprocess.run(["xz", "-T0", str(base)], check=True)

    def molv():
        remove(out)
        return timed([str(tool), "prepare", str(xz), str(out), str(descriptor), str(DISK_BYTES)])

    def reference():
        return [pass_of("xz -T0 -dc base.img.xz | openssl dgst -sha256",
                        f"xz -T0 -dc '{xz}' | openssl dgst -sha256", xz),
                pass_of("openssl dgst -sha256 artifact (base builder's digest)",
                        f"openssl dgst -sha256 '{out}'", out),
                pass_of("openssl dgst -sha256 artifact (SD builder's digest)",
                        f"openssl dgst -sha256 '{out}'")]

    warm(xz)
    p = Paired(f"PrepareSD, {DISK_BYTES >> 30} GiB card, base with {mib} MiB of data "
               f"({xz.stat().st_size / 1e6:.0f} MB compressed)", molv, reference).run(rounds)
    p.report(" (goal <= 0.7)")
    print(f"  artifact allocated {out.stat().st_blocks * 512 / MIB:.0f} MiB (data + 16 MiB = "
          f"{mib + 16} MiB)")
    return p


if __name__ == "__main__":
    sys.exit(sized_main("bench/molv_runtime_bench", "300,2048", "data", one))
