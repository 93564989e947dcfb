#!/usr/bin/python3
"""Writing a preload bundle (objects copied in, hashed, flushed) against the standard tools doing
the same work in the same rounds, each pass timed on its own: `cp` of the same objects, `sync` of
the copies, and `openssl dgst -sha256` of the copies. A manifest- and configuration-sized object,
then six layers of random bytes making up the rest. Peak memory per size.

    bench/bundle_write.py [BUILD_DIR] [--sizes MIB,MIB] [--rounds 3] [--work DIR]
"""

from __future__ import annotations

import hashlib
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import MIB, Paired, remove, shell, sized_main, timed, warm  # noqa: E402

LAYERS = 6


def random_file(path: Path, size: int, seed: str) -> None:
    subprocess.run(["sh", "-c", f"head -c {size} /dev/zero | openssl enc -aes-128-ctr "
                    f"-pass pass:{seed} -nosalt -pbkdf2 > '{path}'"], check=True)
    path.chmod(0o600)


def one(tool: Path, work: Path, mib: int, rounds: int) -> Paired:
    objects, copies, bundle = work / "objects", work / "copies", work / "bundle"
    objects.mkdir(mode=0o700)
    copies.mkdir(mode=0o700)
    random_file(objects / "manifest", 1200, "manifest")
    random_file(objects / "config", 3000, "config")
    for i in range(1, LAYERS + 1):
        random_file(objects / f"layer{i}", mib * MIB // LAYERS + i * 4099, f"layer{i}")
    files = sorted(objects.iterdir())
    with open(work / "list", "w") as f:
        for o in files:
            h = hashlib.sha256()
            with open(o, "rb") as data:
                while chunk := data.read(4 << 20):
                    h.update(chunk)
            f.write(f"sha256:{h.hexdigest()} {o}\n")
    names = " ".join(f"'{o}'" for o in files)
    copied = " ".join(f"'{copies / o.name}'" for o in files)

    def molv():
        remove(bundle)
        return timed([str(tool), str(bundle), str(work / "list")])

    def reference():
        remove(*(copies / o.name for o in files))
        warm(*files)
        return [("cp objects", shell(f"cp {names} '{copies}/'").seconds),
                ("sync copies", shell(f"sync {copied}").seconds),
                ("openssl dgst -sha256 copies", shell(f"openssl dgst -sha256 {copied}").seconds)]

    warm(*files)
    p = Paired(f"bundle Write of {mib} MiB in {len(files)} objects", molv, reference).run(rounds)
    p.report(" (goal <= 1.0)")
    return p


if __name__ == "__main__":
    sys.exit(sized_main("bench/molv_bundle_write", "300,2048", "objects", one))
