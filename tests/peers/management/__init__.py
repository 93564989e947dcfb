"""A fake Molvex management service for molv's black-box tests.

`ManagementService` serves the API from a scripted `State` and misbehaves on request:

    service = ManagementService(ca.issue()).start()
    team = service.state.add_team("acme")
    token = team.add_token(email="ops@example.test")
    fleet = team.add_fleet("plant-1")
    fleet.add_device(board="rpi4", medium="sd")
    service.fault("GET", "/fleets/{fleet}/devices", Reply.redirect(302, "/elsewhere"), times=1)
    molv("devices", "list", env=service.env(token, "plant-1"), ca=ca)

One module per area of the API (`team`, `fleets`, `signin`), each a `Router` that `service.AREAS`
gathers; `routing` has the registry and the request helpers, `state` the scripted records.
"""

from peers.management.routing import ApiError, Call, RawJSON, Router, encode, ok
from peers.management.service import AREAS, Fault, ManagementService
from peers.management.localmode import LocalMode
from peers.management.provisioning import (ArtifactGrants, ProfileTrust, platform_repository,
                                           signed_release)
from peers.management.signin import Approval, challenge_of
from peers.management.state import (
    SESSION_PREFIX, Build, Credential, Device, EnrollmentBatch, Fleet, OSPolicy, OSStatus,
    PlatformRelease, Release, State, Team, Train)

__all__ = [
    "AREAS", "ApiError", "Approval", "ArtifactGrants", "Build", "Call", "Credential", "Device", "EnrollmentBatch",
    "Fault", "Fleet", "LocalMode", "ManagementService", "OSPolicy", "OSStatus", "PlatformRelease", "ProfileTrust", "RawJSON", "platform_repository",
    "signed_release",
    "Release", "Router", "SESSION_PREFIX", "State", "Team", "Train", "challenge_of", "encode",
    "ok",
]
