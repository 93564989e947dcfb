"""Crash safety of `molv provision prepare`: the installer preparation is killed (SIGKILL, and in
some trials interrupted with SIGINT, as Ctrl+C does) at random moments of its run, and after each
trial what the user is left with is checked:

- the output does not exist (nor its receipt); or
- it is the complete image with its receipt, equal to those of an undisturbed run; or
- it is the complete image without a receipt (the window between the export's link and its
  receipt), identical in digest and size to the undisturbed run's, which is what a repeated
  export accepts before writing the missing receipt;
- the cache holds only verified entries (name = SHA-256 of the content);
- an interrupted run that failed left no output; one that the signal itself ended (it came before
  the command began, or while a finished run was leaving) left none or the complete image with
  its receipt;
- after an interrupt nothing temporary is left; after SIGKILL the temporary folders and files that
  the dying process could not remove are counted and shown (no later run removes another run's);
- a run after every trial that began with an empty cache, on that cache, succeeds and leaves nothing temporary of
  its own.

Each trial draws a phase of an undisturbed, watched run (release chain, download, decompression and
personalisation, receipt check, export), then a moment within it; every second trial starts from an
empty cache, the others skip the download, and every fourth is an interrupt. MOLV_KILL_TRIALS
(default 4: both caches, killed and interrupted; raise it for a longer search) and MOLV_KILL_SEED
choose the trials; the seed, the trial count and what each phase saw are printed.
"""

from __future__ import annotations

import collections
import hashlib
import json
import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pytest

from peers import bases as testbases
from peers import platform
from peers import registry as fake
from peers.management import ArtifactGrants, ProfileTrust
from provision_user import bases  # noqa: F401 (fixture)

pytestmark = pytest.mark.posix_only(reason="signals and the test bases are the Linux build's")

TRIALS = int(os.environ.get("MOLV_KILL_TRIALS", "4"))
SEED = int(os.environ.get("MOLV_KILL_SEED", str(random.SystemRandom().randrange(1 << 32))))
# Large enough that each phase lasts long enough to be hit, small enough for CI.
IMAGE_BYTES, DATA_BYTES = 512 << 20, 32 << 20
PART = 16 << 20
TEMPORARY = (".provision-", ".molvex-image-")


def sha256(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 << 20):
            h.update(chunk)
    return h.hexdigest()


