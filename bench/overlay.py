#!/usr/bin/python3
"""Overlay layers of a folder of mixed files (a few large, many small; content like a real
layer's: the system's programs, libraries and text) against
`tar --format=pax --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - DIR | gzip -6 |
openssl dgst -sha256` plus one `openssl dgst -sha256` of the archive, paired in each round. The
folder is split into subfolders of at most 240 MiB, since a layer holds at most 256 MiB; molv
builds one layer per subfolder, each on the image the one before made, as dev sync does. Goal:
molv's time at most the reference's (ratio <= 1.00), and peak memory flat: the two sizes within
10 %.

    bench/overlay.py [BUILD_DIR] [--sizes MIB,MIB] [--rounds 3] [--work DIR]
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from paired import MIB, Paired, pass_of, sized_main, timed, warm  # noqa: E402

PART = 240 * MIB
LARGE = (48 * MIB, 32 * MIB)
SMALL = (4 << 10, 96 << 10)


def sample(work: Path) -> bytes:
    path = work / "sample"
    subprocess.run(["bash", "-c", f"tar -cf - /usr/bin /usr/lib /usr/share/doc 2>/dev/null | "
                    f"head -c {64 * MIB} > '{path}' || true"], check=True)
    data = path.read_bytes()
    path.unlink()
    return data


def piece(data: bytes, at: int, n: int) -> bytes:
    """n bytes of data from at on, wrapping round at its end."""
    out = data[at:at + n]
    while len(out) < n:
        out += data[:n - len(out)]
    return out


def make_tree(root: Path, size: int, data: bytes) -> None:
    """Subfolders of PART bytes each: two large files, then small ones of growing sizes."""
    at, part = 0, 0
    while size > 0:
        folder = root / f"part{part:03}"
        (folder / "lib").mkdir(parents=True)
        left = min(size, PART)
        size -= left
        for k, large in enumerate(LARGE):
            n = min(large, left)
            (folder / "lib" / f"large{k}.bin").write_bytes(piece(data, at, n))
            at = (at + 7919 * MIB // 13) % len(data)
            left -= n
        k = 0
        while left > 0:
            n = min(left, SMALL[0] + (k * 7907) % (SMALL[1] - SMALL[0]))
            sub = folder / f"d{k // 200:03}"
            sub.mkdir(exist_ok=True)
            (sub / f"f{k:05}.txt").write_bytes(piece(data, at, n))
            at = (at + n * 31 + 4096) % len(data)
            left -= n
            k += 1
        part += 1


def one(tool: Path, work: Path, mib: int, rounds: int) -> Paired:
    tree, out, archive = work / "tree", work / "out", work / "archive.tar"
    make_tree(tree, mib * MIB, sample(work))
    tar = ("tar --format=pax --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner"
           f" -C '{work}' -cf - tree")
    subprocess.run(["bash", "-c", f"{tar} > '{archive}'"], check=True)

    def molv():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        run = timed([str(tool), str(tree), str(out)])
        assert run.stdout.decode().split()[-1].startswith("sha256:"), run.stdout
        return run

    def reference():
        subprocess.run(["bash", "-c", f"find '{tree}' -type f -exec cat {{}} + > /dev/null"],
                       check=True)
        return [pass_of("tar | gzip -6 | openssl dgst", f"{tar} | gzip -6 | openssl dgst -sha256"),
                pass_of("openssl dgst archive", f"openssl dgst -sha256 '{archive}'", archive)]

    warm(archive)
    p = Paired(f"overlay of {mib} MiB in {len(list(tree.iterdir()))} layers", molv,
               reference).run(rounds)
    p.report(" (goal <= 1.00)")
    return p


if __name__ == "__main__":
    sys.exit(sized_main("bench/molv_overlay", "1024,4096", "files", one))
