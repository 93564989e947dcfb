"""A user's whole path to a prepared image: `molv login` with a token, `molv provision create`
against the fake management service, `molv provision prepare` for every topology through Debian's
real distribution registry, then the result checked from outside: the receipt's digest with
sha256sum, the partition tables with sgdisk -v, the configuration volume with fsck.fat -n and the
configuration document read with mtype and compared byte for byte with one built here from the
format's rules. Write plans are first materialised on a sparse card file of their capacity.

The runtime bases have their layouts' full size (about 11 GB, nearly all zeros); they are made
once per test run.
"""

from __future__ import annotations

import hashlib
import json
import os
import stat
import subprocess
from pathlib import Path

import pytest

from peers import bases as testbases
from peers import platform
from peers.docker_registry import DockerRegistry, available as real_registry_available
from peers.management import ArtifactGrants, ProfileTrust

pytestmark = [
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


@pytest.fixture(scope="session")
def bases(tmp_path_factory):
    return testbases.Bases(tmp_path_factory.mktemp("bases"))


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
    done = run_tool("sha256sum", str(path))
    assert done.returncode == 0, done.stderr
    return done.stdout.split()[0]


def check_volume(disk: Path, offset: int, document: bytes, work: Path) -> None:
    """The disk's GPT is sound, its configuration volume is a clean FAT and holds document."""
    verify = run_tool("sgdisk", "-v", str(disk))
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
        self.work = molv.cwd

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


@pytest.fixture
def user(molv, ca, management, tmp_path):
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


# The installer (nvme-provisioner) ----------------------------------------------------------

def publish_installer(user: User, base: testbases.Base, **capability):
    spi = platform.BaseFile("spi.bin", os.urandom(4096), PART)
    published = user.publish("nanopi-m5", "nvme", [base.file("installer-sd.img.xz", PART), spi],
                             testbases.installer_capability(base, **capability))
    return published, hashlib.sha256(spi.data).hexdigest()


@pytest.mark.parametrize("exact", [False, True], ids=["reusable", "exact-target"])
def test_installer_from_login_to_verified_image(user, bases, tmp_path, exact):
    base = bases.installer()
    published, spi_sha = publish_installer(user, base)
    # A reusable installer needs a current profile: the command asks for one (schema 2) with an
    # unlimited allowance; an exact-target installer takes any, here schema 1 with 5 devices.
    count = "5" if exact else "unlimited"
    profile_path, profile = user.create(published.record.id, "--count", count)
    expected_request = {"platformReleaseId": published.record.id,
                        "count": 5 if exact else None, "lifetimeSeconds": None}
    if not exact:
        expected_request["profileVersion"] = 2
    assert user.profile_requests() == [expected_request]
    assert profile["schemaVersion"] == (1 if exact else 2)
    target = None
    args: list[str] = []
    if exact:
        target = {"device": "/dev/nvme0n1", "model": "Example NVMe 512GB", "serial": "S5GXNX0T",
                  "bytes": 512_110_190_592}
        target_path = user.work / "target.json"
        done = user.molv("provision", "target", "--device", target["device"], "--model",
                         target["model"], "--serial", target["serial"], "--bytes",
                         str(target["bytes"]), "--output", str(target_path))
        assert (done.status, done.out, done.err) == (0, "", ""), done
        assert json.loads(target_path.read_bytes()) == target and private(target_path)
        args = ["--install-target", str(target_path)]

    output = user.work / "installer.img"
    receipt = finished(user.prepare(profile_path, output, *args), output, OPENING)

    expected = common_receipt(profile, published, "installer-sd.img.xz")
    expected.update(imageSHA256=receipt["imageSHA256"], imageBytes=base.configuration[
        "imageBytes"], preparation="fat16-v1", observer=receipt.get("observer"))
    if exact:
        expected["target"] = target
    else:
        expected.update(targetSelector={"kind": "single-nvme", "minimumBytes": MINIMUM_NVME},
                        deviceAllowance=None)
    assert receipt == expected
    observer = receipt["observer"]
    assert (observer["schemaVersion"], observer["protocol"], observer["factoryReleaseId"]) == (
        1, testbases.STATUS_PROTOCOL, base.configuration["factoryReleaseId"])

    document = installer_document(profile, base.configuration["factoryReleaseId"], receipt,
                                  target, spi_sha)
    check_volume(output, base.configuration["offsetBytes"], document, tmp_path)


def test_installer_prepare_refuses_an_existing_output_before_any_download(user, bases):
    base = bases.installer()
    published, _ = publish_installer(user, base)
    profile_path, _ = user.create(published.record.id)
    output = user.work / "installer.img"
    Path(f"{output}.json").write_bytes(b"")
    reads = len(user.service.requests)
    done = user.prepare(profile_path, output)
    assert (done.status, done.out, done.err) == (
        1, "", OPENING + "refuse replacement provisioning receipt\n"), done
    assert len(user.service.requests) == reads, "nothing is asked of the service"
    assert not output.exists() and leftovers(user.work) == []


# Runtime write plans -----------------------------------------------------------------------

RUNTIMES = {
    # id: (board, medium, base file, create options, prepare options, disk bytes)
    "nanopi-sd": ("nanopi-m5", "sd", "runtime-sd.img.xz", ["--topology", "sd-runtime"],
                  ["--topology", "sd-runtime"], 16 * GIB),
    "pi4-sd": ("raspberry-pi-4", "sd", "runtime-sd.img.xz", ["--topology", "sd-runtime"],
               ["--topology", "sd-runtime"], 16 * GIB),
    "nanopi-direct": ("nanopi-m5", "nvme", "runtime-nvme.img.xz",
                      ["--topology", "nvme-direct"],
                      ["--topology", "nvme-direct", "--boot-firmware-ready"], 32 * GIB),
}


def runtime_base(bases, board: str, medium: str) -> tuple[testbases.Base, dict]:
    if board != "nanopi-m5":
        base = bases.pi(board, medium)
        return base, testbases.pi_capability(base)
    if medium == "sd":
        base = bases.sd()
        return base, testbases.sd_capability(base)
    base = bases.direct()
    return base, testbases.direct_capability(base)


@pytest.mark.parametrize("case", RUNTIMES)
def test_runtime_plan_from_login_to_verified_card(user, bases, tmp_path, case):
    board, medium, name, create_args, prepare_args, disk = RUNTIMES[case]
    base, capability = runtime_base(bases, board, medium)
    base_file = base.file(name, PART)
    published = user.publish(board, medium, [base_file], capability)
    profile_path, profile = user.create(published.record.id, "--count", "unlimited",
                                        *create_args)
    topology = "nvme-direct" if "nvme-direct" in create_args else "sd-runtime"
    [sent] = user.profile_requests()
    assert sent["count"] is None and sent["profileVersion"] == (
        3 if topology == "nvme-direct" else 2) and sent["topology"] == topology

    output = user.work / "card.molv"
    downloads = progress(len(base_file.data))
    if case == "nanopi-direct":
        err = OPENING + DIRECT_LINES[0] + downloads + DIRECT_LINES[1]
    else:
        err = OPENING + (SD_LINE if board == "nanopi-m5" else PI_LINE) + downloads
    receipt = finished(user.prepare(profile_path, output, "--disk-bytes", str(disk),
                                    *prepare_args), output, err)

    image_bytes = base.configuration["imageBytes"]
    expected = common_receipt(profile, published, name)
    expected.update(topology=topology, imageSHA256=receipt["imageSHA256"],
                    imageBytes=image_bytes, deviceAllowance=None)
    if board != "nanopi-m5":
        expected["pi"] = {"schemaVersion": 1, "format": "pi-runtime-write-plan-v1",
                          "board": board, "medium": medium, "diskBytes": disk,
                          "imageBytes": image_bytes, "applicationBytes": 0}
    elif medium == "sd":
        expected["sd"] = {"schemaVersion": 1, "format": "sd-runtime-write-plan-v1",
                          "diskBytes": disk, "imageBytes": image_bytes, "applicationBytes": 0}
    else:
        expected.update(direct={"schemaVersion": 1, "format": "nvme-write-plan-v1",
                                "diskBytes": disk, "imageBytes": image_bytes},
                        bootFirmware=base.descriptor["bootFirmware"],
                        spiStaticSHA256=base.descriptor["spiStaticSHA256"])
    assert receipt == expected

    card = tmp_path / "card.img"
    testbases.materialise(output, testbases.plan_ranges(image_bytes, disk), disk, card)
    assert card.stat().st_size == disk
    document = runtime_document(profile, base.configuration["factoryReleaseId"], topology)
    check_volume(card, base.configuration["offsetBytes"], document, tmp_path)
    card.unlink()
    output.unlink()  # the next case needs the disk space more than this artifact
