#!/usr/bin/python3
"""`molv proxy` and `molv logs` through the fake relay on loopback against the relay's own Python
client (tests/peers/support_client.py) on the same relay, paired in each round.

A session's byte budget is at most 32 MiB for both directions together, so the work is carried by
consecutive sessions, each a new process (grant, TLS, WebSocket, stream, revocation), the same
number on both sides:
- proxy: 64 MiB each way through a device that echoes the stream, in sessions of 16 MiB each
  way, every byte compared; goal: molv's time at most the reference's (ratio at most 1.00);
- logs: 1 GiB of log lines to /dev/null, in sessions of 32 MiB; the same goal;
- peak memory of one proxy session carrying 2 MiB and 16 MiB each way, and of logs sessions of
  4 MiB and 32 MiB (an eighth and the whole stream): flat, within 10 % of each other;
- 20 proxy processes at once through the one relay, 1 MiB each way each, all complete with every
  byte in order.

    bench/remote_proxy.py [BUILD_DIR] [--rounds 3] [--proxy-mib 64] [--logs-mib 1024] [--work DIR]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import queue
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

from paired import MIB, Paired, Run, load, shell  # noqa: E402
from peers.ca import CertificateAuthority  # noqa: E402
from peers.relay import Relay  # noqa: E402

DEVICE = "a" * 64
BUDGET = 32 << 20
CLIENT = HERE.parent / "tests" / "peers" / "support_client.py"
ADDRESS = ["--org", "acme", "--fleet", "fleet-1", "--device", DEVICE]


def echo(d) -> None:
    """A device that sends the operator's stream back as it comes."""
    chunks: queue.Queue[bytes] = queue.Queue()
    d.bridge(chunks.get, chunks.put, lambda: chunks.put(b""), lambda: chunks.put(b""))


def log_source(size: int):
    """A device that streams size bytes of log lines."""
    line = b"2026-12-16T08:00:00.123456Z supervisor[812]: app/web: request served in 3 ms\n"
    block = line * ((1 << 20) // len(line))
    block += line[:(1 << 20) - len(block)]

    def device(d) -> None:
        left = [size]

        def read() -> bytes:
            n = min(left[0], len(block))
            left[0] -= n
            return block[:n]
        d.bridge(read, lambda _: None)
    return device


class Bench:
    def __init__(self, molv: Path, work: Path, relay: Relay, env: dict):
        self.molv, self.work, self.relay, self.env = molv, work, relay, env

    def command(self, word: str, molv: bool) -> str:
        if molv:
            args = [str(self.molv), word, "--url", self.relay.origin, *ADDRESS,
                    "--duration", "900", "--max-bytes", str(BUDGET)]
        else:
            args = [sys.executable, str(CLIENT), self.relay.origin, "acme", "fleet-1", DEVICE,
                    "ssh" if word == "proxy" else "logs"]
        return shlex.join(args)

    def sessions(self, word: str, molv: bool, count: int, source: Path | None) -> Run:
        """count consecutive sessions; with source, each carries it and must give it back."""
        total = Run(0.0, 0)
        out = self.work / "out"
        for _ in range(count):
            redirect = f"< {source} > {out}" if source else "< /dev/null > /dev/null"
            run = shell(f"exec {self.command(word, molv)} {redirect}", self.env)
            total.seconds += run.seconds
            total.rss = max(total.rss, run.rss)
            if source and digest(out) != digest(source):
                raise RuntimeError(f"{word} gave back other bytes")
        return total

    def paired(self, name: str, word: str, count: int, source: Path | None,
               rounds: int) -> Paired:
        return Paired(name, lambda: self.sessions(word, True, count, source),
                      lambda: [("python client, same sessions",
                                self.sessions(word, False, count, source).seconds)]).run(rounds)

    def peak(self, word: str, source: Path | None, rounds: int) -> int:
        """The highest peak resident memory of one molv session in rounds runs."""
        return max(self.sessions(word, True, 1, source).rss for _ in range(rounds))

    def concurrent(self, processes: int, size: int) -> tuple[float, int]:
        """processes proxies at once; returns their wall time and how many gave back their
        bytes in order."""
        inputs = []
        for i in range(processes):
            path = self.work / f"in{i}"
            path.write_bytes(os.urandom(size))
            inputs.append(path)
        start = time.monotonic()
        running = [subprocess.Popen(shlex.split(self.command("proxy", True)),
                                    stdin=open(p, "rb"), stdout=open(str(p) + ".out", "wb"),
                                    stderr=subprocess.PIPE, env=self.env) for p in inputs]
        failed = [p.stderr.read() for p in running if p.wait() != 0]
        seconds = time.monotonic() - start
        good = sum(digest(Path(str(p) + ".out")) == digest(p) for p in inputs)
        if failed:
            print(f"  failures: {failed[:3]}")
        return seconds, good


def digest(path: Path) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--proxy-mib", type=int, default=64, help="MiB each way")
    parser.add_argument("--logs-mib", type=int, default=1024)
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()
    molv = Path(args.build) / "src/cmd/molv/molv"
    if not molv.exists():
        print(f"build {molv} first: cmake --preset release && cmake --build --preset release",
              file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="molv-remote-", dir=args.work))
    try:
        ca = CertificateAuthority(work / "ca")
        env = {"PATH": os.environ["PATH"], "HOME": str(work), "MOLVEX_TOKEN": "tok",
               "SSL_CERT_FILE": str(ca.bundle_path), "BUDGET": str(BUDGET)}
        relay = Relay(ca.issue(), device=echo).start()
        b = Bench(molv, work, relay, env)
        print(load())

        session = 16 * MIB
        source = work / "source"
        source.write_bytes(os.urandom(session))
        proxy = b.paired(f"proxy: {args.proxy_mib} MiB each way in sessions of 16 MiB", "proxy",
                         max(1, args.proxy_mib * MIB // session), source, args.rounds)
        small = work / "small"
        small.write_bytes(os.urandom(session // 8))
        peaks = [("proxy", "2 MiB each way", b.peak("proxy", small, args.rounds),
                  "16 MiB each way", b.peak("proxy", source, args.rounds))]

        relay.device = log_source(BUDGET)
        logs = b.paired(f"logs: {args.logs_mib} MiB of log lines in sessions of 32 MiB", "logs",
                        max(1, args.logs_mib * MIB // BUDGET), None, args.rounds)
        big = b.peak("logs", None, args.rounds)
        relay.device = log_source(BUDGET // 8)
        peaks.append(("logs", "4 MiB", b.peak("logs", None, args.rounds), "32 MiB", big))

        relay.device = echo
        seconds, good = b.concurrent(20, MIB)
        relay.stop()
        if relay.errors:
            print("relay errors:\n" + "\n".join(relay.errors))
            return 1

        proxy.report(" (goal: at most 1.00)")
        logs.report(" (goal: at most 1.00)")
        for name, small_name, low, big_name, high in peaks:
            print(f"peak resident memory of one {name} session: {low / MIB:.1f} MiB ({small_name}),"
                  f" {high / MIB:.1f} MiB ({big_name}): {high / low - 1:+.1%} (goal: within 10 %)")
        print(f"20 proxy processes at once, 1 MiB each way each: {good} of 20 gave back every byte "
              f"in order, in {seconds:.2f} s")
        print(load())
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
