"""Fake NVMe installers that report their progress to the install monitor over UDP.

One process stands for one or more installers on one host (a test's network namespace). It
listens on the status port for challenges, and every installer whose observer capability the
challenge names answers with its next status records, each one envelope authenticated with
HMAC-SHA-256 under the capability's key. A record's "fault" makes that answer one the monitor
must refuse: the tests assert that only the genuine ones are shown.

    /usr/bin/python3 tests/peers/installer.py CONFIG.json

CONFIG: {"log": path, "installers": [{"observer": {...}, "sessionId", "board", "boardSerial",
"targetModel", "targetSerial", "burst": records per challenge, "after": "silent" | "repeat",
"steps": [{"phase", "bytesDone", "bytesTotal", "elapsedMs", "powerOff", "fault"}]}],
"flood": {"count": n, "perSecond": r}}. The log gets one JSON line per challenge and per datagram
sent. SIGTERM ends it.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import secrets
import signal
import socket
import sys
import time
from dataclasses import dataclass, field

PORT = 53525
PROTOCOL = "udp-hmac-sha256-v1"
LIMIT = 1200
CONTEXT = b"uqykau-admuerfsu-rxnyka-g6"
ENVELOPE = ("protocol", "kind", "keyId", "payload", "mac")
CHALLENGE = ("schemaVersion", "setupId", "factoryReleaseId", "nonce")
FAULTS = ("wrong-key", "stale-nonce", "replay", "malformed", "oversized", "unknown-member",
          "regress")


def key_bytes(observer: dict) -> bytes:
    return base64.b64decode(observer["key"], validate=True)


def key_id(observer: dict) -> str:
    return hashlib.sha256(key_bytes(observer)).digest()[:16].hex()


def new_observer(factory_release_id: str) -> dict:
    """A capability as preparation makes one: a random key and setup ID."""
    return {"schemaVersion": 1, "protocol": PROTOCOL, "setupId": secrets.token_bytes(8).hex(),
            "factoryReleaseId": factory_release_id,
            "key": base64.b64encode(secrets.token_bytes(32)).decode()}


def mac(key: bytes, kind: str, inner: bytes) -> str:
    return hmac.new(key, CONTEXT + b"\0" + kind.encode() + b"\0" + inner, hashlib.sha256).hexdigest()


def seal(observer: dict, kind: str, inner: bytes, key: bytes | None = None) -> bytes:
    """The envelope around the inner JSON bytes; key replaces the capability's for forgeries."""
    envelope = {"protocol": PROTOCOL, "kind": kind, "keyId": key_id(observer),
                "payload": base64.b64encode(inner).decode(),
                "mac": mac(key or key_bytes(observer), kind, inner)}
    return json.dumps(envelope, separators=(",", ":")).encode()


def flat(data: bytes, names: tuple[str, ...]) -> dict:
    """The strict reading of a flat object: exactly these names once each, no nested values."""
    if len(data) > LIMIT:
        raise ValueError("oversized")

    def pairs(items):
        result = {}
        for name, value in items:
            if name in result:
                raise ValueError("duplicate")
            result[name] = value
        return result

    value = json.loads(data, object_pairs_hook=pairs)
    if not isinstance(value, dict) or set(value) != set(names):
        raise ValueError("members")
    if any(v is None or isinstance(v, (dict, list)) for v in value.values()):
        raise ValueError("nested")
    return value


def open_challenge(datagram: bytes, observer: dict) -> dict | None:
    """The challenge record when the datagram is a challenge for this capability."""
    try:
        envelope = flat(datagram, ENVELOPE)
        if (envelope["protocol"], envelope["kind"], envelope["keyId"]) != (
                PROTOCOL, "challenge", key_id(observer)):
            return None
        inner = base64.b64decode(envelope["payload"], validate=True)
        if base64.b64encode(inner).decode() != envelope["payload"]:
            return None
        if not hmac.compare_digest(mac(key_bytes(observer), "challenge", inner), envelope["mac"]):
            return None
        record = flat(inner, CHALLENGE)
    except (ValueError, TypeError, KeyError):
        return None
    nonce = record["nonce"]
    if (record["schemaVersion"] != 1 or record["setupId"] != observer["setupId"]
            or record["factoryReleaseId"] != observer["factoryReleaseId"]
            or not isinstance(nonce, str) or len(nonce) != 64
            or nonce != nonce.lower() or any(c not in "0123456789abcdef" for c in nonce)):
        return None
    return record


