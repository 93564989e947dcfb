"""`molv provision monitor` against fake installers on a small network of its own.

Broadcasts never reach loopback and the status port is fixed, so each test builds network
namespaces: one for the monitor and one per installer host, each installer joined to the monitor
by a veth pair on a subnet of its own, so the monitor broadcasts to every subnet. The namespaces
are removed after the test; nothing leaves them.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from peers import bases as testbases  # noqa: E402
from peers import installer as peer  # noqa: E402
from peers import platform  # noqa: E402
from peers.netns import Lan, namespaces_available  # noqa: E402
from provision_user import MARKS, PART, bases, user  # noqa: E402,F401 (fixtures)

pytestmark = pytest.mark.posix_only(reason="network namespaces are Linux's")

FACTORY = "fa" * 32
LISTENING = ("Listening on UDP 53525 for {} paired setup(s). Start this before powering the "
             "installer. Ctrl+C stops.\n"
             "Only fresh authenticated status is shown. A lost connection never indicates "
             "completion.\n")
NO_MONITORING = ("no prepared installer with LAN monitoring found; run molv provision with an "
                 "updated OS image (older installer images do not broadcast status)")
PYTHON = "/usr/bin/python3"
PEER = Path(__file__).resolve().parent.parent / "peers" / "installer.py"


@pytest.fixture
def lan():
    reason = namespaces_available()
    if reason:
        pytest.skip(f"network namespaces unavailable: {reason}")
    made: list[Lan] = []

    def make(hosts: int) -> Lan:
        made.append(Lan(hosts))
        return made[-1]

    yield make
    for network in made:
        network.close()


class Installers:
    """The fake installer processes of one test, one per host, and their logs."""

    def __init__(self, network: Lan, tmp: Path):
        self.network, self.tmp = network, tmp
        self.processes: list[tuple[subprocess.Popen, Path]] = []
        self.started = 0

    def start(self, host: int, *installers: dict, flood: dict | None = None) -> Path:
        self.started += 1
        log = self.tmp / f"installer-{host}-{self.started}.log"
        config = self.tmp / f"installer-{host}-{self.started}.json"
        config.write_text(json.dumps({"log": str(log), "installers": list(installers),
                                      "flood": flood}))
        process = subprocess.Popen(self.network.exec(self.network.hosts[host - 1],
                                                     [PYTHON, str(PEER), str(config)]))
        self.processes.append((process, log))
        deadline = time.monotonic() + 20
        while not (log.exists() and "ready" in log.read_text()):
            assert process.poll() is None, "the installer peer ended before it was ready"
            assert time.monotonic() < deadline, "the installer peer did not start"
            time.sleep(0.02)
        return log

    def stop(self) -> None:
        for process, _ in self.processes:
            process.terminate()
            process.wait(10)
        self.processes = []


@pytest.fixture
def installers(tmp_path):
    made: list[Installers] = []

    def make(network: Lan) -> Installers:
        made.append(Installers(network, tmp_path))
        return made[-1]

    yield make
    for group in made:
        group.stop()


def events(log: Path, kind: str) -> list[dict]:
    return [e for e in map(json.loads, log.read_text().splitlines()) if e["event"] == kind]


def private_receipt(path: Path, observer: dict | None) -> Path:
    """A prepared receipt as preparation leaves it: a private file, beside private folders."""
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    receipt = {"schemaVersion": 1, "prepared": True, "board": "nanopi-m5", "medium": "nvme",
               "imageSHA256": "ab" * 32, "imageBytes": 4096}
    if observer is not None:
        receipt["observer"] = observer
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(receipt, f)
    return path


def setup_receipt(molv, setup_id: str, observer: dict | None, name="installer.img.json") -> Path:
    work = molv.cache_home / "molvex" / "provisioning" / "setups"
    for folder in (molv.cache_home, work.parent.parent, work.parent, work, work / setup_id):
        folder.mkdir(mode=0o700, exist_ok=True)
    return private_receipt(work / setup_id / name, observer)


def installer(observer: dict, session: str, serial: str, steps: list[dict], **more) -> dict:
    return {"observer": observer, "sessionId": session * 32, "boardSerial": serial,
            "targetSerial": f"SSD-{serial}", "steps": steps, **more}


def text_line(host: int, serial: str, state: str, elapsed: str) -> str:
    return f"{Lan.address(host)} {serial} SSD=SSD-{serial}: {state} [{elapsed} elapsed]"


def monitor(molv, network: Lan, *args: str, interrupt_when=None, stdout=subprocess.PIPE):
    """Runs the monitor in its namespace until it ends, or interrupts it once interrupt_when()
    holds."""
    command = network.exec(network.monitor, molv.command("provision", "monitor", *args))
    process = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE,
                               env=molv.environment(), cwd=molv.cwd)
    try:
        if interrupt_when is not None:
            deadline = time.monotonic() + 30
            while not interrupt_when() and time.monotonic() < deadline:
                time.sleep(0.05)
            # The status just sent has a moment to be printed.
            time.sleep(0.5)
            process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, (out or b"").decode(), err.decode()


# Every answer a monitor must refuse, each after a genuine record it would otherwise follow.
FAULTY = [{"phase": "error", "fault": fault, "elapsedMs": 1} for fault in peer.FAULTS]


def test_text_lines_show_only_fresh_authenticated_status(molv, lan, installers, tmp_path):
    network = lan(2)
    observer = peer.new_observer(FACTORY)
    receipt = private_receipt(tmp_path / "installer.img.json", observer)
    group = installers(network)
    # One prepared installer on two boards: the first reports everything at once, forged and
    # replayed answers in between; the second reports once and falls silent; a third, answering
    # only from the eighth challenge on, finishes the run.
    first = [{"phase": "validating", "elapsedMs": 1500},
             {"phase": "writing-root-a", "bytesDone": 1, "bytesTotal": 3, "elapsedMs": 3723000},
             *FAULTY,
             {"phase": "verifying-root-a", "bytesDone": 3, "bytesTotal": 3, "elapsedMs": 3724000},
             *FAULTY,
             {"phase": "final-verification", "elapsedMs": 3725499}]
    group.start(1, installer(observer, "1", "0000aaaa", first, burst=len(first)))
    group.start(2, installer(observer, "2", "0000bbbb",
                             [{"phase": "partitioning", "elapsedMs": 240000}]),
                installer(observer, "3", "0000cccc",
                          [{"phase": "error", "elapsedMs": 0, "fault": "wrong-key"}] * 7
                          + [{"phase": "complete", "powerOff": True, "elapsedMs": 59500}]))

    status, out, err = monitor(molv, network, "--receipt", str(receipt), "--once")
    assert (status, err) == (0, LISTENING.format(1)), out
    def stale(serial, session):
        return f"{observer['setupId']}/{serial}/{session * 32}: status stale; completion unknown"

    expected = [
        text_line(1, "0000aaaa", "validating", "2s"),
        text_line(1, "0000aaaa", "writing-root-a 33% (1/3 bytes)", "1h2m3s"),
        text_line(1, "0000aaaa", "verifying-root-a 100% (3/3 bytes)", "1h2m4s"),
        text_line(1, "0000aaaa", "final-verification", "1h2m5s"),
        stale("0000aaaa", "1"),
        text_line(2, "0000bbbb", "partitioning", "4m0s"),
        stale("0000bbbb", "2"),
        text_line(2, "0000cccc", "INSTALLATION VERIFIED; automatic shutdown follows (wait for "
                  "shutdown before unplugging)", "1m0s"),
    ]
    lines = out.splitlines()
    assert sorted(lines) == sorted(expected), out
    # Each session's lines keep their order, and both silent ones turn stale before the third
    # installer finishes the run.
    for first_line, last_line in ((0, 4), (5, 6)):
        part = expected[first_line:last_line + 1]
        assert [line for line in lines if line in part] == part, out
    assert lines[-1] == expected[-1], out


def test_json_lines_and_the_setups_of_the_work_directory(molv, lan, installers):
    network = lan(2)
    observers = [peer.new_observer(FACTORY) for _ in range(2)]
    setup_receipt(molv, "00000000000000a1", observers[0])
    setup_receipt(molv, "00000000000000a2", observers[1])
    setup_receipt(molv, "00000000000000a3", None, "runtime.molv.json")
    group = installers(network)
    busy = installer(observers[0], "4", "0000dddd",
                     [{"phase": "writing-root-b", "bytesDone": 5, "bytesTotal": 10,
                       "elapsedMs": 61000}], board="raspberry-pi-5", targetModel="Model <X>")
    late = installer(observers[1], "5", "0000eeee",
                     [{"phase": "error", "fault": "stale-nonce"}] * 7
                     + [{"phase": "complete", "elapsedMs": 5000}])
    logs = [group.start(1, busy), group.start(2, late)]

    status, out, err = monitor(molv, network, "--json", "--once")
    assert (status, err) == (0, LISTENING.format(2)), out
    sent = [events(log, "sent") for log in logs]
    nonces = [events(log, "challenge") for log in logs]

    def record(installer, step, sequence, nonce):
        return {"schemaVersion": 1, "setupId": installer["observer"]["setupId"],
                "factoryReleaseId": FACTORY, "sessionId": installer["sessionId"],
                "board": installer.get("board", "nanopi-m5"),
                "boardSerial": installer["boardSerial"],
                "targetModel": installer.get("targetModel", "Test NVMe"),
                "targetSerial": installer["targetSerial"], "phase": step["phase"],
                "sequence": sequence, "elapsedMs": step["elapsedMs"],
                "bytesDone": step.get("bytesDone", 0), "bytesTotal": step.get("bytesTotal", 0),
                "powerOff": False, "nonce": nonce}

    def compact(value) -> str:
        text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")

    assert [s["sequence"] for s in sent[1] if s["fault"] is None] == [1]
    expected = [
        compact({"source": "10.77.1.2",
                 "status": record(busy, busy["steps"][0], 1, nonces[0][0]["nonce"])}),
        compact({"completion": "unknown", "event": "stale",
                 "session": f"{observers[0]['setupId']}/0000dddd/{'4' * 32}"}),
        compact({"source": "10.77.2.2",
                 "status": record(late, late["steps"][-1], 1, nonces[1][7]["nonce"])}),
    ]
    assert out.splitlines() == expected
    assert "\\u003cX\\u003e" in out


def test_a_reported_failure_ends_a_once_run_and_an_interrupt_ends_any(molv, lan, installers,
                                                                      tmp_path):
    network = lan(1)
    observer = peer.new_observer(FACTORY)
    receipt = private_receipt(tmp_path / "a.img.json", observer)
    group = installers(network)
    group.start(1, installer(observer, "6", "0000ffff",
                             [{"phase": "formatting-data", "elapsedMs": 0},
                              {"phase": "error", "elapsedMs": 1000}], burst=2))
    status, out, err = monitor(molv, network, "--receipt", str(receipt), "--once")
    assert (status, out, err) == (
        1, text_line(1, "0000ffff", "formatting-data", "0s") + "\n"
        + text_line(1, "0000ffff", "INSTALLATION FAILED; keep powered for diagnosis", "1s")
        + "\n", LISTENING.format(1) + "installer reported failure\n")

    group.stop()
    log = group.start(1, installer(observer, "7", "00001111",
                                   [{"phase": "complete", "elapsedMs": 0}]))
    status, out, err = monitor(molv, network, "--receipt", str(receipt),
                               interrupt_when=lambda: events(log, "sent"))
    assert (status, out, err) == (
        0, text_line(1, "00001111", "INSTALLATION VERIFIED", "0s") + "\n", LISTENING.format(1))


def test_a_closed_standard_output_ends_the_run_with_a_write_error(molv, lan, installers,
                                                                 closed_output, tmp_path):
    network = lan(1)
    observer = peer.new_observer(FACTORY)
    receipt = private_receipt(tmp_path / "a.img.json", observer)
    installers(network).start(1, installer(observer, "9", "00003333",
                                           [{"phase": "validating", "elapsedMs": 0}]))
    status, _, err = monitor(molv, network, "--receipt", str(receipt), stdout=closed_output)
    assert (status, err) == (1, LISTENING.format(1) + "write standard output: broken pipe\n")


def test_the_deadline_and_a_taken_port_end_the_run(molv, lan, tmp_path):
    network = lan(1)
    receipt = private_receipt(tmp_path / "a.img.json", peer.new_observer(FACTORY))
    status, out, err = monitor(molv, network, "--receipt", str(receipt), "--timeout", "1s")
    assert (status, out, err) == (1, "", LISTENING.format(1) + "context deadline exceeded\n")

    holder = subprocess.Popen(network.exec(network.monitor, [
        PYTHON, "-c", "import socket,sys,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
        "s.bind(('',53525)); print('bound', flush=True); time.sleep(60)"]),
        stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"bound\n"
        status, out, err = monitor(molv, network, "--receipt", str(receipt))
    finally:
        holder.kill()
        holder.wait()
    assert (status, out, err) == (
        1, "", "listen for provisioning status: listen udp4 0.0.0.0:53525: Address already in "
        "use\n")


def test_options_and_receipts_are_checked_before_listening(molv, tmp_path):
    observer = peer.new_observer(FACTORY)
    shared = tmp_path / "shared.img.json"
    shared.write_text(json.dumps({"schemaVersion": 1, "prepared": True, "imageSHA256": "ab" * 32,
                                  "observer": observer}))
    shared.chmod(0o644)
    broken = dict(observer, key=observer["key"].rstrip("="))
    cases = [
        (("--setup", "ab"), "invalid provisioning monitor options"),
        (("--receipt", str(shared), "--setup", "00000000000000a1"),
         "invalid provisioning monitor options"),
        (("--timeout", "-5s"), "invalid provisioning monitor options"),
        (("--receipt", str(shared)), "private prepared receipt required"),
        (("--receipt", str(private_receipt(tmp_path / "none.json", None))), NO_MONITORING),
        (("--receipt", str(private_receipt(tmp_path / "broken.json", broken))),
         "invalid private provisioning observer capability"),
        ((), "no private prepared setups found; prepare a monitor-capable installer first"),
        (("--setup", "00000000000000a1"), "private prepared receipt required"),
    ]
    for args, error in cases:
        done = molv("provision", "monitor", *args)
        assert (done.status, done.out, done.err) == (1, "", error + "\n"), done
    work = tmp_path / "setups"
    work.mkdir(mode=0o700)
    for i in range(257):
        (work / f"entry{i}").touch()
    done = molv("provision", "monitor", "--work-dir", str(work))
    assert (done.status, done.err) == (
        1, "too many cached setups; select --setup ID or --receipt FILE\n"), done

    done = molv("provision", "monitor", "-h")
    assert (done.status, done.out) == (0, ""), done
    assert done.err.startswith("Usage of provision monitor:\n  -json\n"), done


@MARKS[1]
def test_an_installer_prepared_here_reports_under_its_own_capability(user, bases, lan,
                                                                      installers):
    """The whole path: a prepared installer image, its capability read by the fake installer
    from the image's configuration volume as a booted installer reads it, and the monitor given
    the image's receipt."""
    base = bases.installer()
    spi = platform.BaseFile("spi.bin", os.urandom(4096), PART)
    published = user.publish("nanopi-m5", "nvme", [base.file("installer-sd.img.xz", PART), spi],
                             testbases.installer_capability(base))
    profile, _ = user.create(published.record.id, "--count", "unlimited")
    image = user.work / "installer.img"
    done = user.prepare(profile, image)
    assert done.status == 0, done
    volume = subprocess.run(
        ["mtype", "-i", f"{image}@@{base.configuration['offsetBytes']}", "::MOLVEX.CFG"],
        capture_output=True, check=True, env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
    observer = json.loads(volume.stdout)["observer"]

    network = lan(1)
    group = installers(network)
    group.start(1, installer(observer, "8", "00002222",
                             [{"phase": "preserving-firmware", "elapsedMs": 2000},
                              {"phase": "complete", "elapsedMs": 3000}], burst=2))
    status, out, err = monitor(user.molv, network, "--receipt", f"{image}.json", "--once")
    assert (status, out, err) == (
        0, text_line(1, "00002222", "preserving-firmware", "2s") + "\n"
        + text_line(1, "00002222", "INSTALLATION VERIFIED", "3s") + "\n", LISTENING.format(1))
