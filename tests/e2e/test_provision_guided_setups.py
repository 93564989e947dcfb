"""New guided setups in a pseudo-terminal, from the first question to a written card or a saved
file, against the fake management service and Debian's real registry: one run per topology, each
checked from outside (the written card or the materialised plan with sgdisk -v, fsck.fat -n and
mtype; the card against the setup's image by data ranges, its holes as holes), the setup file and
the hardware choice with their refusals, and what a resumed setup sends to the service.

These are the full-size preparations of the NanoPi SD card (on the smallest card it takes), the
Raspberry Pi 4 card and the NanoPi direct NVMe plan (for the smallest disk), so each runtime plan
is also checked exactly here: its receipt, its plan and every byte against its base
(provision-test-base check), its ranges, the card's or disk's tables with sfdisk and fdisk, and
what it costs on disk. The images' digests are not taken once more from outside: the writer reads
every byte back against the receipt, and sha256sum checks the preparation's digest on the
installer (test_provision_prepare.py) and on the Raspberry Pi 5 plan (test_provision_pi.py).

The full-size bases are made once per test run; every setup prepares its own image once.
"""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path

import pytest

from peers import bases as testbases
from peers import platform
from peers.management import signed_release
from peers.http import Request
from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import (DIRECT_DISK_SFDISK, DIRECT_LINES, GIB, PART, SD_LINE, TEAM, PROJECT,
                            VERSION, User, allocated, check_artifact_holds, check_fdisk,
                            check_volume, common_receipt, installer_document, run_tool,
                            runtime_document, sfdisk_dump)
from test_provision_flash import CARD_BYTES, INSTALLER_BYTES, Card
from test_provision_guided import BOOT_EACH, SETUP, Terminal, device

pytestmark = MARKS

MONITOR = "Before powering the installer, run: molv provision monitor\n"
TRAIN_LINE = "The application will download from train stable when first connected to the Internet.\n"
NANOPI_SD = ("This SD card stays in the NanoPi. Select SD/UFS boot; no NVMe or SPI preparation is "
             "required. First boot creates this device\u2019s private identity.\n")
PI4_SD = ("Insert this card in the Raspberry Pi 4 and power it on. First boot creates this "
          "device\u2019s private identity.\n")
WRITTEN = "Media written, fully verified and ejected.\n"
RETAINED = "\nSetup retained. Resume with: molv provision --resume "
# The smallest disk a direct NVMe plan takes, and the smallest card a standalone SD plan takes.
DIRECT_DISK, SD_CARD = 11 * GIB, 12 * GIB
HAT = {"id": "hat", "label": "Sense HAT", "boot": {"uart": True}}


def menu(label: str, labels: list[str], default: int = 1) -> str:
    return (f"{label}:\n" + "".join(f"  {n}. {text}\n" for n, text in enumerate(labels, 1))
            + f"Selection [{default}]: ")


PROJECT_MENU = menu("Project", [f"{PROJECT} ({PROJECT})"])
PLATFORM_MENU = menu("Device platform", ["NanoPi M5", "Raspberry Pi 3 B+",
                                         "Raspberry Pi Zero 2 W", "Raspberry Pi 4",
                                         "Raspberry Pi 5"])
APPLICATION_MENU = menu("Application assignment", ["Assign a release train",
                                                    "Assign a specific version",
                                                    "Enroll only (no application)"])
DELIVERY_MENU = menu("Application image", ["Preload an image",
                                           "Download after cloud connectivity established"], 2)
COUNT = "How many devices will use this setup? (unlimited or 1\u20131000) [unlimited]: "
EXPIRY_MENU = menu("Enrollment key expiry", ["Never expires (for shipping/storage)", "24 hours",
                                             "7 days", "90 days"])
SD_MODE_MENU = menu("What should this setup do?", ["Write an SD card now",
                                                   "Save an image file for later"])
CONFIRM = "Continue? Type yes to confirm: "


def card_menu(card: Card) -> str:
    return menu("SD card to erase", [f"SD Card Reader \u00b7 17.18 GB \u00b7 {device(card)} "
                                     "\u00b7 serial S4"])


