"""Fixtures that several test files need, made once per test run instead of once per file.

CTest names the run's cache folder in MOLV_TEST_CACHE; without it (pytest run by hand) each caller
gets a fresh folder of its own. An entry's folder is named by what makes it (the source of the making
function's file, its name and its arguments), so a changed fixture never finds an old entry. Files that run side by
side take the entry's lock, so one makes it and the others wait and reuse it. A test that changes a
file of an entry changes its size or time, and the next user then makes the entry again.
"""

from __future__ import annotations

import fcntl
import hashlib
import inspect
import json
import os
import shutil
from pathlib import Path
from typing import Callable

_READY = "ready.json"


def _stamps(folder: Path) -> dict:
    return {p.name: [p.stat().st_size, p.stat().st_mtime_ns]
            for p in sorted(folder.iterdir()) if p.name != _READY and p.is_file()}


def shared(name: str, make: Callable[..., dict], *args, fallback: Path) -> tuple[Path, dict]:
    """The folder of entry `name` and what `make(folder, *args)` returned when it made it (a JSON
    value). fallback is the folder to make it in when the run has no cache."""
    root = os.environ.get("MOLV_TEST_CACHE")
    if not root:
        fallback.mkdir(parents=True, exist_ok=True)
        fallback.chmod(0o700)
        return fallback, make(fallback, *args)
    source = inspect.getsource(inspect.getmodule(make))
    key = hashlib.sha256(json.dumps([source, make.__name__, args], default=str).encode())
    folder = Path(root) / f"{name}-{key.hexdigest()[:16]}"
    Path(root).mkdir(mode=0o700, parents=True, exist_ok=True)
    with open(Path(root) / f"{folder.name}.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ready = folder / _READY
        if ready.exists():
            record = json.loads(ready.read_text())
            if record["stamps"] == _stamps(folder):
                return folder, record["value"]
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(mode=0o700)
        value = make(folder, *args)
        ready.write_text(json.dumps({"value": value, "stamps": _stamps(folder)}))
        return folder, value
