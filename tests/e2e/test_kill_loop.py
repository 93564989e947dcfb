"""Crash safety of `molv provision prepare`: the installer preparation is killed (SIGKILL, and in
some trials interrupted with SIGINT, as Ctrl+C does) at random moments of its run, and after each
trial what the user is left with is checked:

- the output does not exist (nor its receipt); or
- it is the complete image with its receipt, equal to those of an undisturbed run; or
- it is the complete image without a receipt (the window between the export's link and its
  receipt), identical in digest and size to the undisturbed run's, which is what a repeated
  export accepts before writing the missing receipt;
- the cache holds only verified entries (name = SHA-256 of the content);
- after an interrupt nothing temporary is left; after SIGKILL the temporary folders and files that
  the dying process could not remove are counted and shown (no later run removes another run's);
- a run after the trial, on the same cache, succeeds and leaves nothing temporary of its own.

The moments are drawn uniformly over the length of an undisturbed run, every second trial from an
empty cache, so that the download, decompression, personalisation, receipt and export phases are
all hit. MOLV_KILL_TRIALS (default 24) and MOLV_KILL_SEED choose the trials; the seed, the trial
count and what each phase saw are printed.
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

pytestmark = pytest.mark.posix_only(reason="signals and the test bases are the Linux build's")

TRIALS = int(os.environ.get("MOLV_KILL_TRIALS", "24"))
SEED = int(os.environ.get("MOLV_KILL_SEED", str(random.SystemRandom().randrange(1 << 32))))
# Large enough that each phase lasts long enough to be hit, small enough for CI.
IMAGE_BYTES, DATA_BYTES = 768 << 20, 96 << 20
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

        # An undisturbed run from an empty cache gives the reference and the time to draw from.
        reference_dir = tmp_path / "reference"
        reference_dir.mkdir()
        reference = reference_dir / "installer.img"
        cold = loop.run(reference, tmp_path / "reference-cache")
        warm_cache = tmp_path / "warm-cache"
        loop.run(reference_dir / "warm.img", warm_cache)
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
            cache = folder / "cache" if trial % 2 == 0 else warm_cache
            interrupt = trial % 4 == 3
            delay = rng.uniform(0, cold * 1.1)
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
                if not finished_first and process.returncode != 0:
                    assert not output.exists(), f"trial {trial}: an interrupted run left output"
            else:
                stranded += len(left) + len(cache_left)
                # A dead run's download file would otherwise be mistaken for the next one's.
                for name in cache_left:
                    (cache / name).unlink()

            # The next run on the same cache succeeds and leaves nothing of its own behind.
            again = folder / "again.img"
            before = set(os.listdir(folder))
            loop.run(again, cache)
            assert sha256(again) == want_sha
            assert sorted(set(os.listdir(folder)) - before) == ["again.img", "again.img.json"]
            check_cache(cache)

        with capsys.disabled():
            print(f"\nkill loop: seed {SEED}, {TRIALS} trials, undisturbed run {cold:.2f} s")
            for name, count in sorted(seen.items()):
                print(f"  {count:3d} x {name}")
            for name, count in sorted(outcomes.items()):
                print(f"  outcome {count:3d} x {name}")
            print(f"  temporary entries stranded by SIGKILL: {stranded}")