class Guided:
    """The signed-in operator's guided runs: the service, the registry, one card, one work
    directory; what the service was asked is counted in its log."""

    def __init__(self, user: User, tmp: Path):
        self.user, self.tmp = user, tmp
        self.card = Card(tmp / "card")
        self.work = tmp / "setups"
        # The service issues what the guided run asks for, unchanged.
        user.service.profile_trust.edit = None
        self.fleet = user.team.fleets[PROJECT]
        self.fleet.add_train("stable")

    def start(self, *args: str, card: Card | None = None) -> Terminal:
        env = {**(card or self.card).env, "SSL_CERT_FILE": str(self.user.ca.bundle_path)}
        return Terminal(self.user.molv, ["provision", "--work-dir", str(self.work), "--cache",
                                         str(self.tmp / "cache"), *args], env,
                        self.user.molv.cwd)

    def converse(self, run: Terminal, steps) -> None:
        for prompt, answer in steps:
            run.expect(prompt)
            if answer is not None:
                run.type(answer)

    def confirmed(self, run: Terminal, answer: str = "yes") -> str:
        """Confirms the plan shown and waits for a successful end; what the run printed after."""
        run.type(answer)
        status, out, err = run.finish(900)
        assert status == 0, (out, err)
        return out

    def profile_requests(self) -> int:
        return len(self.user.profile_requests())

    def requests(self) -> int:
        return len(self.user.service.requests)

    def setup(self, out: str) -> Path:
        found = SETUP.search(out)
        assert found, out
        return self.work / found.group(1)


@pytest.fixture
def guided(user, tmp_path):
    return Guided(user, tmp_path)


def publish_installer(user: User, base: testbases.Base):
    spi = platform.BaseFile("spi.bin", os.urandom(4096), PART)
    published = user.publish("nanopi-m5", "nvme", [base.file("installer-sd.img.xz", PART), spi],
                             testbases.installer_capability(base))
    return published, hashlib.sha256(spi.data).hexdigest()


def publish_runtime(user: User, base: testbases.Base, board: str, medium: str,
                    capability: dict):
    return user.publish(board, medium, [base.file(f"runtime-{medium}.img.xz", PART)], capability)


_CHUNK = 4 << 20


def _data_at(fd: int, at: int, end: int) -> int:
    """Where the file's next data at or after at begins, or end if none does before it."""
    try:
        return min(os.lseek(fd, at, os.SEEK_DATA), end)
    except OSError:  # nothing but a hole up to the file's end
        return end


def placed_as_planned(disk: Path, artifact: Path, ranges) -> bool:
    """Whether the disk holds the artifact's bytes at each (source, target, length) of the plan and
    zeros everywhere else. Only where either file holds data is it read: the holes of both are
    zeros already."""
    with open(disk, "rb") as d, open(artifact, "rb") as a:
        dfd, afd = d.fileno(), a.fileno()
        for source, target, length in ranges:
            if os.fstat(afd).st_size < source + length or os.fstat(dfd).st_size < target + length:
                return False
            at = 0
            while True:
                at = min(_data_at(afd, source + at, source + length) - source,
                         _data_at(dfd, target + at, target + length) - target)
                if at >= length:
                    break
                n = min(_CHUNK, length - at)
                if os.pread(afd, n, source + at) != os.pread(dfd, n, target + at):
                    return False
                at += n
        start = 0
        for _, target, length in sorted(ranges, key=lambda r: r[1]) + [
                (0, os.fstat(dfd).st_size, 0)]:
            at = _data_at(dfd, start, target)
            while at < target:
                n = min(_CHUNK, target - at)
                if os.pread(dfd, n, at).count(0) != n:
                    return False
                at = _data_at(dfd, at + n, target)
            start = max(start, target + length)
    return True


def written_by_writer(folder: Path, receipt: dict) -> bool:
    """Whether the setup's write result names the receipt's digest: the writer read the card back
    against it."""
    return json.loads((folder / "flash.json").read_bytes())["imageSHA256"] == (
        receipt["imageSHA256"])