@dataclass
class Installer:
    observer: dict
    sessionId: str
    board: str = "nanopi-m5"
    boardSerial: str = "0123abcd"
    targetModel: str = "Test NVMe"
    targetSerial: str = "SN1"
    burst: int = 1
    after: str = "silent"
    steps: list = field(default_factory=list)
    started: float = field(default_factory=time.monotonic)
    sequence: int = 0
    done: int = 0
    nonces: list = field(default_factory=list)
    last_genuine: bytes | None = None

    def record(self, step: dict, sequence: int, nonce: str) -> dict:
        return {"schemaVersion": 1, "setupId": self.observer["setupId"],
                "factoryReleaseId": self.observer["factoryReleaseId"],
                "sessionId": self.sessionId, "board": self.board,
                "boardSerial": self.boardSerial, "targetModel": self.targetModel,
                "targetSerial": self.targetSerial, "phase": step["phase"],
                "sequence": sequence,
                "elapsedMs": step.get("elapsedMs", int((time.monotonic() - self.started) * 1000)),
                "bytesDone": step.get("bytesDone", 0), "bytesTotal": step.get("bytesTotal", 0),
                "powerOff": step.get("powerOff", False), "nonce": nonce}

    def answer(self, nonce: str) -> list[tuple[bytes, dict]]:
        """The datagrams for one challenge, each with what the log says of it."""
        if not self.nonces or self.nonces[-1] != nonce:
            self.nonces.append(nonce)
        out = []
        for _ in range(self.burst):
            if self.done >= len(self.steps):
                if self.after != "repeat" or not self.steps:
                    break
                step = dict(self.steps[-1], fault=None)
            else:
                step = self.steps[self.done]
                self.done += 1
            fault = step.get("fault")
            datagram, sequence = self.make(step, fault, nonce)
            out.append((datagram, {"session": self.sessionId, "phase": step["phase"],
                                   "sequence": sequence, "fault": fault}))
        return out

    def make(self, step: dict, fault: str | None, nonce: str) -> tuple[bytes, int]:
        if fault is None:
            self.sequence += 1
            datagram = seal(self.observer, "status", self.inner(step, self.sequence, nonce))
            self.last_genuine = datagram
            return datagram, self.sequence
        if fault not in FAULTS:
            raise ValueError(f"unknown fault {fault}")
        if fault == "replay":
            return self.last_genuine or b"", self.sequence
        if fault == "regress":
            return seal(self.observer, "status",
                        self.inner(step, max(self.sequence - 1, 0), nonce)), self.sequence - 1
        # The other faults carry the sequence the next genuine record will have, so one that
        # got through would also hide that record.
        sequence = self.sequence + 1
        if fault == "stale-nonce":
            stale = self.nonces[-2] if len(self.nonces) > 1 else secrets.token_hex(32)
            return seal(self.observer, "status", self.inner(step, sequence, stale)), sequence
        if fault == "wrong-key":
            return seal(self.observer, "status", self.inner(step, sequence, nonce),
                        key=secrets.token_bytes(32)), sequence
        if fault == "unknown-member":
            record = self.record(step, sequence, nonce)
            record["extra"] = 1
            inner = json.dumps(record, separators=(",", ":")).encode()
            return seal(self.observer, "status", inner), sequence
        genuine = seal(self.observer, "status", self.inner(step, sequence, nonce))
        if fault == "malformed":
            return genuine.replace(b'"kind":"status"', b'"kind":"status","kind":"status"'), sequence
        # oversized: the genuine envelope, made longer than any datagram may be by white space.
        return genuine[:-1] + b" " * (LIMIT + 100 - len(genuine)) + b"}", sequence

    def inner(self, step: dict, sequence: int, nonce: str) -> bytes:
        return json.dumps(self.record(step, sequence, nonce), separators=(",", ":")).encode()


def forgeries(installers: list[Installer], count: int):
    """count datagrams that must never be shown: forged keys and MACs, replays, broken
    envelopes, oversized datagrams and stale records, in turn."""
    kinds = ("wrong-key", "unknown-key", "replay", "malformed", "oversized", "stale-nonce")
    for i in range(count):
        installer = installers[i % len(installers)]
        kind = kinds[i % len(kinds)]
        step = {"phase": "complete", "powerOff": True}
        if kind == "unknown-key":
            other = new_observer(installer.observer["factoryReleaseId"])
            yield seal(other, "status", installer.inner(step, 1, secrets.token_hex(32)))
        elif kind == "replay" and installer.last_genuine:
            yield installer.last_genuine
        else:
            nonce = installer.nonces[-1] if installer.nonces else secrets.token_hex(32)
            datagram, _ = installer.make(step, "wrong-key" if kind == "replay" else kind, nonce)
            yield datagram


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    installers = [Installer(**fields) for fields in config["installers"]]
    log = open(config["log"], "a", buffering=1, encoding="utf-8")
    running = True

    def stop(*_):
        nonlocal running
        running = False

    signal.signal(signal.SIGTERM, stop)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("", PORT))
    sock.settimeout(0.05)
    flood = config.get("flood") or {}
    pending = forgeries(installers, int(flood.get("count", 0)))
    interval = 1.0 / float(flood.get("perSecond", 1) or 1)
    monitor = None
    next_forgery = 0.0
    log.write(json.dumps({"event": "ready"}) + "\n")
    while running:
        if monitor is not None and flood and time.monotonic() >= next_forgery:
            forged = next(pending, None)
            if forged is None:
                flood = {}
                log.write(json.dumps({"event": "flood-done"}) + "\n")
            else:
                sock.sendto(forged, monitor)
                next_forgery = max(next_forgery + interval, time.monotonic() - 1)
        try:
            datagram, source = sock.recvfrom(2048)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        for installer in installers:
            challenge = open_challenge(datagram, installer.observer)
            if challenge is None:
                continue
            monitor = (source[0], PORT)
            if next_forgery == 0.0:
                next_forgery = time.monotonic()
            log.write(json.dumps({"event": "challenge", "session": installer.sessionId,
                                  "nonce": challenge["nonce"], "from": source[0]}) + "\n")
            for reply, what in installer.answer(challenge["nonce"]):
                sock.sendto(reply, monitor)
                log.write(json.dumps({"event": "sent", **what}) + "\n")
    sock.close()
    log.close()
    os._exit(0)


if __name__ == "__main__":
    main()
