"""Install monitor under load: many installers answering every challenge at once while forged,
replayed, stale, malformed and oversized datagrams arrive beside them.

    /usr/bin/python3 bench/monitor_load.py build/release/src/cmd/molv/molv

The monitor and the installer hosts live in network namespaces (tests/peers/netns.py; root
needed). Every installer answers each challenge with its next status; one in ten completes
half-way, the rest complete at the end, except one in twenty, which answers one round more and
then falls silent. The forged datagrams are spread over the run at a rate that, with the
installers' answers and the monitor's own broadcasts (which come back to its socket: one per
capability and subnet each second), stays within the monitor's 256 datagrams per second. At the end the
installers stop, then the monitor is interrupted, and the script prints:
- genuine statuses sent and shown (every one must be shown),
- datagrams shown that no installer sent as genuine (must be none),
- genuine statuses shown again from a replay: with more installers than the 64 sessions the
  monitor holds, a forgotten session takes a replay of its latest datagram as new (a figure, not
  a check),
- the datagrams the system dropped for a full receive buffer,
- stale notices: exactly the sessions that fell silent, none of the completed ones,
- the monitor's processor time over its wall time, as a share of one core (must be under 5 %).
It exits with status 1 when a check fails.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from peers import installer as peer  # noqa: E402
from peers.netns import Lan, namespaces_available  # noqa: E402

PHASES = ["validating", "admitting-target", "preserving-firmware", "partitioning",
          "writing-root-a", "verifying-root-a", "writing-root-b", "verifying-root-b",
          "formatting-data", "initializing-data", "verifying-data", "final-verification"]
FACTORY = "fb" * 32
PYTHON = "/usr/bin/python3"
PEER = Path(__file__).resolve().parent.parent / "tests" / "peers" / "installer.py"


def private_dir(path: Path) -> Path:
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    path.chmod(0o700)
    return path


def write_setups(work: Path, observers: list[dict]) -> None:
    for i, observer in enumerate(observers):
        folder = private_dir(work / f"{i + 1:016x}")
        fd = os.open(folder / "installer.img.json", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"schemaVersion": 1, "prepared": True, "imageSHA256": "cd" * 32,
                       "observer": observer}, f)


def steps(count: int, finish: bool) -> list[dict]:
    total = 8 << 30
    out = [{"phase": PHASES[k * len(PHASES) // count], "bytesDone": total * k // count,
            "bytesTotal": total} for k in range(count)]
    if finish:
        out[-1] = {"phase": "complete", "powerOff": True}
    return out


def run_snmp(network: Lan) -> str:
    """The monitor host's count of datagrams the system dropped for a full receive buffer."""
    done = subprocess.run(network.exec(network.monitor, ["cat", "/proc/net/snmp"]),
                          capture_output=True, text=True)
    rows = [line.split() for line in done.stdout.splitlines() if line.startswith("Udp:")]
    if len(rows) < 2:
        return "unknown"
    return dict(zip(rows[0][1:], rows[1][1:])).get("RcvbufErrors", "unknown")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("molv")
    parser.add_argument("--installers", type=int, default=200)
    parser.add_argument("--forged", type=int, default=10000)
    parser.add_argument("--per-second", type=float, default=40.0,
                        help="forged datagrams per second, all hosts together")
    parser.add_argument("--hosts", type=int, default=2)
    parser.add_argument("--capabilities", type=int, default=4)
    args = parser.parse_args()
    reason = namespaces_available()
    if reason:
        print(f"monitor_load: network namespaces unavailable: {reason}", file=sys.stderr)
        return 1

    rounds = int(args.forged / args.per_second) + 5
    observers = [peer.new_observer(FACTORY) for _ in range(args.capabilities)]
    network = Lan(args.hosts)
    processes: list[subprocess.Popen] = []
    with tempfile.TemporaryDirectory(prefix="molv-monitor-load-") as tmp:
        root = Path(tmp)
        work = private_dir(root / "setups")
        write_setups(work, observers)
        silent, finished, logs = set(), set(), []
        try:
            for host in range(args.hosts):
                specs = []
                for i in range(host, args.installers, args.hosts):
                    session = f"{i:032x}"
                    # The silent ones answer one round longer than the rest, so that they are
                    # among the 64 sessions the monitor holds when everyone else has finished.
                    count, finish = rounds, True
                    if i % 20 == 7:
                        silent.add(session)
                        count, finish = rounds + 1, False
                    elif i % 10 == 3:
                        count = rounds // 2
                    if finish:
                        finished.add(session)
                    specs.append({"observer": observers[i % len(observers)], "sessionId": session,
                                  "boardSerial": f"{i:08x}", "targetSerial": f"SSD{i}",
                                  "steps": steps(count, finish)})
                log = root / f"host{host}.log"
                config = root / f"host{host}.json"
                config.write_text(json.dumps({
                    "log": str(log), "installers": specs,
                    "flood": {"count": args.forged // args.hosts,
                              "perSecond": args.per_second / args.hosts}}))
                processes.append(subprocess.Popen(
                    network.exec(network.hosts[host], [PYTHON, str(PEER), str(config)])))
                logs.append(log)
            for log in logs:
                while not (log.exists() and "ready" in log.read_text()):
                    time.sleep(0.05)

            out_path = root / "monitor.out"
            with open(out_path, "wb") as out:
                start = time.monotonic()
                monitor = subprocess.Popen(network.exec(network.monitor, [
                    args.molv, "provision", "monitor", "--work-dir", str(work), "--json"]),
                    stdout=out, stderr=subprocess.PIPE)
                while not all("flood-done" in log.read_text() for log in logs):
                    assert monitor.poll() is None, monitor.stderr.read().decode()
                    time.sleep(1)
                # The last rounds, the stale notices five seconds after them, then the installers
                # stop before the monitor does, so every answer sent has reached it.
                time.sleep(15)
                for process in processes:
                    process.terminate()
                    process.wait(10)
                processes = []
                time.sleep(1.5)
                drops = run_snmp(network)
                monitor.send_signal(signal.SIGINT)
                _, status, usage = os.wait4(monitor.pid, 0)
                wall = time.monotonic() - start
                monitor.returncode = os.waitstatus_to_exitcode(status)
            err = monitor.stderr.read().decode()
            lines = [json.loads(line) for line in out_path.read_text().splitlines()]
        finally:
            for process in processes:
                process.kill()
                process.wait()
            network.close()

        sent = [json.loads(line) for log in logs for line in log.read_text().splitlines()]
        genuine = {(e["session"], e["sequence"]) for e in sent
                   if e["event"] == "sent" and e["fault"] is None}
        forged_sent = sum(1 for e in sent if e["event"] == "sent" and e["fault"] is not None)
        shown = [(line["status"]["sessionId"], line["status"]["sequence"])
                 for line in lines if "status" in line]
        stale = {line["session"].split("/")[2] for line in lines if line.get("event") == "stale"}

    cpu = usage.ru_utime + usage.ru_stime
    missing = genuine - set(shown)
    foreign = [s for s in shown if s not in genuine]
    checks = {
        "monitor ended by the interrupt without error": monitor.returncode == 0,
        "every genuine status shown": not missing,
        "no forged status shown": not foreign,
        "exactly the silent sessions stale": stale == silent,
        "processor time under 5 % of one core": cpu / wall < 0.05,
    }
    print(f"installers: {args.installers} on {args.hosts} hosts, {args.capabilities} capabilities,"
          f" {rounds} challenge rounds")
    print(f"forged or replayed datagrams sent: {args.forged + forged_sent} "
          f"({args.per_second:g} per second)")
    print(f"genuine statuses sent: {len(genuine)}, shown: {len(set(shown) & genuine)}, "
          f"missing: {len(missing)}")
    print(f"statuses shown that no installer sent as genuine: {len(foreign)}")
    # With more installers than the 64 sessions the monitor holds, a session that was forgotten
    # takes a replay of its latest datagram (same nonce, same record) as new.
    print(f"genuine statuses shown again from a replay after their session was forgotten: "
          f"{len(shown) - len(set(shown))}")
    print(f"datagrams the monitor host's system dropped for a full receive buffer: {drops}")
    print(f"stale notices: {len(stale)} (silent sessions: {len(silent)}; completed sessions "
          f"among the stale: {len(stale & finished)})")
    print(f"monitor processor time: {cpu:.2f} s over {wall:.1f} s wall: "
          f"{100 * cpu / wall:.2f} % of one core")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for name, ok in checks.items():
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
    if monitor.returncode != 0:
        print(err, file=sys.stderr)
    return 0 if all(checks.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