def receipt_of(path: Path) -> dict:
    return json.loads(Path(f"{path}.json").read_bytes())


def checked_receipt(path: Path, profile: dict, published, base_name: str, **fields) -> dict:
    """The artifact's receipt, which must be exactly what its profile, release and plan say. Its
    digest is not taken from outside once more: the artifact's every byte is held to its base
    (check_artifact_holds), the writer reads the card back against the digest, and sha256sum
    checks the preparation's digests on the installer and the Raspberry Pi 5 plan."""
    receipt = receipt_of(path)
    expected = common_receipt(profile, published, base_name)
    expected.update(imageSHA256=receipt["imageSHA256"], imageBytes=path.stat().st_size, **fields)
    assert receipt == expected
    return receipt


def test_an_installer_from_the_first_question_to_a_written_card(guided, bases, tmp_path):
    """The default topology, every question answered: a train, five devices, a day's expiry."""
    base = bases.installer(INSTALLER_BYTES)
    published, spi_sha = publish_installer(guided.user, base)
    run = guided.start()
    guided.converse(run, [
        (PROJECT_MENU, "1"), (PLATFORM_MENU, "1"),
        (menu("Burn option", ["SD card installs NVMe",
                              "Standalone SD card (no NVMe) (no compatible image published yet)"]),
         ""),
        ("Reuse this SD card between boards. It prepares the board's SPI boot firmware, installs "
         "the internal NVMe and shuts down when finished.\n", None),
        (APPLICATION_MENU, "1"), (menu("Application release train", ["stable"]), ""),
        (DELIVERY_MENU, ""), (COUNT, "5"), (EXPIRY_MENU, "2"), (SD_MODE_MENU, ""),
        (card_menu(guided.card), "1"),
    ])
    summary = run.expect(CONFIRM)
    # The terminal echoes the answer typed last.
    assert summary == (
        "1\n\nProvisioning plan\n  Topology: nvme-provisioner\n  Platform: nanopi-m5\n"
        f"  OS image: {VERSION}\n  Team/project: {TEAM} / {PROJECT}\n  Device allowance: 5\n"
        "  Assign application train: stable\n"
        "  Download application after cloud connectivity established\n"
        "  Enrollment key lifetime: 86400 seconds\n"
        f"  ERASE SD: SD Card Reader \u00b7 17.18 GB \u00b7 {device(guided.card)} \u00b7 serial S4\n"
        "  On SD boot: erase the single internal NVMe, install the OS, then shut down. This card "
        "is reusable across the device allowance.\n\n" + CONFIRM), summary
    out = guided.confirmed(run)
    assert out.endswith(WRITTEN + MONITOR + BOOT_EACH + "\n" + TRAIN_LINE), out
    assert guided.user.profile_requests() == [{
        "profileVersion": 2, "platformReleaseId": published.record.id, "count": 5,
        "lifetimeSeconds": 86400, "train": "stable"}]

    folder = guided.setup(out)
    image = folder / "installer.img"
    receipt = receipt_of(image)
    # The card holds the image, byte for byte, and nothing after it.
    assert image.stat().st_size == INSTALLER_BYTES == receipt["imageBytes"]
    assert placed_as_planned(guided.card.backing, image, [(0, 0, INSTALLER_BYTES)])
    assert written_by_writer(folder, receipt)
    profile = json.loads((folder / "profile.json").read_bytes())
    check_volume(image, base.configuration["offsetBytes"],
                 installer_document(profile, base.configuration["factoryReleaseId"], receipt,
                                    None, spi_sha), tmp_path)
    plan = json.loads((folder / "plan.json").read_bytes())
    assert (plan["stage"], plan["count"], plan["train"], plan["expiresAt"]) == (
        "complete", 5, "stable", profile["expiresAt"])


