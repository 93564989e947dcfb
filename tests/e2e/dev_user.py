"""What the black-box tests of `molv dev` share: the status replies a device gives, the line molv
prints for them, and private files as molv requires them (owner-only, new).
"""

from __future__ import annotations

import json
import os
from pathlib import Path

DEVICE = "0123456789abcdef" * 4
SESSION = "fedcba9876543210" * 2
REVISION = 3
LINE = ("Device {device} {state} \u00b7 phase={phase} \u00b7 data={data} \u00b7 session={session}"
        " \u00b7 reachable via {via}\n")
NOT_READY = "wait for the device to acknowledge local mode and finish recovery\n"


def private_file(path: Path, data: bytes | str | dict) -> Path:
    if isinstance(data, dict):
        data = json.dumps(data)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path


def status(ready: bool = True, phase: str = "local", data_mode: str = "shared",
           device: str = DEVICE, session: str = SESSION, revision: int = REVISION,
           report_session: str | None = None, report_revision: int | None = None,
           **extra) -> dict:
    """A device's reply to "status"; extra members go next to "ready"."""
    claims = {"version": 1, "deviceId": device, "revision": revision, "enabled": True,
              "session": session, "developerPublicKey": "A" * 43 + "=", "dataMode": data_mode}
    report = {"revision": revision if report_revision is None else report_revision,
              "session": session if report_session is None else report_session,
              "phase": phase, "entryReleaseId": "e" * 64, "error": ""}
    return {"ready": ready, "development": {"supported": True, "claims": claims,
                                            "report": report}, **extra}


def line(via: str, ready: bool = True, phase: str = "local", data: str = "live (shared)",
         device: str = DEVICE, session: str = SESSION) -> str:
    return LINE.format(device=device[:12], state="ready" if ready else "not ready", phase=phase,
                       data=data, session=session, via=via)
