"""A management command waiting on a silent service: Ctrl+C ends it at once, and otherwise its
45-second deadline does."""

from __future__ import annotations

import signal
import subprocess

import pytest

from peers.http import Reply

# Only guards against a hung run.
GUARD = 120


@pytest.fixture
def silent(management):
    service = management()
    credential = service.state.add_team("acme").add_token()
    service.fault("GET", "/me", Reply.silent())
    return service, credential


def start(molv, ca, env):
    return subprocess.Popen(molv.command("whoami"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=molv.environment(ca, env), cwd=molv.cwd)


def finish(process):
    try:
        out, err = process.communicate(timeout=GUARD)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("molv did not end")
    return process.returncode, out, err


def test_interrupt_ends_a_stalled_request(molv, ca, silent):
    service, credential = silent
    process = start(molv, ca, service.env(credential))
    service.server.wait_for_requests(1, timeout=GUARD)
    process.send_signal(signal.SIGINT)
    status, out, err = finish(process)
    assert (status, out) == (1, b""), err
    assert err.endswith(b"\n") and err.count(b"\n") == 1, err
    assert b"canceled" in err, err


def test_deadline_ends_a_stalled_request(molv, ca, silent):
    service, credential = silent
    status, out, err = finish(start(molv, ca, service.env(credential)))
    assert (status, out) == (1, b""), err
    assert err.endswith(b"\n") and err.count(b"\n") == 1, err
    assert b"deadline exceeded" in err, err