class Loop:
    def __init__(self, molv, ca, service, registry, bases, tmp: Path):
        self.molv, self.ca, self.tmp = molv, ca, tmp
        team = service.state.add_team("acme")
        team.add_fleet("plant-1")
        credential = team.add_token()
        key, release_key = platform.Key(), platform.Key()
        base = bases.installer(IMAGE_BYTES, DATA_BYTES)
        spi = platform.BaseFile("spi.bin", os.urandom(4096), PART)
        # Without a status protocol the document, and so the image, is the same on every run.
        published = platform.publish(
            team, registry, key, "nanopi-m5", "nvme", "3.1.0",
            [base.file("installer-sd.img.xz", PART), spi],
            testbases.installer_capability(base, status=False))
        self.entry = base.file("installer-sd.img.xz").entry()
        service.artifact_grants = ArtifactGrants(registry.url, registry.issue_token)
        service.profile_trust = ProfileTrust(registry.url, release_key.public_b64,
                                             platform_keys={key.id: key.public_b64})
        self.env = molv.environment(ca, service.env(credential, "plant-1"))
        self.profile = tmp / "profile.json"
        done = subprocess.run(molv.command("provision", "create", "--id", published.record.id,
                                           "--count", "unlimited", "--output",
                                           str(self.profile)),
                              env=self.env, capture_output=True, cwd=molv.cwd)
        assert done.returncode == 0, done.stderr

    def command(self, output: Path, cache: Path) -> list[str]:
        return self.molv.command("provision", "prepare", "--provisioning-profile",
                                 str(self.profile), "--output", str(output), "--cache", str(cache))

    def run(self, output: Path, cache: Path) -> float:
        start = time.monotonic()
        done = subprocess.run(self.command(output, cache), env=self.env, capture_output=True,
                              cwd=self.molv.cwd, timeout=600)
        assert done.returncode == 0, done.stderr
        return time.monotonic() - start

    def timeline(self, folder: Path, output: Path, cache: Path):
        """Runs once undisturbed, watching what it makes: (seconds, [(phase, start, end)])."""
        start = time.monotonic()
        process = self.start(output, cache)
        seen: dict[str, float] = {}
        while process.poll() is None:
            doing = phase(folder, cache, output)
            seen.setdefault(doing, time.monotonic() - start)
            time.sleep(0.02)
        _, err = process.communicate()
        assert process.returncode == 0, err
        total = time.monotonic() - start
        order = ["release chain", "download", "cache verified", "temporary folder made",
                 "decompression and personalisation", "receipt check or export",
                 "export (linked, no receipt)", "export (receipt written)"]
        marks = sorted((seen.get(name, total), name) for name in order if name in seen)
        marks = [(0.0, "release chain")] + [m for m in marks if m[1] != "release chain"]
        windows = []
        for (at, name), (until, _) in zip(marks, marks[1:] + [(total, "")]):
            windows.append(("download" if name == "download" else name, at, max(until, at)))
        assert any(w[0] == "download" for w in windows), windows
        return total, windows

    def start(self, output: Path, cache: Path) -> subprocess.Popen:
        return subprocess.Popen(self.command(output, cache), env=self.env, cwd=self.molv.cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def phase(folder: Path, cache: Path, output: Path) -> str:
    """What the preparation was doing, judged from what it had made when it stopped."""
    if output.exists():
        return "export (receipt written)" if Path(f"{output}.json").exists() else \
            "export (linked, no receipt)"
    work = [folder / n for n in os.listdir(folder) if n.startswith(".provision-")]
    for w in work:
        names = set(os.listdir(w))
        if "installer.img.json" in names:
            return "receipt check or export"
        if "installer.img" in names:
            return "decompression and personalisation"
        return "temporary folder made"
    if cache.exists() and any(n.startswith(".base-") for n in os.listdir(cache)):
        return "download"
    if cache.exists() and any(n.endswith(".img.xz") for n in os.listdir(cache)):
        return "cache verified"
    return "release chain"


def check_cache(cache: Path) -> list[str]:
    """Every entry is verified; returns the temporary download files left behind."""
    if not cache.exists():
        return []
    temporary = []
    for name in os.listdir(cache):
        if name.startswith(".base-"):
            temporary.append(name)
            continue
        assert name.endswith(".img.xz"), name
        assert sha256(cache / name) == name[:-len(".img.xz")], f"unverified cache entry {name}"
    return temporary


def test_kill_at_random_moments(molv, ca, management, bases, tmp_path, capsys):
    service = management()
    with fake.FakeRegistry(ca.issue()) as registry:
        loop = Loop(molv, ca, service, registry, bases, tmp_path)
        rng = random.Random(SEED)

        # An undisturbed run from an empty cache gives the reference and when each phase runs.
        reference_dir = tmp_path / "reference"
        reference_dir.mkdir(mode=0o700)
        reference = reference_dir / "installer.img"
        cold, windows = loop.timeline(reference_dir, reference, tmp_path / "reference-cache")
        warm_cache = tmp_path / "warm-cache"
        loop.run(reference_dir / "warm.img", warm_cache)
        # Watching slows the run a little; the moments are scaled to an unwatched one.
        download = next(w[2] - w[1] for w in windows if w[0] == "download")
        scale = min(1.0, loop.run(reference_dir / "warm-again.img", warm_cache) /
                    max(cold - download, 0.1))
        windows = [(name, start * scale, end * scale) for name, start, end in windows]
        want_sha = sha256(reference)
        want_receipt = json.loads(Path(f"{reference}.json").read_bytes())
        assert want_receipt["imageSHA256"] == want_sha

        seen: collections.Counter[str] = collections.Counter()
        outcomes: collections.Counter[str] = collections.Counter()
        stranded = 0
        for trial in range(TRIALS):
            folder = tmp_path / f"trial-{trial}"
            folder.mkdir(mode=0o700)
            output = folder / "installer.img"
            cache = tmp_path / f"cache-{trial}" if trial % 2 == 0 else warm_cache
            interrupt = trial % 4 == 3
            # A phase is drawn first, then a moment in it, so that the short ones are hit too.
            phases = [w for w in windows if trial % 2 == 0 or w[0] != "download"]
            _, start, end = phases[rng.randrange(len(phases))]
            if trial % 2 == 1 and start > 0:  # a warm cache skips the download
                shift = next(w[2] - w[1] for w in windows if w[0] == "download")
                start, end = max(0.0, start - shift), max(0.0, end - shift)
            delay = rng.uniform(start, end)
            process = loop.start(output, cache)
            time.sleep(delay)
            finished_first = process.poll() is not None
            doing = "finished" if finished_first else phase(folder, cache, output)
            if not finished_first:
                process.send_signal(signal.SIGINT if interrupt else signal.SIGKILL)
            _, err = process.communicate(timeout=120)
            how = "SIGINT" if interrupt else "SIGKILL"
            seen[f"{how} during {doing}"] += 1

            receipt = Path(f"{output}.json")
            if not output.exists():
                assert not receipt.exists(), f"trial {trial}: a receipt without its image"
                outcomes["no output"] += 1
            else:
                assert output.stat().st_size == want_receipt["imageBytes"], f"trial {trial}"
                assert sha256(output) == want_sha, f"trial {trial}: a different image"
                if receipt.exists():
                    assert json.loads(receipt.read_bytes()) == want_receipt, f"trial {trial}"
                    outcomes["complete image and receipt"] += 1
                else:
                    outcomes["identical image without receipt"] += 1
            left = sorted(n for n in os.listdir(folder) if n.startswith(TEMPORARY))
            cache_left = check_cache(cache)
            if interrupt or finished_first:
                assert left == [] and cache_left == [], (trial, left, cache_left, err)
                if not finished_first and process.returncode == -signal.SIGINT:
                    # The signal came while no handler was installed: before the command began,
                    # or after it had finished and was leaving, when the image is complete.
                    assert not output.exists() or receipt.exists(), (trial, err)
                elif not finished_first and process.returncode != 0:
                    assert not output.exists(), \
                        (f"trial {trial}: an interrupted run left output", process.returncode, err)
            else:
                stranded += len(left) + len(cache_left)
                # A dead run's download file would otherwise be mistaken for the next one's.
                for name in cache_left:
                    (cache / name).unlink()

            if trial % 2 == 1:
                continue
            # The next run on the same cache succeeds and leaves nothing of its own behind.
            again = folder / "again.img"
            before = set(os.listdir(folder))
            loop.run(again, cache)
            assert sha256(again) == want_sha
            assert sorted(set(os.listdir(folder)) - before) == ["again.img", "again.img.json"]
            check_cache(cache)

        with capsys.disabled():
            print(f"\nkill loop: seed {SEED}, {TRIALS} trials, undisturbed run {cold:.2f} s: " +
                  ", ".join(f"{name} {start:.2f}-{end:.2f} s" for name, start, end in windows))
            for name, count in sorted(seen.items()):
                print(f"  {count:3d} x {name}")
            for name, count in sorted(outcomes.items()):
                print(f"  outcome {count:3d} x {name}")
            print(f"  temporary entries stranded by SIGKILL: {stranded}")
