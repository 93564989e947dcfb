"""What the black-box tests of `molv provision prepare` share: a user's whole path to a prepared image: `molv login` with a token, `molv provision create`
against the fake management service, `molv provision prepare` for every topology through Debian's
real distribution registry, then the result checked from outside: the receipt's digest with
sha256sum, the partition tables with sgdisk -v, the configuration volume with fsck.fat -n and the
configuration document read with mtype and compared byte for byte with one built here from the
format's rules. Write plans are first materialised on a sparse card file of their capacity.

The runtime bases have their layouts' full size (about 11 GB, nearly all zeros); they are made
once per test run. A runtime artifact is also held to its plan by the preparation's own check and
every byte to the base's with the document's volume and the target's tables, both by
`provision-test-base check` (check_artifact), which reads only the artifact's data; and to the few
megabytes it takes on disk. The command's runtime path is the Raspberry Pi 5 plan's
(test_provision_pi.py); the guided setups prepare the NanoPi SD card, the Raspberry Pi 4 card and
the NanoPi direct disk at full size and hold them to the same checks and to sfdisk's exact view.
"""

from __future__ import annotations

import json
import os
import shlex
import stat
import subprocess
from pathlib import Path

import pytest

from peers import bases as testbases
from peers import platform, sparse
from peers.docker_registry import DockerRegistry, available as real_registry_available
from peers.management import ArtifactGrants, ProfileTrust

MARKS = [
    pytest.mark.posix_only(reason="the test bases are written by a program built for Linux"),
    pytest.mark.skipif(not real_registry_available(), reason="docker-registry is not installed"),
]

GIB = 1 << 30
TEAM, PROJECT, VERSION = "acme", "plant-1", "3.1.0"
OPENING = "Verifying and preparing the shared base; no physical media is opened.\n"
SD_LINE = "Verifying standalone SD firmware, both roots and initialization data\u2026\n"
PI_LINE = "Verifying Pi runtime firmware, both roots and initialization data\u2026\n"
DIRECT_LINES = ("Verifying the signed direct runtime and boot-firmware prerequisite\u2026\n",
                "Verifying the complete runtime template, then preparing the exact NVMe "
                "capacity\u2026\n")
PART = 1_000_000
MINIMUM_NVME = 11_811_160_064
# The installer layout's full length: root offset, root, configuration and tail.
INSTALLER_BYTES = 33554432 + 8589934592 + 16777216 + 1048576


def compact(value) -> bytes:
    """The system's compact JSON: no spaces, "<", ">", "&", U+2028 and U+2029 escaped."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return text.encode()


def seed(profile: dict) -> dict:
    value = {"board": profile["board"]}
    if "bootSplash" in profile:
        value["bootSplash"] = profile["bootSplash"]
    value["coordinator"] = profile["coordinator"]
    if "hardware" in profile:
        value["hardware"] = profile["hardware"]
    value.update(medium=profile["medium"], releasePublicKey=profile["releasePublicKey"],
                 token=profile["token"])
    return value


def artifacts(profile: dict) -> dict:
    return {"origin": profile["artifacts"]["origin"],
            "publicKey": profile["artifacts"]["publicKey"]}


def installer_document(profile: dict, factory: str, receipt: dict, target: dict | None,
                       spi_sha256: str) -> bytes:
    """The installer's document: members of every object built for it in ascending byte order."""
    control: dict = {"authorizedKeys": []}
    if target is None:
        control["deviceAllowance"] = profile["deviceAllowance"]
    control["eraseTarget"] = True
    if target is not None:
        control["expectedSpiSha256"] = spi_sha256
    control.update(installSpi=True, lab=True, powerOff=True, seed=seed(profile))
    if target is None:
        control["spiPolicy"] = "backup-and-replace-v1"
        control["targetSelector"] = {"kind": "single-nvme", "minimumBytes": MINIMUM_NVME}
    else:
        control["target"] = target
    control.update(version=1 if target is not None else 2,
                   workloadPolicy={"artifacts": artifacts(profile)})
    document = {"control": control, "factoryReleaseId": factory}
    if "observer" in receipt:
        document["observer"] = receipt["observer"]
    document["schemaVersion"] = 1
    return compact(document)


def runtime_document(profile: dict, factory: str, topology: str) -> bytes:
    if topology == "nvme-direct" and profile["board"] == "nanopi-m5":
        document = {"artifacts": artifacts(profile), "factoryReleaseId": factory,
                    "schemaVersion": 1, "seed": seed(profile), "topology": topology}
    else:
        document = {"application": None, "applicationRelease": None,
                    "artifacts": artifacts(profile), "factoryReleaseId": factory,
                    "schemaVersion": 1, "seed": seed(profile), "topology": topology}
    return compact(document)


def progress(size: int, part: int = PART) -> str:
    lines, count = [], 0
    while count < size:
        count = min(size, count + part)
        lines.append(f"Downloading base image: {count * 100 // size}% "
                     f"({count // 1_000_000} / {size // 1_000_000} MB)\n")
    return "".join(lines)


