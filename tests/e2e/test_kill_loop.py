"""Crash safety of `molv provision prepare`: the installer preparation is killed (SIGKILL) or
interrupted (SIGINT, as Ctrl+C does) in the middle of its run, and after each trial what the user
is left with is checked:

- the output does not exist (nor its receipt); or
- it is the complete image with its receipt, equal to those of an undisturbed run; or
- it is the complete image without a receipt (the window between the export's link and its
  receipt), identical in bytes and size to the undisturbed run's, which is what a repeated
  export accepts before writing the missing receipt;
- the cache holds only verified entries (name = SHA-256 of the content);
- an interrupted run that failed left no output; one that the signal itself ended (it came before
  the command began, or while a finished run was leaving) left none or the complete image with
  its receipt;
- after an interrupt nothing temporary is left; after SIGKILL the temporary folders and files that
  the dying process could not remove are counted and shown (no later run removes another run's);
- a run after every trial that began with an empty cache, on that cache, succeeds and leaves
  nothing temporary of its own.

The first trials are aimed, each at its own stage: SIGKILL in the middle of the download from an
empty cache (the registry holds back the rest of a part), SIGINT while the image is being
decompressed and personalised, SIGKILL while the finished image's receipt is checked before its
export. The run after the first, on its emptied cache, is the undisturbed reference, watched to
learn when each phase runs. MOLV_KILL_TRIALS (default: the aimed trials) raises the count for a
longer search: every further trial draws a phase of the reference run, then a moment within it;
every second one starts from an empty cache, the others skip the download, and every fourth is an
interrupt. MOLV_KILL_SEED chooses those draws; the seed, the trial count and what each phase saw
are printed.
"""

from __future__ import annotations

import collections
import json
import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pytest

from peers import bases as testbases
from peers import platform, sparse
from peers import registry as fake
from peers.management import ArtifactGrants, ProfileTrust
from provision_user import bases  # noqa: F401 (fixture)

pytestmark = pytest.mark.posix_only(reason="signals and the test bases are the Linux build's")

# (signal, phase it is sent in): the first trial starts from an empty cache, the others from the
# cache the reference run filled.
AIMED = [(signal.SIGKILL, "download"),
         (signal.SIGINT, "decompression and personalisation"),
         (signal.SIGKILL, "receipt check or export")]
TRIALS = int(os.environ.get("MOLV_KILL_TRIALS", str(len(AIMED))))
SEED = int(os.environ.get("MOLV_KILL_SEED", str(random.SystemRandom().randrange(1 << 32))))
# Long enough that the receipt check, the shortest phase aimed at, is seen by a poll.
IMAGE_BYTES, DATA_BYTES = 256 << 20, 16 << 20
PART = 8 << 20
TEMPORARY = (".provision-", ".molvex-image-")
PHASES = ["release chain", "download", "cache verified", "temporary folder made",
          "decompression and personalisation", "receipt check or export",
          "export (linked, no receipt)", "export (receipt written)"]