def test_a_nanopi_sd_runtime_with_every_answer_an_option(guided, bases, tmp_path):
    """Without a terminal the writer cannot ask for elevation, so the setup stops where the writer
    starts; resumed in a terminal it writes the card without asking the service anything. The
    card is the smallest the layout takes."""
    guided.card = Card(tmp_path / "sd-card", size=SD_CARD)
    base = bases.sd()
    published = publish_runtime(guided.user, base, "nanopi-m5", "sd",
                                testbases.sd_capability(base))
    plain = ["--yes", "--project", PROJECT, "--platform", "nanopi-m5", "--topology",
             "sd-runtime", "--application", "none", "--no-expiry"]
    saved = str(guided.user.work / "sd.molv")
    for args, text in [
        (["--output", str(guided.user.work / "sd.img"), "--disk-bytes", str(CARD_BYTES)],
         "standalone SD saves an exact-capacity .molv write plan"),
        (["--output", str(guided.user.work / "sd.MOLV"), "--disk-bytes", str(CARD_BYTES)],
         "standalone SD saves an exact-capacity .molv write plan"),
        (["--output", saved, "--count", "1", "--target-model", "Example NVMe", "--target-serial",
          "S5", "--target-bytes", "512110190592"], "standalone SD cannot select an NVMe target"),
        (["--output", saved, "--disk-bytes", str(12 * GIB - 512)],
         "invalid standalone SD write plan"),
    ]:
        refused(guided, ["--non-interactive", *plain, *args], text)
    # A capacity that is not a number counts as none.
    run = guided.start(*plain, "--count", "1")
    guided.converse(run, [(SD_MODE_MENU, "2"), (
        "Standalone SD write plan filename [molvex-nanopi-m5-sd-runtime.molv]: ", saved),
        ("Exact target SD capacity in bytes: ", "sixteen")])
    assert run.finish()[::2] == (1, "invalid standalone SD write plan\n")

    run = guided.start("--non-interactive", "--yes", "--project", PROJECT, "--platform",
                       "nanopi-m5", "--topology", "sd-runtime", "--application", "none",
                       "--count", "unlimited", "--no-expiry", "--device", device(guided.card))
    status, out, err = run.finish(900)
    folder = guided.setup(out)
    summary = (
        "\nProvisioning plan\n  Topology: sd-runtime\n  Platform: nanopi-m5\n"
        f"  OS image: {VERSION}\n  Team/project: {TEAM} / {PROJECT}\n"
        "  Device allowance: unlimited\n  Application: enroll only\n"
        "  Enrollment key: never expires\n"
        f"  ERASE SD: SD Card Reader \u00b7 12.88 GB \u00b7 {device(guided.card)} \u00b7 serial S4\n"
        f"  Standalone SD capacity: {SD_CARD} bytes. This card stays in the device. No NVMe "
        "or board SPI is modified.\n\n")
    assert (status, out) == (1, (
        "The SD card stays in the device and holds its operating system and data. No NVMe drive "
        "is required.\n" + summary
        + f"Setup {folder.name}. Resume with: molv provision --resume {folder.name}\n")), out
    assert err.endswith("SD writing needs an elevated terminal; resume interactively for the "
                        "Windows UAC prompt" + RETAINED + folder.name + "\n"), err
    assert SD_LINE in err, err
    assert json.loads((folder / "plan.json").read_bytes())["stage"] == "flash-pending"
    assert guided.card.backing.stat().st_blocks == 0

    before = guided.requests()
    status, out, err = guided.start("--resume", folder.name, "--yes").finish(900)
    assert (status, out) == (0, summary + WRITTEN + NANOPI_SD), (out, err)
    assert guided.requests() == before
    check_written_plan(guided, folder, base, "sd-runtime", tmp_path)

    # The plan, exactly: the receipt, the ranges on this card, the card's tables as the outside
    # tools read them; the artifact and the card cost about their data.
    artifact, card = folder / "runtime.molv", guided.card.backing
    image_bytes = base.configuration["imageBytes"]
    profile = json.loads((folder / "profile.json").read_bytes())
    checked_receipt(artifact, profile, published, "runtime-sd.img.xz", topology="sd-runtime",
                    deviceAllowance=None,
                    sd={"schemaVersion": 1, "format": "sd-runtime-write-plan-v1",
                        "diskBytes": SD_CARD, "imageBytes": image_bytes, "applicationBytes": 0})
    check_artifact_holds(artifact, runtime_document(profile, base.configuration[
        "factoryReleaseId"], "sd-runtime"), tmp_path)
    assert testbases.plan_ranges(image_bytes, SD_CARD) == [
        (0, 0, 10_789_830_144), (10_789_830_144, 12_884_884_992, 16_896)]
    assert allocated(artifact) < 64 << 20 and allocated(card) < 64 << 20
    assert sfdisk_dump(card) == (
        "label: gpt\n"
        "label-id: E4B62554-1B32-4D2F-A657-75CA30050045\n"
        "first-lba: 34\n"
        "last-lba: 25165790\n"
        "\n"
        "card1 : start=       65536, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
        "uuid=E4B62554-1B32-4D2F-A657-75CA30050041, name=\"molvex-root-a\"\n"
        "card2 : start=     8454144, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
        "uuid=E4B62554-1B32-4D2F-A657-75CA30050042, name=\"molvex-root-b\"\n"
        "card3 : start=    16877568, size=     8288223, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
        "uuid=E4B62554-1B32-4D2F-A657-75CA30050043, name=\"molvex-data\"\n"
        "card4 : start=    16842752, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
        "uuid=E4B62554-1B32-4D2F-A657-75CA30050044, name=\"molvex-config\"\n")
    check_fdisk(card)


