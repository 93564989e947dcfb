"""What a guided setup keeps and what it refuses, in a pseudo-terminal against the fake
management service and Debian's real registry: resumed writes that ask the service nothing and
refuse a swapped card, new setups killed at chosen moments (random ones too in a soak run) and
resumed, setup files and plans that cannot work. Only the small installer base is made here; the
full-size topologies are in test_provision_guided_setups.
"""

from __future__ import annotations

import json
import random
import threading
import time
from pathlib import Path

from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import PROJECT, VERSION, check_volume, installer_document, sha256_file
from test_provision_flash import CARD_BYTES, WRITE_GUARD, Card
from test_provision_guided import (BOOT_EACH, KILL_SEED, KILL_TRIALS, await_moment, device, kill,
                                   setups, stage_of)
from test_provision_guided_setups import (CONFIRM, MONITOR, RETAINED, TRAIN_LINE,  # noqa: F401
                                          download_setup, guided, publish_installer, receipt_of,
                                          refused)
from test_provision_media import drive

pytestmark = MARKS


def test_refusals_of_a_setup_file(guided, tmp_path):
    record = guided.user.team.add_platform_release(
        {"version": VERSION, "board": "nanopi-m5", "medium": "nvme"})
    current = download_setup(guided, record.id, "nvme-direct")
    files = {}
    for name, value in [("current", current), ("older", {**current, "schemaVersion": 1}),
                        ("unknown", {**current, "colour": "blue"}),
                        ("expired", {**current, "downloadAuthorization": {
                            **current["downloadAuthorization"], "expiresAt": 1}})]:
        files[name] = tmp_path / f"{name}.json"
        files[name].write_text(json.dumps(value))
    (tmp_path / "folder.json").mkdir()
    files["folder"] = tmp_path / "folder.json"
    plain = ["--non-interactive", "--yes", "--output", str(guided.user.work / "d.molv")]
    cases = [
        ("current", ["--team", "other"], "--team conflicts with the setup file"),
        ("current", ["--project", "other"], "--project conflicts with the setup file"),
        ("current", ["--platform", "raspberry-pi-5"], "--platform conflicts with the setup file"),
        ("current", ["--release", "2.0.0"], "--release conflicts with the setup file"),
        ("current", ["--train", "stable"], "the setup file already defines train"),
        ("current", ["--application", "none"], "the setup file already defines application"),
        ("current", ["--app-version", "1.0"], "the setup file already defines app-version"),
        ("current", ["--delivery", "download"], "the setup file already defines delivery"),
        ("current", ["--ttl", "3600"], "the setup file already defines ttl"),
        ("current", ["--no-expiry"], "the setup file already defines no-expiry"),
        ("current", ["--topology", "sd-runtime"], "setup file and --topology disagree"),
        ("current", ["--count", "5"], "--count differs from the setup allowance"),
        ("current", ["--url", "https://127.0.0.1:1"],
         "setup coordinator differs from the selected origin"),
        ("older", [], "this older setup file lacks its device allowance; download a current "
                      "profile or supply --count explicitly"),
        ("unknown", [], "invalid provisioning setup file"),
        ("folder", [], "setup must be a bounded regular file"),
        ("expired", [], "invalid or expired provisioning download authorization; download a new "
                        "setup"),
        # The setup's release is looked up in the catalogue like any other: this one has no
        # signed direct NVMe capability.
        ("current", [], "no compatible guided-provisioning image is published for that "
                        "platform/topology; publish an image with the current installer "
                        "capability"),
    ]
    for name, args, text in cases:
        refused(guided, ["--setup", str(files[name]), *plain, *args], text)
    assert not guided.work.exists() or not any(guided.work.iterdir())


def test_refusals_of_a_plan_from_questions(guided):
    plain = ["--non-interactive", "--yes", "--project", PROJECT, "--application", "none"]
    cases = [
        (["--platform", "nanopi-m5", "--topology", "nvme-direct"],
         "nvme-direct is not a burn option for NanoPi M5; choose a supported SD-based option for "
         "NanoPi or the appropriate Pi storage path"),
        (["--platform", "nanopi-m5", "--topology", "sd-runtime"],
         "no compatible guided-provisioning image is published for that platform/topology; "
         "publish an image with the current installer capability"),
        (["--platform", "nanopi-m5"],
         "no compatible guided-provisioning image is available for this platform; image adapter "
         "support and a signed publication are required"),
        (["--platform", "beaglebone", "--topology", "sd-runtime"],
         "choose a supported device platform"),
        (["--project", "Plant"], "invalid project"),
        (["--project", "elsewhere", "--platform", "nanopi-m5"],
         "request failed (404): project not found"),
    ]
    for args, text in cases:
        refused(guided, [*plain, *args], text)