class Loop:
    def __init__(self, molv, ca, service, registry, bases, tmp: Path):
        self.molv, self.ca, self.tmp, self.registry = molv, ca, tmp, registry
        team = service.state.add_team("acme")
        team.add_fleet("plant-1")
        credential = team.add_token()
        key, release_key = platform.Key(), platform.Key()
        base = bases.installer(IMAGE_BYTES, DATA_BYTES)
        installer = base.file("installer-sd.img.xz", PART)
        spi = platform.BaseFile("spi.bin", os.urandom(4096), PART)
        # Without a status protocol the document, and so the image, is the same on every run.
        published = platform.publish(
            team, registry, key, "nanopi-m5", "nvme", "3.1.0", [installer, spi],
            testbases.installer_capability(base, status=False))
        self.parts = [p["digest"] for p in installer.entry()["parts"]]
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
        marks = sorted((seen.get(name, total), name) for name in PHASES if name in seen)
        marks = [(0.0, "release chain")] + [m for m in marks if m[1] != "release chain"]
        windows = []
        for (at, name), (until, _) in zip(marks, marks[1:] + [(total, "")]):
            windows.append((name, at, max(until, at)))
        assert any(w[0] == "download" for w in windows), windows
        return total, windows

    def start(self, output: Path, cache: Path) -> subprocess.Popen:
        return subprocess.Popen(self.command(output, cache), env=self.env, cwd=self.molv.cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def ready(self, aim: str, folder: Path):
        """When a run in phase aim is where its trial wants it: in the download, once the
        registry has begun the part it holds back; in the decompression, once the image holds
        half the base's data; elsewhere at once."""
        if aim == "download":
            return lambda: f"blobs {self.parts[1]}" in self.registry.reads()
        if aim == "decompression and personalisation":
            return lambda: written(folder) >= DATA_BYTES // 2
        return lambda: True


def phase(folder: Path, cache: Path, output: Path) -> str:
    """What the preparation was doing, judged from what it had made when it stopped."""
    if output.exists():
        return "export (receipt written)" if Path(f"{output}.json").exists() else \
            "export (linked, no receipt)"
    for name in os.listdir(folder):
        if not name.startswith(".provision-"):
            continue
        try:
            names = set(os.listdir(folder / name))
        except FileNotFoundError:  # removed as the run ended
            continue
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


def written(folder: Path) -> int:
    """The bytes the image being made in folder's temporary folder holds on disk."""
    for image in folder.glob(".provision-*/installer.img"):
        try:
            return image.stat().st_blocks * 512
        except FileNotFoundError:
            pass
    return 0


def aimed(process: subprocess.Popen, folder: Path, cache: Path, output: Path, aim: str,
          ready) -> str | None:
    """Waits until the run is in phase aim and ready() says so, or has gone past it; returns the
    phase it is in then, or None when it finished first."""
    while process.poll() is None:
        doing = phase(folder, cache, output)
        if PHASES.index(doing) > PHASES.index(aim) or (doing == aim and ready()):
            return doing
        time.sleep(0.005)
    return None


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
        assert sparse.sha256_of(cache / name) == name[:-len(".img.xz")], \
            f"unverified cache entry {name}"
    return temporary


def same_image(image: Path, reference: Path) -> bool:
    size = reference.stat().st_size
    return image.stat().st_size == size and sparse.same_bytes(image, reference, size)


def judge(trial: int, folder: Path, output: Path, cache: Path, process: subprocess.Popen,
          interrupt: bool, finished_first: bool, err: bytes, reference: Path | None,
          outcomes: collections.Counter) -> int:
    """Checks what the trial left; returns how many temporary entries SIGKILL stranded."""
    receipt = Path(f"{output}.json")
    if not output.exists():
        assert not receipt.exists(), f"trial {trial}: a receipt without its image"
        outcomes["no output"] += 1
    else:
        assert reference is not None, f"trial {trial}: an image from a run killed in its download"
        assert same_image(output, reference), f"trial {trial}: a different image"
        if receipt.exists():
            assert json.loads(receipt.read_bytes()) == \
                json.loads(Path(f"{reference}.json").read_bytes()), f"trial {trial}"
            outcomes["complete image and receipt"] += 1
        else:
            outcomes["identical image without receipt"] += 1
    left = sorted(n for n in os.listdir(folder) if n.startswith(TEMPORARY))
    cache_left = check_cache(cache)
    if interrupt or finished_first:
        assert left == [] and cache_left == [], (trial, left, cache_left, err)
        if not finished_first and process.returncode == -signal.SIGINT:
            # The signal came while no handler was installed: before the command began, or
            # after it had finished and was leaving, when the image is complete.
            assert not output.exists() or receipt.exists(), (trial, err)
        elif not finished_first and process.returncode != 0:
            assert not output.exists(), \
                (f"trial {trial}: an interrupted run left output", process.returncode, err)
        return 0
    # A dead run's download file would otherwise be mistaken for the next one's.
    for name in cache_left:
        (cache / name).unlink()
    return len(left) + len(cache_left)


def test_kill_at_chosen_and_random_moments(molv, ca, management, bases, tmp_path, capsys):
    service = management()
    with fake.FakeRegistry(ca.issue()) as registry:
        loop = Loop(molv, ca, service, registry, bases, tmp_path)
        rng = random.Random(SEED)
        seen: collections.Counter[str] = collections.Counter()
        outcomes: collections.Counter[str] = collections.Counter()
        stranded = 0
        warm_cache = tmp_path / "cache-0"
        reference: Path | None = None

        def trial_run(trial: int, cache: Path, sig: int, when) -> None:
            """Starts a run into the trial's folder, sends sig at when(process, folder, output)
            (the phase it is in, or None once finished), checks what it left, and after a trial
            from an empty cache, that the next run on that cache succeeds."""
            nonlocal stranded
            folder = tmp_path / f"trial-{trial}"
            folder.mkdir(mode=0o700)
            output = folder / "installer.img"
            process = loop.start(output, cache)
            doing = when(process, folder, output)
            finished_first = doing is None
            if not finished_first:
                process.send_signal(sig)
            _, err = process.communicate(timeout=120)
            how = "SIGINT" if sig == signal.SIGINT else "SIGKILL"
            seen[f"{how} during {doing or 'finished'}"] += 1
            stranded += judge(trial, folder, output, cache, process, sig == signal.SIGINT,
                              finished_first, err, reference, outcomes)
            if cache == warm_cache:  # its next run is the reference, or a later trial
                return
            # The next run on the same cache succeeds and leaves nothing of its own behind.
            again = folder / "again.img"
            before = set(os.listdir(folder))
            loop.run(again, cache)
            assert same_image(again, reference)
            assert sorted(set(os.listdir(folder)) - before) == ["again.img", "again.img.json"]
            check_cache(cache)

        def aimed_trial(trial: int) -> None:
            sig, aim = AIMED[trial]
            if aim == "download":  # the registry holds back the second half of the second part
                registry.fault(loop.parts[1], fake.stalled())
            trial_run(trial, warm_cache, sig, lambda process, folder, output: aimed(
                process, folder, warm_cache, output, aim, loop.ready(aim, folder)))
            if aim == "download":  # or the next run would be the one held back
                assert f"blobs {loop.parts[1]}" in registry.reads(), registry.reads()

        # The first trial begins on an empty cache, and the undisturbed reference run after it,
        # on the same cache emptied of what the dead run stranded, shows that a run after it
        # succeeds; it also gives the reference image and when each phase runs.
        if TRIALS:
            aimed_trial(0)
        reference_dir = tmp_path / "reference"
        reference_dir.mkdir(mode=0o700)
        reference = reference_dir / "installer.img"
        cold, windows = loop.timeline(reference_dir, reference, warm_cache)
        assert sorted(os.listdir(reference_dir)) == ["installer.img", "installer.img.json"]
        assert check_cache(warm_cache) == []
        want_receipt = json.loads(Path(f"{reference}.json").read_bytes())
        assert want_receipt["imageSHA256"] == sparse.sha256_of(reference)
        assert want_receipt["imageBytes"] == reference.stat().st_size

        for trial in range(1, min(TRIALS, len(AIMED))):
            aimed_trial(trial)

        if TRIALS > len(AIMED):
            # Watching slows the run a little; the moments are scaled to an unwatched one.
            download = next(w[2] - w[1] for w in windows if w[0] == "download")
            scale = min(1.0, loop.run(reference_dir / "warm.img", warm_cache) /
                        max(cold - download, 0.1))
            windows = [(name, start * scale, end * scale) for name, start, end in windows]
            download *= scale
        for trial in range(len(AIMED), TRIALS):
            cold_start = trial % 2 == 0
            cache = tmp_path / f"cache-{trial}" if cold_start else warm_cache
            # A phase is drawn first, then a moment in it, so that the short ones are hit too.
            phases = [w for w in windows if cold_start or w[0] != "download"]
            _, start, end = phases[rng.randrange(len(phases))]
            if not cold_start and start > 0:  # a warm cache skips the download
                start, end = max(0.0, start - download), max(0.0, end - download)
            delay = rng.uniform(start, end)

            def at_random(process, folder, output, cache=cache, delay=delay):
                time.sleep(delay)
                return None if process.poll() is not None else phase(folder, cache, output)

            trial_run(trial, cache, signal.SIGINT if trial % 4 == 3 else signal.SIGKILL,
                      at_random)

        with capsys.disabled():
            print(f"\nkill loop: seed {SEED}, {TRIALS} trials, undisturbed run {cold:.2f} s: " +
                  ", ".join(f"{name} {start:.2f}-{end:.2f} s" for name, start, end in windows))
            for name, count in sorted(seen.items()):
                print(f"  {count:3d} x {name}")
            for name, count in sorted(outcomes.items()):
                print(f"  outcome {count:3d} x {name}")
            print(f"  temporary entries stranded by SIGKILL: {stranded}")