def check_written_plan(guided: Guided, folder: Path, base: testbases.Base, topology: str,
                       tmp: Path, hybrid: bool = False) -> None:
    """The card holds the setup's write plan where the plan says, and its volumes are sound."""
    artifact = folder / "runtime.molv"
    receipt = receipt_of(artifact)
    assert artifact.stat().st_size == receipt["imageBytes"]
    ranges = testbases.plan_ranges(receipt["imageBytes"], guided.card.size)
    assert placed_as_planned(guided.card.backing, artifact, ranges)
    assert written_by_writer(folder, receipt)
    profile = json.loads((folder / "profile.json").read_bytes())
    check_volume(guided.card.backing, base.configuration["offsetBytes"],
                 runtime_document(profile, base.configuration["factoryReleaseId"], topology),
                 tmp, hybrid=hybrid)


def pi_release(guided: Guided, bases):
    """The Raspberry Pi 4 SD base and its publication."""
    base = bases.pi("raspberry-pi-4", "sd")
    capability = {**testbases.pi_capability(base), "piHardwareVersion": 1,
                  "applicationManifestVersions": [9]}
    return base, publish_runtime(guided.user, base, "raspberry-pi-4", "sd", capability)


def manifest(platforms: dict) -> dict:
    return {"schemaVersion": 9, "architecture": "arm64",
            "services": [{"startup": "automatic", "name": "app", "health": "running",
                          "image": "registry.example/app@sha256:" + "a" * 64}],
            "platforms": platforms}


