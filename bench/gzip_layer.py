#!/usr/bin/python3
"""Rebuilding a verified layer from its gzip full object (written and hashed) against
`gzip -dc full.gz | openssl dgst -sha256` of the same object, paired in each round. The layer is
like a real one: a tar of the system's programs, libraries and text, repeated to size. Goal: the
rebuild's throughput at least 0.9 of the pipe's (time ratio at most 1.11). Peak memory per size.

    bench/gzip_layer.py [BUILD_DIR] [--sizes MIB,MIB] [--rounds 3] [--work DIR]
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import MIB, Paired, pass_of, remove, sized_main, timed, warm  # noqa: E402


def one(tool: Path, work: Path, mib: int, rounds: int) -> Paired:
    full, layer, sample = work / "full.gz", work / "layer", work / "sample"
    size = mib * MIB
    subprocess.run(
        ["bash", "-c", f"tar -cf - /usr/bin /usr/lib /usr/share/doc 2>/dev/null | "
         f"head -c {size} > '{sample}' || true; "
         f"while (( $(stat -c %s '{sample}') < {size} )); do "
         f"cat '{sample}' '{sample}' | head -c {size} > '{work}/grown'; "
         f"mv '{work}/grown' '{sample}'; done; "
         f"gzip -6 -c '{sample}' > '{full}'; sha256sum '{sample}' > '{work}/want'"], check=True)
    want = (work / "want").read_text().split()[0]
    remove(sample)

    def molv():
        remove(layer)
        run = timed([str(tool), str(full), str(size), str(layer)])
        assert run.stdout.decode().split()[-1] == want, run.stdout
        return run

    def reference():
        return [pass_of("gzip -dc full.gz | openssl dgst -sha256",
                        f"gzip -dc '{full}' | openssl dgst -sha256", full)]

    warm(full)
    p = Paired(f"layer rebuild of {mib} MiB ({full.stat().st_size / 1e6:.0f} MB gzip)", molv,
               reference).run(rounds)
    p.report(" (goal <= 1.11)")
    return p


if __name__ == "__main__":
    sys.exit(sized_main("bench/molv_gzip_layer", "300,1024", "layer", one))
