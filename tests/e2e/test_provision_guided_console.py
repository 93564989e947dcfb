"""The guided `molv provision` run's answers as typed at a console: a Windows console gives a plain
read its characters in its input code page, where most of them have no place, so the run reads
them as characters and takes them in UTF-8; a line that begins with Ctrl+Z still ends the input.
The run stops at its confirmation, before anything is prepared."""

from __future__ import annotations

import os
import signal

import pytest

from e2e.provision_user import PROJECT, bases, user  # noqa: F401
from e2e.shell_user import PtyShell, displayed
from peers.docker_registry import available as real_registry_available
from test_provision_guided_setups import CONFIRM, publish_installer

pytestmark = pytest.mark.skipif(not real_registry_available(),
                                reason="docker-registry is not installed")

OPTIONS = ("--project", PROJECT, "--platform", "nanopi-m5", "--topology", "nvme-provisioner",
           "--application", "none", "--count", "1", "--no-expiry", "--mode", "image")
QUESTION = "Image filename [molvex-nanopi-m5-nvme-provisioner.img]: ".encode()


def start(user, tmp_path) -> PtyShell:
    """The run in a terminal wide enough that no line of the plan wraps, at its question."""
    command = user.molv.command("provision", "--work-dir", str(tmp_path / "setups"), "--cache",
                                str(tmp_path / "cache"), *OPTIONS)
    run = PtyShell(command, user.molv.environment(None, {"SSL_CERT_FILE": str(
        user.ca.bundle_path)}), user.molv.cwd, cols=250)
    run.read_until(QUESTION, timeout=120, shown=True)
    return run


def answer(run: PtyShell, text: str) -> None:
    """Types text and Enter, which a terminal sends as a carriage return."""
    run.type(text.encode() + b"\r")


WINDOWS = bool(os.environ.get("MOLV_EMULATOR"))
# What Windows' own handling of Ctrl+C ends a process with (STATUS_CONTROL_C_EXIT), of which Wine
# hands on the low byte; on Linux the interrupt's signal ends it.
INTERRUPTED = 0xC000013A & 0xFF if WINDOWS else -signal.SIGINT


def interrupt(run: PtyShell) -> None:
    """Ctrl+C: at a Windows console a key that the console turns into an interrupt; the terminal
    here is no controlling terminal of the run, so on Linux its signal is sent as a terminal's
    would be."""
    if WINDOWS:
        run.type(b"\x03")
    else:
        run.process.send_signal(signal.SIGINT)


def ended(run: PtyShell) -> tuple[int, str]:
    try:
        return run.wait(120)
    finally:
        run.close()


def test_a_typed_file_name_arrives_whole(user, bases, tmp_path):  # noqa: F811
    publish_installer(user, bases.installer())
    (user.molv.cwd / "taken\u20ac.img").write_bytes(b"")
    run = start(user, tmp_path)
    answer(run, "taken\u20ac.img")
    assert ended(run) == (1, "output already exists; choose a new image filename\n")

    run = start(user, tmp_path)
    answer(run, "caf\u00e9\u20ac.img")
    shown = displayed(run.read_until(CONFIRM.encode(), timeout=120, shown=True)).decode()
    saved = shown.split("  Save image: ", 1)[1].split("\n", 1)[0]
    assert saved.endswith("caf\u00e9\u20ac.img"), shown
    answer(run, "no")
    assert ended(run) == (1, "provisioning cancelled; no media was written\n")
    assert not (user.molv.cwd / "caf\u00e9\u20ac.img").exists()


@pytest.mark.windows_only(reason="Ctrl+Z Enter ends a Windows console's input")
def test_ctrl_z_enter_at_a_question_ends_the_input(user, bases, tmp_path):  # noqa: F811
    publish_installer(user, bases.installer())
    run = start(user, tmp_path)
    answer(run, "\x1a")
    assert ended(run) == (
        1, "input ended; use --non-interactive with explicit choices for automation\n")


def test_ctrl_c_ends_the_run_at_once(user, bases, tmp_path):  # noqa: F811
    """At the question and at the confirmation alike: no text of the run's own, nothing left."""
    publish_installer(user, bases.installer())
    before = sorted(os.listdir(user.molv.cwd))
    run = start(user, tmp_path)
    interrupt(run)
    assert ended(run) == (INTERRUPTED, "")

    run = start(user, tmp_path)
    answer(run, "interrupted.img")
    run.read_until(CONFIRM.encode(), timeout=120, shown=True)
    interrupt(run)
    assert ended(run) == (INTERRUPTED, "")
    assert sorted(os.listdir(user.molv.cwd)) == before


@pytest.mark.windows_only(reason="Ctrl+Z is a character of a Windows console's line")
@pytest.mark.parametrize("before", [1364, 1365])
def test_ctrl_z_within_a_line_is_part_of_the_answer(user, bases, tmp_path, before):  # noqa: F811
    """The standard input reads 1,365 characters at a time: a Ctrl+Z that starts the second read
    of a line is still a character of it. A name with a control character in it cannot be
    checked, so it is refused as an existing output."""
    publish_installer(user, bases.installer())
    run = start(user, tmp_path)
    answer(run, "a" * before + "\x1a" + "b")
    assert ended(run) == (1, "output already exists; choose a new image filename\n")