def test_a_raspberry_pi_sd_runtime_with_a_hardware_set_from_the_signed_manifest(
        guided, bases, tmp_path):
    base, published = pi_release(guided, bases)
    guided.fleet.provisioning_manifest = signed_release(
        guided.user.release_key, manifest({"raspberry-pi-4": {"services": ["app"],
                                                              "hardwareSets": [HAT]}}))
    run = guided.start("--project", PROJECT, "--device", device(guided.card))
    guided.converse(run, [
        (PLATFORM_MENU, "4"), (menu("Burn option", [
            "Write SSD directly \u2014 USB enclosure (no compatible image published yet)",
            "SD card is the main drive"], 2), ""),
        (APPLICATION_MENU, "3"), (COUNT, "1"), (EXPIRY_MENU, "4"),
        (menu("Add Sense HAT?", ["No", "Yes"]), "2"),
    ])
    summary = run.expect(CONFIRM)
    assert "  Platform: raspberry-pi-4\n" in summary and "  Optional hardware: hat\n" in summary
    out = guided.confirmed(run, " yes ")
    assert out.endswith(WRITTEN + PI4_SD), out
    [sent] = guided.user.profile_requests()
    assert (sent["profileVersion"], sent["topology"], sent["application"], sent["hardware"],
            sent["lifetimeSeconds"]) == (
        4, "sd-runtime", {"mode": "none"},
        {"releaseId": guided.fleet.provisioning_manifest["id"], "sets": ["hat"]}, 7776000)
    folder = guided.setup(out)
    check_written_plan(guided, folder, base, "sd-runtime", tmp_path, hybrid=True)

    # The Pi plan, exactly: the receipt, the ranges on this card, the card's tables as the
    # outside tools read them; the artifact and the card cost about their data.
    artifact, card = folder / "runtime.molv", guided.card.backing
    image_bytes = base.configuration["imageBytes"]
    assert image_bytes == 11_342_446_592
    profile = json.loads((folder / "profile.json").read_bytes())
    checked_receipt(artifact, profile, published, "runtime-sd.img.xz", topology="sd-runtime",
                    deviceAllowance=1,
                    pi={"schemaVersion": 1, "format": "pi-runtime-write-plan-v1",
                        "board": "raspberry-pi-4", "medium": "sd", "diskBytes": CARD_BYTES,
                        "imageBytes": image_bytes, "applicationBytes": 0})
    check_artifact_holds(artifact, runtime_document(profile, base.configuration[
        "factoryReleaseId"], "sd-runtime"), tmp_path)
    assert testbases.plan_ranges(image_bytes, CARD_BYTES) == [
        (0, 0, 11_342_429_696), (11_342_429_696, 17_179_852_288, 16_896)]
    assert allocated(artifact) < 64 << 20 and allocated(card) < 64 << 20
    assert sfdisk_dump(card) == (
        "label: gpt\n"
        "label-id: C8FA32D7-00B7-5AC2-BC38-1B78C839BBEC\n"
        "first-lba: 34\n"
        "last-lba: 33554398\n"
        "\n"
        "card1 : start=        2048, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
        "uuid=DC5E55C6-2427-5018-BADA-F3AF076735B6, name=\"molvex-selector\"\n"
        "card2 : start=       34816, size=      524288, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
        "uuid=FCB7342F-80B2-5780-8AB3-2E3765B0A822, name=\"molvex-boot-a\"\n"
        "card3 : start=      559104, size=      524288, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
        "uuid=A59593C7-C655-5B5D-81EF-1324AB7AC709, name=\"molvex-boot-b\"\n"
        "card4 : start=     1179648, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
        "uuid=FD972A4A-8CAE-5629-9219-3B938D55E306, name=\"molvex-root-a\"\n"
        "card5 : start=     9568256, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
        "uuid=F95F8499-A699-5207-B95A-D0429C50431B, name=\"molvex-root-b\"\n"
        "card6 : start=     1083392, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
        "uuid=0B400F4B-16A0-53D6-914E-5B3EA2EE3105, name=\"molvex-config\"\n"
        "card7 : start=    17956864, size=    15597535, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
        "uuid=B49FBF41-AACB-5F92-AC04-33BF5F657069, name=\"molvex-data\"\n")
    check_fdisk(card)


def download_setup(guided: Guided, release_id: str, topology: str) -> dict:
    """A setup file as the service's download gives it, asked for with the operator's token."""
    body = json.dumps({"profileVersion": 4, "platformReleaseId": release_id, "count": 1,
                       "lifetimeSeconds": None, "topology": topology,
                       "application": {"mode": "none"}}).encode()
    service = guided.user.service
    request = Request("POST", service.api_path(TEAM, f"/fleets/{PROJECT}/provisioning-setups"),
                      "HTTP/1.1", [("Authorization", f"Bearer {guided.user.credential.secret}")],
                      body, b"", 0, True)
    reply = service.handle(request)
    assert reply.status == 201, reply
    return json.loads(reply.body)