INSTALLER_OPTIONS = ["--non-interactive", "--yes", "--project", PROJECT, "--platform",
                     "nanopi-m5", "--topology", "nvme-provisioner", "--train", "stable"]


def swap(card: Card) -> None:
    """Another card in the same reader: same disk number, another serial."""
    other = drive(4, size=CARD_BYTES, serial=b"  OTHER9  ")
    other["backingFile"] = str(card.backing)
    card.table["drives"][1] = other
    card.save()


def test_a_resumed_write_sends_nothing_to_the_service_and_refuses_a_swapped_card(guided, bases):
    """Without a terminal the writer cannot ask for elevation, and a small installer does not fit
    a card: the setup stays where the writer starts, and every resume begins there again."""
    publish_installer(guided.user, bases.installer())
    status, out, err = guided.start(*INSTALLER_OPTIONS, "--device", device(guided.card)).finish()
    folder = guided.setup(out)
    assert status == 1 and err.endswith(
        "\nSD writing needs an elevated terminal; resume interactively for the Windows UAC prompt"
        + RETAINED + folder.name + "\n"), err
    assert guided.profile_requests() == 1
    plan_path = folder / "plan.json"
    assert json.loads(plan_path.read_bytes())["stage"] == "flash-pending"
    failures = set(folder.glob("flash-failure-*.json"))
    assert failures and guided.card.backing.stat().st_blocks == 0

    resume = ["--resume", folder.name, "--yes"]
    original = dict(guided.card.table["drives"][1])
    swap(guided.card)
    before = guided.requests()
    status, out, err = guided.start(*resume).finish()
    assert (status, err) == (1, "selected SD card identity changed; no write was started\n"), err
    assert "Provisioning plan\n" in out and guided.requests() == before
    assert set(folder.glob("flash-failure-*.json")) == failures

    guided.card.table["drives"][1] = original
    guided.card.save()
    for stage in ("flash-pending", "prepared"):
        plan = json.loads(plan_path.read_bytes())
        plan_path.unlink()
        plan_path.write_text(json.dumps({**plan, "stage": stage}))
        plan_path.chmod(0o600)
        status, out, err = guided.start(*resume).finish()
        assert status == 1 and err.endswith(
            "\nSD writer failed: prepared image does not fit the admitted card/layout; image "
            "retained for retry; do not boot this card" + RETAINED + folder.name + "\n"), (
            stage, err)
        assert guided.requests() == before, f"a resume at {stage} asks the service nothing"
        assert json.loads(plan_path.read_bytes())["stage"] == "flash-pending"
        now = set(folder.glob("flash-failure-*.json"))
        assert len(now - failures) == 1, "each failed write leaves its own record"
        failures = now
    assert guided.profile_requests() == 1 and guided.card.backing.stat().st_blocks == 0

    # A run stopped after preparation placed the image but before its receipt: the resume
    # prepares the image again and reaches the writer once more.
    plan = json.loads(plan_path.read_bytes())
    plan_path.unlink()
    plan_path.write_text(json.dumps({**plan, "stage": "profile-created"}))
    plan_path.chmod(0o600)
    (folder / "installer.img.json").unlink()
    status, out, err = guided.start(*resume).finish()
    assert status == 1 and err.endswith(
        "\nSD writer failed: prepared image does not fit the admitted card/layout; image "
        "retained for retry; do not boot this card" + RETAINED + folder.name + "\n"), err
    assert (folder / "installer.img.json").is_file()
    assert json.loads(plan_path.read_bytes())["stage"] == "flash-pending"
    assert guided.profile_requests() == 1 and guided.card.backing.stat().st_blocks == 0


# The kill loop's moments: while the service issues the profile, once the profile is saved, once
# the image is prepared; each further trial (MOLV_GUIDED_KILL_TRIALS above 3, a soak run) kills at
# a random moment (MOLV_GUIDED_KILL_SEED) of a whole run. A stage that passes before the kill lands
# is counted as the stage the kill found.
MOMENTS = ("issuing", "profile-created", "prepared")
# A saved image's stages, in order.
STAGES = ("confirmed", "creating-profile", "profile-created", "prepared", "complete")


