"""SHA-256 and comparison of large sparse files read from outside, without reading their holes.

A full-size image or card is nearly all holes; reading a hole costs the kernel as much as hashing
it, so only the file's data extents are read. A digest hashes the holes as the zeros they are; a
comparison reads only the extents and checks the other file's bytes there, so a hole of both is
never touched at all.
"""

from __future__ import annotations

import hashlib
import os
from pathlib import Path

_CHUNK = 4 << 20
_ZERO = memoryview(bytes(_CHUNK))


def _next_data(fd: int, at: int, end: int) -> int:
    try:
        return min(os.lseek(fd, at, os.SEEK_DATA), end)
    except OSError:  # nothing but a hole up to the file's end
        return end


def _next_hole(fd: int, at: int, end: int) -> int:
    """Where the data extent that holds at ends (the file's end counts as a hole)."""
    return min(os.lseek(fd, at, os.SEEK_HOLE), end)


def _update(digest, fd: int, at: int, end: int) -> None:
    """Hashes bytes [at, end) of fd; a range past the file's end fails."""
    while at < end:
        data = _next_data(fd, at, end)
        while at < data:
            n = min(_CHUNK, data - at)
            digest.update(_ZERO[:n])
            at += n
        hole = _next_hole(fd, at, end) if at < end else end
        while at < hole:
            chunk = os.pread(fd, min(_CHUNK, hole - at), at)
            assert chunk, ("short file", at)
            digest.update(chunk)
            at += len(chunk)
    assert end <= os.fstat(fd).st_size, ("short file", end)


def sha256_of_ranges(path: Path, ranges) -> str:
    """The digest of the file's bytes in the (offset, length) ranges, one after another."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for offset, length in ranges:
            _update(digest, f.fileno(), offset, offset + length)
    return digest.hexdigest()


def sha256_of(path: Path, length: int | None = None) -> str:
    """The digest of the file's first length bytes (all of it by default)."""
    if length is None:
        length = Path(path).stat().st_size
    return sha256_of_ranges(path, [(0, length)])


def _is_zero(data: bytes) -> bool:
    return data.count(0) == len(data)


def same_bytes(path: Path, other: Path, length: int) -> bool:
    """Whether the two files' first length bytes are equal. Only where either holds data is
    anything read: where both do, their bytes are compared; where one has a hole, the other's
    bytes must be zeros; where both have holes, nothing is read."""
    with open(path, "rb") as a, open(other, "rb") as b:
        fa, fb = a.fileno(), b.fileno()
        if min(os.fstat(fa).st_size, os.fstat(fb).st_size) < length:
            return False
        at = 0
        while at < length:
            da, db = _next_data(fa, at, length), _next_data(fb, at, length)
            at = min(da, db)
            if at >= length:
                break
            # The stretch up to the next place where either file goes from data to hole or back.
            ends = [at + _CHUNK, length]
            for fd, data in ((fa, da), (fb, db)):
                ends.append(_next_hole(fd, at, length) if data == at else data)
            n = min(ends) - at
            left = os.pread(fa, n, at) if da == at else None
            right = os.pread(fb, n, at) if db == at else None
            if left is not None and len(left) != n or right is not None and len(right) != n:
                return False  # shrunk while being read
            if left is None:
                same = _is_zero(right)
            elif right is None:
                same = _is_zero(left)
            else:
                same = left == right
            if not same:
                return False
            at += n
    return True
