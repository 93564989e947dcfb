"""The elevated writer's protocol: a parent that starts the writer, waits for it, can cancel it and
trusts only its private result file. The Linux build starts the same program as a plain child;
elevated-writer-probe (MOLV_ELEVATED_WRITER_PROBE) is the parent, with molv or a stand-in script
as the child.

A child that writes the card and a parent that confirms it is every guided write in a terminal:
test_provision_guided.py checks the parent's notice, the written card and that no file of the
child's stays; here are the children that do not get that far.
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

from test_provision_flash import WRITE_GUARD, Card, image, small_installer  # noqa: F401

pytestmark = pytest.mark.posix_only(reason="the simulated drive table is the Linux build's")

NOT_CONFIRMED = ("elevated SD write was not confirmed; image retained for retry (keep the same "
                 "Windows account when approving UAC)")
DIFFERS = "elevated SD receipt differs from the selected card/image"
CANCELLED = "SD writing cancelled; the image is retained and the card must be rewritten before boot"
NOTICE = ("Administrator permission is needed only to write and verify the selected SD card. "
          "Approve the Windows UAC prompt for molv.\n")


def probe(molv, child: str, image: Path, card: Card, **kwargs):
    return subprocess.Popen([os.environ["MOLV_ELEVATED_WRITER_PROBE"], child, str(image),
                             str(card.media)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=molv.environment(env=card.env), **kwargs)


def leftovers(card: Card) -> list[str]:
    return sorted(p.name for p in card.root.iterdir() if p.name.startswith(".molvex-flash-"))


def children(pid: int) -> list[int]:
    text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    return [int(p) for p in text.split()]


def started_writing(run) -> None:
    """Waits until the child has announced its write on the shared standard error."""
    line = b""
    while b"Writing the exact recorded SD card" not in line:
        line = run.stderr.readline()
        assert line, "the writer ended before it wrote"


def started_child(run) -> int:
    """Waits until the parent has started its writer; the writer's process id."""
    line = b""
    while not line.startswith(NOTICE.encode()):
        line = run.stderr.readline()
        assert line, "the parent ended before it started a writer"
    end = time.monotonic() + WRITE_GUARD
    while not (started := children(run.pid)):
        assert run.poll() is None and time.monotonic() < end, "no writer was started"
        time.sleep(0.01)
    [child] = started
    return child


# Ctrl+C reaches the parent while the writer is writing; a writer killed outright is one the
# parent saw start, whatever it had done by then: it never confirms, so the kill comes before the
# writer has read the image.
@pytest.mark.parametrize("how, text", [("cancel", CANCELLED), ("kill", NOT_CONFIRMED)])
def test_a_cancelled_or_killed_child(molv, image, tmp_path, how, text):
    card = Card(tmp_path / "card")
    run = probe(molv, str(molv.binary), image[0], card)
    if how == "cancel":
        started_writing(run)
        run.send_signal(signal.SIGINT)
    else:
        os.kill(started_child(run), signal.SIGKILL)
    out, err = run.communicate(timeout=120)
    assert (run.returncode, out, err.decode().splitlines()[-1]) == (1, b"", text), err
    assert leftovers(card) == []


STAND_IN = """
import json, os, sys
args = sys.argv[1:]
output = args[args.index("--output") + 1]
fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, os.environ["RESULT"].encode())
os.close(fd)
sys.exit(int(os.environ["STATUS"]))
"""


@pytest.fixture
def small_image(tmp_path):
    """The parent reads only the receipt and the image's digest; the stand-in child writes
    nothing."""
    path = small_installer(tmp_path / "small")
    return path, json.loads(Path(f"{path}.json").read_text())


def good_result(receipt) -> dict:
    return {"flashed": True, "readbackVerified": True, "safeToRemove": True, "ejected": True,
            "device": "\\\\.\\PhysicalDrive4", "serial": "S4", "imageSHA256": receipt["imageSHA256"],
            "writtenBytes": 1 << 20, "physicalBootQualified": False}


