"""A run-wide fixture is made once however many files ask for it at the same time, is made again
when a test changed it, and without a run cache is made in the caller's own folder."""

import subprocess
import sys
from pathlib import Path

from peers import runcache

TESTS = Path(__file__).resolve().parent.parent
# Each process asks for the same entry and prints what it got; the making one also says so.
ASK = """
import sys, time
sys.path.insert(0, sys.argv[1])
from pathlib import Path
from peers import runcache

def make_entry(folder, size):
    print("made", flush=True)
    time.sleep(0.3)  # a slow maker: the other processes must wait for it, not make their own
    (folder / "data").write_bytes(b"x" * size)
    return {"size": size}

folder, value = runcache.shared("entry", make_entry, 5, fallback=Path(sys.argv[2]))
print(folder, value["size"], (folder / "data").stat().st_size)
"""


def ask(cache: Path | None, fallback: Path, count: int = 1) -> list[str]:
    env = {"PATH": "/usr/bin:/bin"} | ({"MOLV_TEST_CACHE": str(cache)} if cache else {})
    script = fallback.parent / "ask.py"
    script.write_text(ASK)
    processes = [subprocess.Popen([sys.executable, str(script), str(TESTS), str(fallback)],
                                  stdout=subprocess.PIPE, text=True, env=env)
                 for _ in range(count)]
    outputs = [p.communicate(timeout=60)[0] for p in processes]
    assert [p.returncode for p in processes] == [0] * count
    return outputs


def test_made_once_for_files_that_ask_side_by_side_and_again_once_changed(tmp_path):
    cache = tmp_path / "cache"
    outputs = ask(cache, tmp_path / "unused", count=3)
    folder = outputs[0].split()[-3]
    got = f"{folder} 5 5\n"
    assert sorted(outputs) == sorted([f"made\n{got}", got, got]), outputs
    assert Path(folder).parent == cache and Path(folder).stat().st_mode & 0o777 == 0o700

    with open(Path(folder) / "data", "ab") as f:
        f.write(b"changed by a test")
    [again] = ask(cache, tmp_path / "unused")
    assert again.splitlines() == ["made", f"{folder} 5 5"]
    assert not (tmp_path / "unused").exists()


def test_without_a_run_cache_each_caller_makes_its_own(tmp_path):
    outputs = ask(None, tmp_path / "own") + ask(None, tmp_path / "own2")
    assert [out.splitlines() for out in outputs] == [["made", f"{tmp_path / 'own'} 5 5"],
                                                     ["made", f"{tmp_path / 'own2'} 5 5"]]
    assert (tmp_path / "own").stat().st_mode & 0o777 == 0o700


def test_an_entry_is_named_by_what_makes_it(tmp_path, monkeypatch):
    monkeypatch.setenv("MOLV_TEST_CACHE", str(tmp_path))

    def make_entry(folder, size):
        (folder / "data").write_bytes(b"y" * size)
        return {"size": size}

    small, _ = runcache.shared("entry", make_entry, 1, fallback=tmp_path / "unused")
    large, value = runcache.shared("entry", make_entry, 2, fallback=tmp_path / "unused")
    assert small != large and value == {"size": 2}
    assert (small / "data").read_bytes() == b"y" and (large / "data").read_bytes() == b"yy"
