"""A device's local deployment side, as the fake device agents (SSH and LAN) serve it.

`DevStore` keeps its state in a folder, so that each run of the SSH agent (one process per call)
and the LAN device's threads see the same device: `state.json` holds the local-mode status
(claims, report, current checkpoint), the entry deployment (manifest and the services' image
manifests and configurations) and what happened (`uploads`: the digests received, `applied`: the
assignments applied); `objects/` holds the content-addressed objects by their hexadecimal digits.

`handle(request, payload)` answers one development request the way a device does: "status",
"base", "probe" ({"present"}), "object" (the payload must be exactly the object: size and SHA-256)
and "apply", which verifies the assignment itself (release identity, the Ed25519 signature with the
claims' developer key, every service image's manifest, configuration and layer objects present)
before it becomes the confirmed deployment, unless `hold` keeps it pending, or `pending` names
another release that stays pending. For tests of what molv does with odd answers, `delay` holds
an operation's answer back for seconds, `probe_reply` replaces every probe's answer and
`base_status` the status inside the "base" answer. A refusal raises `Refused` with the device's
reason.
"""

from __future__ import annotations

import base64
import hashlib
import json
import time
from pathlib import Path

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

MANIFEST_TYPE = "application/vnd.oci.image.manifest.v1+json"
CONFIG_TYPE = "application/vnd.oci.image.config.v1+json"
LAYER_TYPE = "application/vnd.oci.image.layer.v1.tar"
DELTA = "io.molvex.delta.v1"


class Refused(Exception):
    pass


def digest_of(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def report(generation: int = 0, release: str = "", confirmed: str = "",
           phase: str = "confirmed") -> dict:
    return {"generation": generation, "releaseId": release, "phase": phase,
            "confirmedReleaseId": confirmed, "error": ""}


class DevStore:
    def __init__(self, directory: Path):
        self.directory = Path(directory)
        self.objects = self.directory / "objects"
        self.state_path = self.directory / "state.json"

    # Set-up by the test ----------------------------------------------------------------

    def create(self, *, device: str, session: str, developer_public: str,
               revision: int = 3, phase: str = "local", services: dict[str, dict]) -> DevStore:
        """A device in local mode whose entry deployment runs `services`: name -> {"manifest",
        "config", "layers": [(layer bytes, gzip copy)]}, every object already held."""
        self.objects.mkdir(parents=True, exist_ok=True)
        claims = {"version": 1, "deviceId": device, "revision": revision, "enabled": True,
                  "session": session, "developerPublicKey": developer_public,
                  "dataMode": "shared"}
        local = {"revision": revision, "session": session, "phase": phase,
                 "entryReleaseId": "e" * 64, "error": ""}
        manifest = {"schemaVersion": 9, "architecture": "arm64", "services": []}
        images = {}
        for name, image in services.items():
            for layer, full in image.get("layers", []):
                self.put(layer)
                self.put(full)
            self.put(image["config"])
            self.put(image["manifest"])
            manifest["services"].append({
                "startup": "automatic", "name": name,
                "image": f"registry.example/{name}@{digest_of(image['manifest'])}",
                "health": "running"})
            images[name] = {"manifest": base64.b64encode(image["manifest"]).decode(),
                            "config": base64.b64encode(image["config"]).decode()}
        status = {"supported": True, "report": local, "claims": claims}
        self.save({"ready": True, "status": status, "manifest": manifest, "images": images,
                   "uploads": [], "applied": [], "hold": False, "pending": None})
        return self

    def put(self, data: bytes) -> str:
        digest = digest_of(data)
        (self.objects / digest[7:]).write_bytes(data)
        return digest

    def load(self) -> dict:
        return json.loads(self.state_path.read_text())

    def save(self, state: dict) -> None:
        tmp = self.state_path.with_suffix(".tmp")
        tmp.write_text(json.dumps(state))
        tmp.replace(self.state_path)

    def change(self, **members) -> None:
        state = self.load()
        state.update(members)
        self.save(state)

    def has(self, digest: str) -> bool:
        return (self.objects / digest[7:]).is_file()

    def object(self, digest: str) -> bytes:
        return (self.objects / digest[7:]).read_bytes()

    # The device's answers --------------------------------------------------------------

    def handle(self, request: dict, payload: bytes):
        state = self.load()
        status = state["status"]
        operation = request.get("operation")
        time.sleep(state.get("delay", {}).get(operation, 0))
        if operation == "status":
            return {"ready": state["ready"], "development": status}
        if request.get("session") != status["claims"]["session"]:
            raise Refused("request of another session")
        if operation == "base":
            return {"status": state.get("base_status", status), "manifest": state["manifest"],
                    "images": state["images"]}
        obj = request.get("object") or {}
        if operation == "probe":
            if "probe_reply" in state:
                return state["probe_reply"]
            return {"present": self.has(obj["digest"])}
        if operation == "object":
            if len(payload) != obj["size"] or digest_of(payload) != obj["digest"]:
                raise Refused("object differs from its digest")
            self.put(payload)
            state["uploads"].append(obj["digest"])
            self.save(state)
            return {}
        if operation == "apply":
            assignment = request["assignment"]
            self._verify(assignment, status["claims"]["developerPublicKey"])
            release = assignment["release"]["id"]
            current = status.get("current") or {}
            if state["hold"]:
                current["pending"] = assignment
                current["report"] = report(assignment["generation"], release,
                                           current.get("report", {}).get("confirmedReleaseId", ""),
                                           "applying")
            else:
                current = {"confirmed": assignment,
                           "report": report(assignment["generation"], release, release)}
                if state["pending"]:
                    current["pending"] = state["pending"]
            status["current"] = current
            state["applied"].append(assignment)
            self.save(state)
            return {"accepted": True}
        raise Refused("unknown operation")

    def _verify(self, assignment: dict, developer_public: str) -> None:
        release = assignment["release"]
        payload = base64.b64decode(release["payload"], validate=True)
        if hashlib.sha256(payload).hexdigest() != release["id"]:
            raise Refused("release identity mismatch")
        key = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(developer_public))
        try:
            key.verify(base64.b64decode(release["signature"], validate=True), payload)
        except InvalidSignature:
            raise Refused("invalid release signature") from None
        manifest = json.loads(payload)
        for service in manifest["services"]:
            _, _, digest = service["image"].partition("@")
            self._image(digest)

    def _image(self, digest: str) -> None:
        if not self.has(digest):
            raise Refused(f"image manifest {digest} missing")
        manifest = json.loads(self.object(digest))
        needed = [manifest["config"]["digest"]]
        for layer in manifest["layers"]:
            plan = layer.get("annotations", {}).get(DELTA)
            needed.append(json.loads(plan)["full"]["digest"] if plan else layer["digest"])
        for d in needed:
            if not self.has(d):
                raise Refused(f"object {d} missing")