def test_a_new_setup_killed_at_any_moment_resumes_or_refuses(guided, bases):
    """Kills new setups at chosen moments of their run, then resumes each setup the kill left."""
    base = bases.installer()
    _, spi_sha = publish_installer(guided.user, base)
    rng = random.Random(KILL_SEED)
    print(f"MOLV_GUIDED_KILL_SEED={KILL_SEED} MOLV_GUIDED_KILL_TRIALS={KILL_TRIALS}")

    def output(n) -> Path:
        return guided.user.work / f"installer-{n}.img"

    started = time.monotonic()
    whole = guided.start(*INSTALLER_OPTIONS, "--output", str(output("whole"))).finish()
    length = time.monotonic() - started
    assert whole[0] == 0 and whole[1].endswith(
        f"Image saved and verified: {output('whole')}\n" + MONITOR + BOOT_EACH + "\n"
        + TRAIN_LINE), whole
    # The saved image, from outside: its digest against the receipt, its GPT, volume and document.
    saved = output("whole")
    receipt = receipt_of(saved)
    assert receipt["imageSHA256"] == sha256_file(saved)
    [folder] = guided.work.iterdir()
    profile = json.loads((folder / "profile.json").read_bytes())
    check_volume(saved, base.configuration["offsetBytes"],
                 installer_document(profile, base.configuration["factoryReleaseId"], receipt,
                                    None, spi_sha), guided.tmp)

    # The profile request is held until the run that sent it is killed; then it is answered, too
    # late: the service has issued a profile the setup never saw.
    held = threading.Event()

    def issued_late(request):
        held.wait(WRITE_GUARD)
        return guided.user.service.handle(request)

    stages: dict[str, int] = {}
    completions = refusals = duplicates = 0
    try:
        for trial in range(KILL_TRIALS):
            moment = MOMENTS[trial] if trial < len(MOMENTS) else "random"
            guided.work = guided.tmp / f"setups-{trial}"
            sent = guided.profile_requests()
            if moment == "issuing":
                guided.user.service.fault("POST", "/fleets/{fleet}/provisioning-profiles",
                                          issued_late, times=1)
            run = guided.start(*INSTALLER_OPTIONS, "--output", str(output(trial)))
            if moment == "issuing":
                await_moment(run, "the profile request", lambda: guided.profile_requests() > sent)
            elif moment == "random":
                time.sleep(rng.uniform(0.0, length))
            else:
                later = STAGES[STAGES.index(moment):]
                await_moment(run, moment,
                             lambda: any(stage_of(f) in later for f in setups(guided.work)))
            kill(run)
            held.set()
            folders = setups(guided.work)
            if not folders:
                stages["(none)"] = stages.get("(none)", 0) + 1
                assert moment == "random", f"no setup after a kill at {moment}"
                assert guided.profile_requests() == sent
                continue
            [folder] = folders
            found = stage_of(folder)
            stages[found] = stages.get(found, 0) + 1
            status, out, err = guided.start("--resume", folder.name, "--yes").finish()
            if status == 0:
                completions += 1
                receipt = receipt_of(output(trial))
                assert receipt["imageSHA256"] == sha256_file(output(trial))
                assert stage_of(folder) == "complete"
            else:
                refusals += 1
                assert err == ("profile creation was interrupted before its result was saved; "
                               "start a new setup rather than replay an uncertain request\n"), (
                    found, err)
            if moment == "issuing":
                assert (found, status) == ("creating-profile", 1), (found, out, err)
            duplicates += max(0, guided.profile_requests() - sent - 1)
    finally:
        held.set()  # a failed trial leaves no request held
    print(f"guided kill loop: stages={stages} completions={completions} refusals={refusals} "
          f"duplicate-profile-requests={duplicates}")
    assert duplicates == 0


def test_an_older_setup_file_keeps_its_expiry_and_names_no_train(guided, bases):
    """A profile of the first schema, made by `provision create` with five devices and an hour's
    expiry: the operator supplies the count and confirms a plan whose train the file holds."""
    published, _ = publish_installer(guided.user, bases.installer())
    path, profile = guided.user.create(published.record.id, "--count", "5", "--ttl", "3600")
    assert profile["schemaVersion"] == 1
    sent = guided.profile_requests()
    run = guided.start("--setup", str(path), "--count", "5", "--output",
                       str(guided.user.work / "installer.img"))
    summary = run.expect(CONFIRM)
    assert summary.startswith(
        "Using the expiry already selected in the setup profile.\n\nProvisioning plan\n"), summary
    assert ("  Device allowance: 5\n  Assign application train: (from setup file)\n"
            "  Download application after cloud connectivity established\n"
            "  Enrollment key expires: ") in summary, summary
    run.type("Yes")
    assert run.finish()[::2] == (1, "provisioning cancelled; no media was written\n")
    assert guided.profile_requests() == sent
    assert not guided.work.exists() or not any(guided.work.iterdir())