def test_a_nanopi_direct_nvme_plan_from_a_setup_file(guided, bases, tmp_path):
    """NanoPi direct NVMe is only reached through a downloaded setup; it is saved as a plan."""
    base = bases.direct()
    published = publish_runtime(guided.user, base, "nanopi-m5", "nvme",
                                testbases.direct_capability(base))
    setup = tmp_path / "molvex-provisioning.json"
    setup.write_text(json.dumps(download_setup(guided, published.record.id, "nvme-direct")))
    output = guided.user.work / "direct.molv"
    target = ["--target-model", "Example NVMe", "--target-serial", "S5", "--target-bytes",
              "512110190592"]
    for args, text in [
        (["--non-interactive", "--output", str(output), "--disk-bytes", str(DIRECT_DISK)],
         "direct SSD requires --boot-firmware-ready after preparing nanopi-m5 boot firmware for "
         "its selected storage path"),
        (["--non-interactive", "--boot-firmware-ready", "--output", str(output), *target],
         "direct NVMe does not use the SD install-target selector"),
        (["--non-interactive", "--boot-firmware-ready", "--disk-bytes", str(DIRECT_DISK),
          "--output", str(guided.user.work / "direct.img")],
         "direct NVMe saves a capacity-bound .molv write plan; use that extension"),
        (["--non-interactive", "--boot-firmware-ready", "--disk-bytes", str(GIB), "--output",
          str(output)],
         "direct NVMe requires an exact 512-sector target of 11 GiB\u201316 TiB"),
    ]:
        refused(guided, ["--setup", str(setup), "--yes", *args], text)
    run = guided.start("--setup", str(setup), "--output", str(output))
    guided.converse(run, [("Type prepared to confirm: ", "ready")])
    assert run.finish()[::2] == (1, "prepare board boot firmware separately before direct NVMe\n")

    before = guided.profile_requests()
    run = guided.start("--setup", str(setup))
    guided.converse(run, [
        (menu("What should this setup do?", ["Save an NVMe write plan"]), ""),
        ("NVMe write plan filename [molvex-nanopi-m5-nvme-direct.molv]: ", str(output)),
        ("Board boot firmware must support the selected storage path (Pi 4 USB, Pi 5 PCIe). Type "
         "prepared to confirm: ", "prepared"),
        ("Exact target NVMe capacity in bytes: ", str(DIRECT_DISK)),
    ])
    summary = run.expect(CONFIRM)
    assert summary.endswith(
        f"  Save image: {output}\n"
        f"  Exact NVMe capacity: {DIRECT_DISK} bytes. The board boot firmware must support the "
        "selected storage path.\n  First NVMe boot: generate device/SSH identity, initialize local "
        "storage, then enroll when online. No board SPI is written.\n\n" + CONFIRM), summary
    run.type("yes")
    status, out, err = run.finish(900)
    assert status == 0 and out.endswith(f"Image saved and verified: {output}\n"), (out, err)
    assert DIRECT_LINES[0] in err and DIRECT_LINES[1] in err, err
    assert guided.profile_requests() == before, "a setup file is its own profile"

    # The plan, exactly: its receipt, the image as the disk it is written to, the disk's tables
    # as the outside tools read them; the plan costs about its data.
    profile = json.loads(setup.read_bytes())
    receipt = checked_receipt(
        output, profile, published, "runtime-nvme.img.xz", topology="nvme-direct",
        deviceAllowance=1, bootFirmware=base.descriptor["bootFirmware"],
        spiStaticSHA256=base.descriptor["spiStaticSHA256"],
        direct={"schemaVersion": 1, "format": "nvme-write-plan-v1", "diskBytes": DIRECT_DISK,
                "imageBytes": base.configuration["imageBytes"]})
    # The plan and every byte of it by provision-test-base's check, which is shown to catch one
    # byte changed in a copy: of the primary GPT header (its disk GUID), which the plan check
    # holds too, and in a hole in the middle of the data partition.
    check_artifact_holds(output, runtime_document(profile, base.configuration["factoryReleaseId"],
                                                  "nvme-direct"), tmp_path, (
        (568, "plan: direct write artifact GPT differs from its exact capacity plan\n"
              "content: byte 568 differs\n"),
        (10 * GIB, f"content: byte {10 * GIB} differs\n")))
    assert allocated(output) < 64 << 20
    assert "ID=0xee" in run_tool("file", "-b", str(output)).stdout
    disk = tmp_path / "disk.img"
    testbases.materialise(output, testbases.plan_ranges(receipt["imageBytes"], DIRECT_DISK),
                          DIRECT_DISK, disk)
    check_volume(disk, base.configuration["offsetBytes"],
                 runtime_document(profile, base.configuration["factoryReleaseId"],
                                  "nvme-direct"), tmp_path)
    assert sfdisk_dump(disk) == DIRECT_DISK_SFDISK
    check_fdisk(disk)

    # Writing the plan checks every byte of it against its receipt's digest, then stops: this
    # build has no writer for the drive.
    identity = guided.user.work / "nvme.json"
    fd = os.open(identity, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"schemaVersion": 1, "platform": "darwin", "device": "/dev/disk4",
                   "bytes": DIRECT_DISK, "serial": "S5", "product": "Example NVMe",
                   "treePath": "T", "generation": "G", "transport": "USB"}, f)
    done = guided.user.molv("provision", "flash", "--topology", "nvme-direct", "--image",
                            str(output), "--media", str(identity), "--yes", timeout=600)
    assert (done.status, done.out, done.err) == (
        1, "", "native direct NVMe writer is not qualified on this host\n"), done