def run_tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, text=True,
                          env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})


def sha256_file(path: Path) -> str:
    """sha256sum's digest; of a large sparse artifact, one that hashes its holes as zeros without
    reading them (reading them costs the full-size tests several times what hashing does)."""
    if path.stat().st_size > 1 << 30:
        return sparse.sha256_of(path)
    done = run_tool("sha256sum", str(path))
    assert done.returncode == 0, done.stderr
    return done.stdout.split()[0]


# sfdisk's dump (sfdisk_dump) of the smallest direct disk, 11 GiB, as its plan leaves it.
DIRECT_DISK_SFDISK = (
    "label: gpt\n"
    "label-id: E4B62554-1B32-4D2F-A657-75CA30050013\n"
    "first-lba: 34\n"
    "last-lba: 23068638\n"
    "\n"
    "card1 : start=       65536, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050001, name=\"molvex-root-a\"\n"
    "card2 : start=     8454144, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050002, name=\"molvex-root-b\"\n"
    "card3 : start=    16842752, size=     6225887, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050003, name=\"molvex-data\"\n"
    "card4 : start=        2048, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
    "uuid=E4B62554-1B32-4D2F-A657-75CA30050012, name=\"molvex-config\"\n")


# A Pi disk's hybrid MBR describes the selector and boot partitions inside the protective record,
# by design; that overlap is all sgdisk may report of it.
HYBRID_MBR_PROBLEMS = [f"Problem: MBR partitions {n} and 4 overlap!" for n in (1, 2, 3)]