@pytest.mark.parametrize("status, result, text", [
    (0, None, None),
    (0, {"safeToRemove": False}, DIFFERS),
    (0, {"serial": "S5"}, DIFFERS),
    (0, {"imageSHA256": "0" * 64}, DIFFERS),
    (0, "[]", DIFFERS),
    (1, {"flashed": False, "error": "boom\x1b"},
     "SD writer failed: boom?; image retained for retry; do not boot this card"),
    (1, {"flashed": False, "error": "e" * 1025}, NOT_CONFIRMED),
    (1, {"flashed": True, "error": "boom"}, NOT_CONFIRMED),
    (1, {"flashed": False, "error": "boom", "extra": 1}, NOT_CONFIRMED),
    (1, "{\"flashed\": false", NOT_CONFIRMED),
])
def test_the_parent_trusts_only_a_matching_result(molv, small_image, tmp_path, status, result,
                                                  text):
    path, receipt = small_image
    card = Card(tmp_path / "card")
    script = tmp_path / "stand-in"
    script.write_text(f"#!{sys.executable}\n{STAND_IN}")
    script.chmod(0o700)
    if result is None or isinstance(result, dict) and status == 0:
        body = json.dumps({**good_result(receipt), **(result or {})})
    elif isinstance(result, dict):
        body = json.dumps(result)
    else:
        body = result
    env = {**card.env, "RESULT": body, "STATUS": str(status)}
    run = subprocess.run([os.environ["MOLV_ELEVATED_WRITER_PROBE"], str(script), str(path),
                          str(card.media)], capture_output=True, env=molv.environment(env=env),
                         timeout=60)
    if text is None:
        assert run.returncode == 0, run
        assert json.loads(run.stdout) == good_result(receipt)
    else:
        assert (run.returncode, run.stdout, run.stderr.decode().splitlines()[-1]) == (
            1, b"", text), run
    assert leftovers(card) == []


def test_a_child_that_never_starts_leaves_only_its_cancel_file(molv, small_image, tmp_path):
    """A launch that failed may still have started a writer (a UAC prompt answered late): the
    cancel file stays for it, and no result file is made."""
    card = Card(tmp_path / "card")
    run = subprocess.run([os.environ["MOLV_ELEVATED_WRITER_PROBE"], str(tmp_path / "missing"),
                          str(small_image[0]), str(card.media)], capture_output=True,
                         env=molv.environment(env=card.env), timeout=60)
    assert run.returncode == 1 and run.stderr.decode().splitlines()[-1].startswith("start "), run
    [cancel] = leftovers(card)
    assert cancel.endswith(".json.cancel"), cancel
    assert json.loads((card.root / cancel).read_text()) == {"cancelled": True}


def test_only_a_windows_card_identity_is_elevated_for(molv, small_image, tmp_path):
    card = Card(tmp_path / "card")
    card.change_media(platform="linux", device="/dev/sdb")
    run = subprocess.run([os.environ["MOLV_ELEVATED_WRITER_PROBE"], str(molv.binary),
                          str(small_image[0]), str(card.media)], capture_output=True,
                         env=molv.environment(env=card.env), timeout=60)
    assert (run.returncode, run.stderr.decode()) == (
        1, "exact Windows media identity required before elevation\n"), run


def test_without_a_terminal_no_writer_is_started(molv, small_image, tmp_path):
    card = Card(tmp_path / "card")
    # A child that was started would fail with "start ...".
    run = subprocess.run([os.environ["MOLV_ELEVATED_WRITER_PROBE"], "--non-interactive",
                          str(tmp_path / "missing"), str(small_image[0]), str(card.media)],
                         capture_output=True, env=molv.environment(env=card.env), timeout=60)
    assert (run.returncode, run.stdout, run.stderr.decode()) == (
        1, b"", "SD writing needs an elevated terminal; resume interactively for the Windows UAC "
        "prompt\n"), run
    assert leftovers(card) == []