def refused(guided: Guided, args, text: str, *, card: Card | None = None) -> None:
    """The run fails with exactly text, after sending the service nothing that changes it."""
    before = guided.profile_requests()
    status, out, err = guided.start(*args, card=card).finish()
    assert (status, err) == (1, text + "\n"), (args, out, err)
    assert guided.profile_requests() == before, args


def test_the_hardware_choice_against_the_signed_manifest(guided, bases, tmp_path):
    pi_release(guided, bases)
    publish_installer(guided.user, bases.installer())
    plain = ["--non-interactive", "--yes", "--project", PROJECT, "--platform", "raspberry-pi-4",
             "--topology", "sd-runtime", "--application", "none", "--output",
             str(guided.user.work / "pi.molv"), "--disk-bytes", str(CARD_BYTES)]
    key = guided.user.release_key
    offered = manifest({"raspberry-pi-4": {"services": ["app"], "hardwareSets": [HAT]}})
    cases = [
        (None, ["--hardware", "hat"], "project has no hardware declaration"),
        (signed_release(key, manifest({"raspberry-pi-5": {"services": ["app"],
                                                          "hardwareSets": [HAT]}})),
         ["--hardware", "hat"], "hardware is not offered for this board, or was selected twice"),
        (signed_release(key, offered), ["--hardware", "hat,hat"],
         "hardware is not offered for this board, or was selected twice"),
        (signed_release(key, {"schemaVersion": 9}), ["--hardware", "hat"],
         "invalid project hardware manifest"),
        ({**signed_release(key, offered), "payload": "not base64"}, ["--hardware", "hat"],
         "invalid project hardware declaration"),
        (signed_release(key, offered), ["--platform", "nanopi-m5", "--topology",
                                        "nvme-provisioner", "--hardware", "hat"],
         "no Pi hardware available for this platform"),
    ]
    for release, args, text in cases:
        guided.fleet.provisioning_manifest = release
        refused(guided, [*plain, *args], text)

    # The choice itself reads no signature: a manifest signed by another key is offered, and the
    # issued profile's check refuses it, once, with the setup kept at the uncertain request.
    guided.fleet.provisioning_manifest = signed_release(platform.Key(), offered)
    status, out, err = guided.start(*plain, "--hardware", "hat").finish()
    folder = guided.setup(out)
    assert status == 1 and err.endswith(RETAINED + folder.name + "\n"), err
    assert guided.profile_requests() == 1
    plan = json.loads((folder / "plan.json").read_bytes())
    assert plan["stage"] == "creating-profile" and not (folder / "profile.json").exists()
    refused(guided, ["--resume", folder.name, "--yes"],
            "profile creation was interrupted before its result was saved; start a new setup "
            "rather than replay an uncertain request")