def check_volume(disk: Path, offset: int, document: bytes, work: Path,
                 hybrid: bool = False) -> None:
    """The disk's GPT is sound, its configuration volume is a clean FAT and holds document."""
    verify = run_tool("sgdisk", "-v", str(disk))
    if hybrid:
        problems = [ln for ln in verify.stdout.splitlines() if ln.startswith("Problem:")]
        assert problems == HYBRID_MBR_PROBLEMS, verify.stdout
    else:
        assert verify.returncode == 0 and "No problems found." in verify.stdout, verify.stdout
    volume = work / "volume.img"
    with open(disk, "rb") as f:
        volume.write_bytes(os.pread(f.fileno(), 16 << 20, offset))
    fsck = run_tool("fsck.fat", "-n", str(volume))
    assert fsck.returncode == 0, fsck.stdout + fsck.stderr
    volume.unlink()
    listing = run_tool("mdir", "-b", "-i", f"{disk}@@{offset}", "::")
    assert listing.returncode == 0 and listing.stdout.split() == ["::/MOLVEX.CFG"], listing
    done = subprocess.run(["mtype", "-i", f"{disk}@@{offset}", "::MOLVEX.CFG"],
                          capture_output=True, env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
    assert done.returncode == 0, done.stderr
    assert done.stdout == document


def allocated(path: Path) -> int:
    """The bytes a file takes on disk."""
    return path.stat().st_blocks * 512


def sfdisk_dump(card: Path) -> str:
    """sfdisk's view of a card: its label and one line per partition, the card's path as "card"."""
    done = run_tool("sfdisk", "--dump", str(card))
    assert done.returncode == 0, done.stderr
    return "".join(f"{ln.replace(str(card), 'card')}\n" for ln in done.stdout.splitlines()
                   if not ln.startswith(("device:", "unit:", "sector-size:")))


def check_fdisk(card: Path) -> None:
    """fdisk reads the card as a GPT disk of its whole length."""
    done = run_tool("fdisk", "-l", str(card))
    assert done.returncode == 0 and f"{card.stat().st_size} bytes" in done.stdout, done
    assert "Disklabel type: gpt" in done.stdout, done.stdout


def check_artifact(artifact: Path, document: bytes, work: Path) -> subprocess.CompletedProcess:
    """provision-test-base's check of a runtime artifact prepared from one of its bases: the
    receipt's plan by the preparation's own check, and every byte the base's with the document's
    volume and the target's tables at both ends. It reads only what the artifact keeps as data."""
    path = work / "document.json"
    path.write_bytes(document)
    command = [*shlex.split(os.environ.get("MOLV_EMULATOR", "")), os.environ["MOLV_TEST_BASE"],
               "check", str(artifact), str(path)]
    return subprocess.run(command, capture_output=True, text=True)


def check_artifact_holds(artifact: Path, document: bytes, work: Path,
                         changed_bytes: tuple[tuple[int, str], ...] = ()) -> None:
    """The artifact passes check_artifact; of a sparse copy with the byte at each offset of
    changed_bytes changed, the check prints what that gives."""
    checked = check_artifact(artifact, document, work)
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", ""), checked
    size = artifact.stat().st_size
    for offset, said in changed_bytes:
        changed = work / "changed.molv"
        testbases.materialise(artifact, [(0, 0, size)], size, changed)
        Path(f"{changed}.json").write_bytes(Path(f"{artifact}.json").read_bytes())
        with open(changed, "r+b") as f:
            os.pwrite(f.fileno(), bytes([os.pread(f.fileno(), 1, offset)[0] ^ 0x01]), offset)
        refused = check_artifact(changed, document, work)
        assert (refused.returncode, refused.stdout) == (1, said), refused
        changed.unlink()
        Path(f"{changed}.json").unlink()


def private(path: Path) -> bool:
    st = path.lstat()
    return stat.S_ISREG(st.st_mode) and st.st_mode & 0o777 == 0o600


def leftovers(folder: Path) -> list[str]:
    prefixes = (".provision-", ".molvex-image-", ".standalone-sd-", ".pi-runtime-",
                ".direct-nvme-")
    return sorted(n for n in os.listdir(folder) if n.startswith(prefixes))


def current_for_pi(profile: dict) -> dict:
    """A Raspberry Pi needs a current (schema 4) profile, which this service issues for it."""
    if profile["board"] == "nanopi-m5":
        return profile
    topology = "sd-runtime" if profile["medium"] == "sd" else "nvme-direct"
    return {"application": {"mode": "none"}, "topology": topology,
            **{k: v for k, v in profile.items() if k != "topology"}, "schemaVersion": 4}


class User:
    """An operator of team acme with a token, and the service's trust and registry grants."""

    def __init__(self, molv, ca, service, registry, tmp: Path):
        self.molv, self.ca, self.service, self.registry = molv, ca, service, registry
        self.tmp = tmp
        self.team = service.state.add_team(TEAM)
        self.team.add_fleet(PROJECT)
        self.credential = self.team.add_token(email="ops@example.test")
        self.platform_key, self.release_key = platform.Key(), platform.Key()
        service.artifact_grants = ArtifactGrants(registry.url, registry.mint)
        service.profile_trust = ProfileTrust(
            registry.url, self.release_key.public_b64,
            platform_keys={self.platform_key.id: self.platform_key.public_b64},
            edit=current_for_pi)
        # Outputs go to a private folder, as the preparations require of the output's folder.
        self.work = molv.cwd / "images"
        self.work.mkdir(mode=0o700)

    def login(self) -> None:
        token = self.tmp / "token"
        token.write_text(self.credential.secret + "\n")
        done = self.molv("login", "--team", TEAM, "--url", self.service.url, "--token-file",
                         str(token), ca=self.ca)
        assert done.status == 0, done

    def publish(self, board: str, medium: str, files, provisioning: dict):
        return platform.publish(self.team, self.registry, self.platform_key, board, medium,
                                VERSION, files, provisioning)

    def create(self, release_id: str, *args: str) -> tuple[Path, dict]:
        output = self.work / "profile.json"
        done = self.molv("provision", "create", "--project", PROJECT, "--id", release_id,
                         "--output", str(output), *args, ca=self.ca)
        assert (done.status, done.out, done.err) == (0, "", ""), done
        assert private(output)
        return output, json.loads(output.read_bytes())

    def prepare(self, profile: Path, output: Path, *args: str):
        return self.molv("provision", "prepare", "--provisioning-profile", str(profile),
                         "--output", str(output), "--cache", str(self.tmp / "cache"), *args,
                         ca=self.ca, timeout=900)

    def profile_requests(self) -> list[dict]:
        path = f"/v1/organizations/{TEAM}/fleets/{PROJECT}/provisioning-profiles"
        return [json.loads(r.body) for r in self.service.requests
                if (r.method, r.path) == ("POST", path)]


@pytest.fixture(scope="session")
def bases(tmp_path_factory):
    """The signed bases, each made once per test run."""
    return testbases.Bases(tmp_path_factory.mktemp("bases"))


@pytest.fixture
def user(molv, ca, management, tmp_path):
    """The user, signed in, with Debian's registry serving the platform releases."""
    with DockerRegistry(tmp_path / "registry", ca) as registry:
        made = User(molv, ca, management(), registry, tmp_path)
        made.login()
        yield made


def finished(done, output: Path, err: str) -> dict:
    """The command's own lines, the private output and receipt, and no temporary leftovers."""
    assert done.status == 0, done
    assert done.out == f"Prepared and independently verified private image: {output}\n", done
    assert done.err == err, done
    assert private(output) and private(Path(f"{output}.json"))
    assert leftovers(output.parent) == []
    receipt = json.loads(Path(f"{output}.json").read_bytes())
    assert receipt["imageSHA256"] == sha256_file(output)
    assert receipt["imageBytes"] == output.stat().st_size
    return receipt


def common_receipt(profile: dict, published, base_name: str) -> dict:
    [entry] = [f for f in json.loads(published.document)["files"] if f["name"] == base_name]
    return {"schemaVersion": 1, "prepared": True, "board": profile["board"],
            "medium": profile["medium"], "version": VERSION,
            "releaseId": published.record.id, "baseSHA256": entry["sha256"],
            "privateProvisioningMedia": True, "physicalBootQualified": False,
            "deviceKeysGenerated": False, "sshKeysIncluded": False}
