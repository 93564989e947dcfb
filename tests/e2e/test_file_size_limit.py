"""`molv provision prepare` under a file-size limit (`ulimit -f`): a write past the limit fails
instead of ending the process, and the run ends like any failed one: one error line, status 1, no
output and no temporary left behind, whether the limit hits the base's download into the cache
(a failed copy of a part, which the cache reports as a part that failed verification) or the image
being built (the system's "file too large")."""

from __future__ import annotations

import os
import resource
import subprocess

import pytest

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import OPENING, leftovers
from test_provision_prepare import publish_installer

pytestmark = MARKS

MIB = 1 << 20


@pytest.mark.parametrize("limit, error", [
    (1 * MIB, "downloaded platform part failed verification"),
    (8 * MIB, "file too large"),
], ids=["download", "image"])
def test_a_file_size_limit_ends_the_run_with_its_error_and_cleans_up(user, bases, limit, error):
    # 4 MiB of random data make a compressed base above the smaller limit and below the larger;
    # the 24 MiB image is above both.
    base = bases.installer(24 * MIB, 4 * MIB)
    published, _ = publish_installer(user, base)
    profile_path, _ = user.create(published.record.id, "--count", "unlimited")
    output = user.work / "installer.img"
    cache = user.tmp / "cache"

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = subprocess.run(
        user.molv.command("provision", "prepare", "--provisioning-profile", str(profile_path),
                          "--output", str(output), "--cache", str(cache)),
        env=user.molv.environment(user.ca), cwd=user.molv.cwd, capture_output=True,
        stdin=subprocess.DEVNULL, preexec_fn=limited, timeout=900)
    err = done.stderr.decode("utf-8", "surrogateescape")
    assert (done.returncode, done.stdout) == (1, b""), err
    assert err.startswith(OPENING), err
    line = err[len(OPENING):]
    assert line.endswith("\n") and line.count("\n") == 1 and error in line, err
    assert not output.exists() and not os.path.exists(f"{output}.json")
    assert leftovers(user.work) == []
    temporaries = [name for _, _, names in os.walk(cache) for name in names
                   if name.startswith(".base-")]
    assert temporaries == []
