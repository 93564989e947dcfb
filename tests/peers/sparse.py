"""SHA-256 and comparison of large sparse files read from outside, without reading their holes.

A full-size image or card is nearly all holes; reading a hole costs the kernel as much as hashing
it, so only the file's data extents are read and the holes are hashed as the zeros they are.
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


def _update(digest, fd: int, at: int, end: int) -> None:
    """Hashes bytes [at, end) of fd; a range past the file's end fails."""
    while at < end:
        data = _next_data(fd, at, end)
        while at < data:
            n = min(_CHUNK, data - at)
            digest.update(_ZERO[:n])
            at += n
        hole = min(os.lseek(fd, at, os.SEEK_HOLE), end) if at < end else end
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


def same_bytes(path: Path, other: Path, length: int) -> bool:
    """Whether the two files' first length bytes are equal; only where either holds data are
    they read."""
    with open(path, "rb") as a, open(other, "rb") as b:
        fa, fb = a.fileno(), b.fileno()
        if min(os.fstat(fa).st_size, os.fstat(fb).st_size) < length:
            return False
        at = 0
        while at < length:
            at = min(_next_data(fa, at, length), _next_data(fb, at, length))
            if at >= length:
                break
            n = min(_CHUNK, length - at)
            if os.pread(fa, n, at) != os.pread(fb, n, at):
                return False
            at += n
    return True
