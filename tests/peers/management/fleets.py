"""Project routes: devices, release trains, OS assignment and policy, enrollment batches.

Conditional updates hold only when the expected revision or generation equals the stored one;
otherwise 409 with a conflict message, and nothing changes. Every accepted update counts one up.

Replies chosen here:
- GET .../devices {"devices": [record]}; a device record is `Device.to_json` ("releaseTrain"
  {"id", "revision"} always, "os" only for a device that reports OS status).
- DELETE .../devices/{device} needs {"confirmDeviceId"} equal to the device (else 400) and answers
  {"deleted": true, "id"}; PUT .../train and .../os-assignment answer the updated device record.
  Following or pinning names a train or release the team knows, else 404.
- PUT .../trains/{train} creates a train missing so far (its revision counts as 0) and answers
  the train {"id", "releaseId", "revision"}; GET of a missing train is 404.
- PUT .../os-policy refuses unknown platform releases (404) and two baselines for the same
  board and medium (400); it answers the policy {"platformReleaseIds", "revision"}.
- POST .../enrollment-batches 201 {"count", "createdAt", "expiresAt", "id", "token", "train"};
  count and expiresAt are null for an unlimited allowance and a batch without expiry.
"""

from __future__ import annotations

import secrets

from peers.management.routing import ApiError, Call, Router, ok
from peers.management.state import Device, EnrollmentBatch, Fleet, secret

routes = Router()

P = "/fleets/{fleet}"


def _device(call: Call, fleet: Fleet | None = None) -> Device:
    device = (fleet or call.fleet()).devices.get(call.params["device"])
    if device is None:
        raise ApiError(404, "device not found")
    return device


def _int(call: Call, name: str) -> int:
    value = call.member(name, int)
    if value < 0:
        raise ApiError(400, f"invalid {name}")
    return value


@routes.get(P + "/devices")
def list_devices(call: Call):
    return ok({"devices": [d.to_json() for d in call.fleet().devices.values()]})


@routes.get(P + "/devices/{device}")
def show_device(call: Call):
    return ok(_device(call).to_json())


@routes.delete(P + "/devices/{device}")
def delete_device(call: Call):
    fleet = call.fleet()
    device = _device(call, fleet)
    if call.member("confirmDeviceId", str) != device.id:
        raise ApiError(400, "device confirmation does not match")
    del fleet.devices[device.id]
    return ok({"deleted": True, "id": device.id})


@routes.put(P + "/devices/{device}/train")
def follow_train(call: Call):
    fleet = call.fleet()
    device = _device(call, fleet)
    expected = _int(call, "expectedRevision")
    train = call.member("train", str, nullable=True)
    if expected != device.train_revision:
        raise ApiError(409, "device release train revision conflict")
    if train is not None and train not in fleet.trains:
        raise ApiError(404, "release train not found")
    device.train = train
    device.train_revision += 1
    return ok(device.to_json())


@routes.put(P + "/devices/{device}/os-assignment")
def assign_os(call: Call):
    device = _device(call)
    expected = _int(call, "expectedGeneration")
    release_id = call.member("platformReleaseId", str)
    if device.os is None:
        raise ApiError(409, "device does not report OS status")
    if expected != device.os.generation:
        raise ApiError(409, "OS assignment generation conflict")
    if call.team.platform_release(release_id) is None:
        raise ApiError(404, "platform release not found")
    device.os.assigned = release_id
    device.os.generation += 1
    return ok(device.to_json())


@routes.get(P + "/trains")
def list_trains(call: Call):
    return ok({"trains": [t.to_json() for t in call.fleet().trains.values()]})


@routes.get(P + "/trains/{train}")
def show_train(call: Call):
    train = call.fleet().trains.get(call.params["train"])
    if train is None:
        raise ApiError(404, "release train not found")
    return ok(train.to_json())


@routes.put(P + "/trains/{train}")
def pin_train(call: Call):
    fleet = call.fleet()
    expected = _int(call, "expectedRevision")
    release_id = call.member("releaseId", str, nullable=True)
    id = call.params["train"]
    train = fleet.trains.get(id)
    if expected != (train.revision if train else 0):
        raise ApiError(409, "release train revision conflict")
    if release_id is not None and release_id not in call.team.releases:
        raise ApiError(404, "release not found")
    if train is None:
        train = fleet.add_train(id)
    train.release_id = release_id
    train.revision += 1
    train.history.append((train.revision, release_id))
    return ok(train.to_json())


@routes.get(P + "/os-policy")
def show_os_policy(call: Call):
    return ok(call.fleet().os_policy.to_json())


@routes.put(P + "/os-policy")
def set_os_policy(call: Call):
    fleet = call.fleet()
    expected = _int(call, "expectedRevision")
    ids = call.member("platformReleaseIds", list)
    if not all(isinstance(i, str) for i in ids):
        raise ApiError(400, "invalid platformReleaseIds")
    policy = fleet.os_policy
    if expected != policy.revision:
        raise ApiError(409, "OS policy revision conflict")
    seen = set()
    for id in ids:
        record = call.team.platform_release(id)
        if record is None:
            raise ApiError(404, "platform release not found")
        hardware = record.hardware()
        if hardware is not None:
            if hardware in seen:
                raise ApiError(400, "one OS baseline per hardware profile")
            seen.add(hardware)
    policy.platform_release_ids = list(ids)
    policy.revision += 1
    policy.history.append((policy.revision, list(ids)))
    return ok(policy.to_json())


@routes.post(P + "/enrollment-batches")
def create_batch(call: Call):
    fleet = call.fleet()
    count = call.member("count", int, nullable=True)
    lifetime = call.member("lifetimeSeconds", int, nullable=True)
    train = call.member("train", str, required=False)
    if count is not None and not 1 <= count <= 1000:
        raise ApiError(400, "invalid device allowance")
    if lifetime is not None and lifetime <= 0:
        raise ApiError(400, "invalid enrollment lifetime")
    if train is not None and train not in fleet.trains:
        raise ApiError(404, "release train not found")
    id = "batch-" + secrets.token_hex(6)
    batch = EnrollmentBatch(id, f"{call.team_id}.{fleet.id}.{id}.{secret()}", count, lifetime,
                            train)
    fleet.batches.append(batch)
    return ok(batch.to_json(with_token=True), 201)
