"""What every benchmark in bench/ shares: timing a command with its peak memory, warming files,
and pairing molv with its reference within each round.

A round runs molv and the reference passes back to back, in alternating order (molv first in odd
rounds, last in even ones), so a change in the machine's load touches both sides alike. Each
reference pass is timed on its own. The figure is the median of the rounds' ratios, with the
spread (lowest and highest ratio); the load average is printed with it.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

MIB = 1 << 20
GB = 1e9


@dataclass
class Run:
    seconds: float
    rss: int  # peak resident bytes of the command itself
    stdout: bytes = b""
    cpu: float = 0.0  # processor seconds of the command, user and system


def timed(cmd: list[str], env: dict | None = None, check: bool = True) -> Run:
    """Runs cmd under /usr/bin/time, so that the peak resident memory is the command's own and not
    that of this script's fork. Its standard error goes to ours only when it fails."""
    with tempfile.NamedTemporaryFile(prefix="molv-bench-time-") as report:
        start = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", report.name, *cmd],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seconds = time.monotonic() - start
        rss_kib, user, system = Path(report.name).read_text().split()[-3:]
    if check and done.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({done.returncode}): {done.stderr.decode()[-2000:]}")
    return Run(seconds, int(rss_kib) * 1024, done.stdout, float(user) + float(system))


def shell(script: str, env: dict | None = None) -> Run:
    return timed(["sh", "-c", script], env)


def remove(*paths: Path) -> None:
    for p in paths:
        p.unlink(missing_ok=True)


def pass_of(name: str, script: str, *inputs: Path) -> tuple[str, float]:
    """One reference pass: its inputs read once untimed, then the script timed."""
    warm(*inputs)
    return name, shell(script).seconds


def warm(*paths: Path) -> None:
    """One untimed read, so that a reference meets the page cache as molv does."""
    for p in paths:
        subprocess.run(["cat", str(p)], stdout=subprocess.DEVNULL, check=True)


def sha256_rate(elapsed: bool = False) -> float:
    """The one-core SHA-256 limit in bytes per second: openssl speed -evp sha256, 4 MiB blocks.
    openssl divides by its CPU time, which a loaded machine does not slow down; with elapsed it
    divides by the clock's time, as molv's figures are."""
    out = subprocess.run(["openssl", "speed", *(["-elapsed"] if elapsed else []), "-evp",
                          "sha256", "-bytes", str(4 << 20), "-seconds", "3"],
                         capture_output=True, text=True).stdout
    line = [ln for ln in out.splitlines() if ln.startswith("sha256")][-1]
    return float(re.findall(r"([\d.]+)k", line)[-1]) * 1000


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.1f} {five:.1f} {fifteen:.1f} on {os.cpu_count()} cores"


@dataclass
class Round:
    molv: Run
    passes: list[tuple[str, float]]  # each reference pass, timed on its own

    @property
    def reference(self) -> float:
        return sum(t for _, t in self.passes)


@dataclass
class Paired:
    """Rounds of one piece of work: molv() returns its run (removing what its last run left
    first), reference() its passes, each timed on its own; a reference may read what molv made
    in the round before."""
    name: str
    molv: Callable[[], Run]
    reference: Callable[[], list[tuple[str, float]]]
    rounds: list[Round] = field(default_factory=list)

    def run(self, count: int) -> "Paired":
        print(self.name, flush=True)
        for i in range(count):
            if i % 2 == 0:
                m = self.molv()
                passes = self.reference()
            else:
                passes = self.reference()
                m = self.molv()
            self.rounds.append(Round(m, passes))
            print(f"  round {i + 1}: molv {m.seconds:.2f} s, reference {sum(t for _, t in passes):.2f} s"
                  f" ({', '.join(f'{t:.2f}' for _, t in passes)}); {load()}", flush=True)
        return self

    def ratios(self) -> list[float]:
        """molv's time over the reference's, per round: below 1 is faster."""
        return [r.molv.seconds / r.reference for r in self.rounds]

    def peak(self) -> int:
        return max(r.molv.rss for r in self.rounds)

    def report(self, goal: str = "") -> None:
        print(f"{self.name}")
        names = [n for n, _ in self.rounds[0].passes]
        print(f"  molv                        median {median([r.molv.seconds for r in self.rounds]):7.2f} s,"
              f" peak {self.peak() / MIB:.0f} MiB")
        for k, n in enumerate(names):
            print(f"  reference: {n:<40} median {median([r.passes[k][1] for r in self.rounds]):7.2f} s")
        print(f"  time ratio molv / reference {spread(self.ratios())}{goal}")
        print(f"  ({len(self.rounds)} rounds; {load()})", flush=True)


def median(values: list[float]) -> float:
    return statistics.median(values)


def spread(values: list[float]) -> str:
    """The median with the lowest and highest value: "0.81 (0.78 .. 0.85)"."""
    return f"{median(values):.2f} ({min(values):.2f} .. {max(values):.2f})"


def sized_main(tool: str, sizes: str, what: str,
               one: Callable[[Path, Path, int, int], Paired]) -> int:
    """The command line of a benchmark run at several sizes of the same work: BUILD_DIR (a release
    build, default build/release), --sizes (MiB, comma-separated), --rounds and --work (where
    each size gets a new folder, removed after it). one(tool, folder, MiB, rounds) runs and
    reports the rounds of one size; the peak memory of every size is printed last."""
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--sizes", default=sizes, help=f"MiB of {what}, per size")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()
    path = Path(args.build) / tool
    if not path.exists():
        print(f"build {path} first: cmake --preset release && cmake --build --preset release",
              file=sys.stderr)
        return 2
    print(load())
    peaks = []
    for mib in (int(m) for m in args.sizes.split(",")):
        work = Path(tempfile.mkdtemp(prefix=f"molv-{path.name}-", dir=args.work))
        try:
            peaks.append((mib, one(path, work, mib, args.rounds).peak()))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("peak resident memory: " + ", ".join(f"{mib} MiB of {what} {rss / MIB:.0f} MiB"
                                               for mib, rss in peaks))
    return 0
