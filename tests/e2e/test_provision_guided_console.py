"""The guided `molv provision` run's answers as typed at a console: a Windows console gives a plain
read its characters in its input code page, where most of them have no place, so the run reads
them as characters and takes them in UTF-8; a line that begins with Ctrl+Z still ends the input.
The run stops at its confirmation, before anything is prepared."""

from __future__ import annotations

import os

import pytest

from e2e.provision_user import PROJECT, bases, user  # noqa: F401
from peers.docker_registry import available as real_registry_available
from test_provision_guided import Terminal
from test_provision_guided_setups import CONFIRM, publish_installer

pytestmark = pytest.mark.skipif(not real_registry_available(),
                                reason="docker-registry is not installed")

OPTIONS = ("--project", PROJECT, "--platform", "nanopi-m5", "--topology", "nvme-provisioner",
           "--application", "none", "--count", "1", "--no-expiry", "--mode", "image")


def answer(run: Terminal, text: str) -> None:
    """Types text and Enter, which a terminal sends as a carriage return."""
    os.write(run.main, text.encode() + b"\r")


def start(user, tmp_path, *args: str) -> Terminal:
    return Terminal(user.molv, ["provision", "--work-dir", str(tmp_path / "setups"), "--cache",
                                str(tmp_path / "cache"), *args],
                    {"SSL_CERT_FILE": str(user.ca.bundle_path)}, user.molv.cwd)


def test_a_typed_file_name_arrives_whole(user, bases, tmp_path):  # noqa: F811
    publish_installer(user, bases.installer())
    taken = user.molv.cwd / "taken\u20ac.img"
    taken.write_bytes(b"")
    run = start(user, tmp_path, *OPTIONS)
    run.expect("Image filename [molvex-nanopi-m5-nvme-provisioner.img]: ")
    answer(run, "taken\u20ac.img")
    status, out, err = run.finish(120)
    assert (status, err) == (1, "output already exists; choose a new image filename\n"), out

    run = start(user, tmp_path, *OPTIONS)
    run.expect("Image filename [molvex-nanopi-m5-nvme-provisioner.img]: ")
    answer(run, "caf\u00e9\u20ac.img")
    summary = run.expect(CONFIRM)
    assert "caf\u00e9\u20ac.img\n" in summary.split("  Save image: ", 1)[1], summary
    answer(run, "no")
    status, out, err = run.finish(120)
    assert (status, err) == (1, "provisioning cancelled; no media was written\n"), out
    assert not (user.molv.cwd / "caf\u00e9\u20ac.img").exists()


@pytest.mark.windows_only(reason="Ctrl+Z Enter ends a Windows console's input")
def test_ctrl_z_enter_at_a_question_ends_the_input(user, bases, tmp_path):  # noqa: F811
    publish_installer(user, bases.installer())
    run = start(user, tmp_path, *OPTIONS)
    run.expect("Image filename [molvex-nanopi-m5-nvme-provisioner.img]: ")
    answer(run, "\x1a")
    status, out, err = run.finish(120)
    assert (status, err) == (
        1, "input ended; use --non-interactive with explicit choices for automation\n"), out
