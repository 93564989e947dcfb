"""`molv provision media`: the identity record of one exactly admitted card, and every refusal.

The Linux build answers the Windows storage queries from the drive table that
MOLV_SIMULATED_DRIVES names. The table is built here with `struct`, in the layouts Windows
replies with, so that the program parses the bytes a real drive would send.
"""

from __future__ import annotations

import base64
import json
import stat
import struct

import pytest

GIB = 1 << 30
BOOT = bytes(range(0x10, 0x20))
# The boot environment reply: the boot identifier, firmware type, padding and boot flags.
BOOT_REPLY = BOOT + struct.pack("<IIQ", 2, 0, 0)
BUS_SATA, BUS_USB, BUS_SD = 11, 7, 12
PROPERTY, GEOMETRY, NUMBER, VERIFY, WRITABLE, EXTENTS = (
    0x2D1400, 0x700A0, 0x2D1084, 0x2D0800, 0x70024, 0x560000)
ERROR_NOT_READY, ERROR_WRITE_PROTECT = 21, 19
SYSTEM_VOLUME = "\\\\?\\Volume{5c9d3f10-0000-0000-0000-100000000000}\\"
CARD_VOLUME = "\\\\?\\Volume{5c9d3f10-0000-0000-0000-400000000000}\\"
REFUSED = "refuse fixed, unidentified, system or unsupported Windows removable media"


def descriptor(bus, removable, product: bytes, serial: bytes, serial_offset=None):
    """STORAGE_DEVICE_DESCRIPTOR: 36 bytes of header, then the texts with their zero bytes."""
    tail = product + b"\0" + serial + b"\0"
    size = 36 + len(tail)
    product_at, serial_at = 36, 36 + len(product) + 1
    if serial_offset is not None:
        serial_at = serial_offset
    header = struct.pack("<IIBBBBIIIIII", size, size, 0, 0, removable, 0,
                         0, product_at, 0, serial_at, bus, 0)
    return header + tail


def geometry(size, sector=512):
    """DISK_GEOMETRY_EX: cylinders, media type, tracks, sectors per track, bytes per sector,
    then the disk size and the first byte of data, padded."""
    return struct.pack("<qIIIIq", size // (255 * 63 * sector), 12, 255, 63, sector, size) + bytes(8)


def guid(disk):
    return bytes([0x5C, 0x9D, 0x3F, 0x10]) + bytes(11) + bytes([disk])


def device_number(disk):
    """STORAGE_DEVICE_NUMBER_EX of a whole disk (no partition number)."""
    return struct.pack("<IIIII", 40, 40, 0, 7, disk) + guid(disk) + struct.pack("<I", 0xFFFFFFFF)


def volume_extents(*disks):
    return struct.pack("<II", len(disks), 0) + b"".join(
        struct.pack("<IIqq", d, 0, 1 << 20, 8 * GIB) for d in disks)


def code(c):
    return format(c, "x")


def b64(data):
    return base64.b64encode(data).decode()


def drive(disk, bus=BUS_SD, removable=1, size=32 * GIB, product=b"SD Card Reader",
          serial=b"  S%d  ", changes=3, errors=None, reply=None):
    replies = {
        code(PROPERTY): b64(descriptor(bus, removable, product, serial.replace(b"%d", b"%d" % disk))),
        code(GEOMETRY): b64(geometry(size)),
        code(NUMBER): b64(device_number(disk)),
        code(VERIFY): b64(struct.pack("<I", changes)),
        code(WRITABLE): "",
    }
    replies.update(reply or {})
    return {"name": f"PhysicalDrive{disk}", "target": f"\\Device\\Harddisk{disk}\\DR{disk}",
            "driveType": 0, "mountPoints": [], "openError": 0, "replies": replies,
            "errors": {code(c): e for c, e in (errors or {}).items()}}


def volume(name, disks, mounts, drive_type=3):
    return {"name": name, "target": "", "driveType": drive_type, "mountPoints": mounts,
            "openError": 0, "replies": {code(EXTENTS): b64(volume_extents(*disks))}, "errors": {}}


DRIVES = {
    "system disk": drive(0, bus=BUS_SATA, removable=0, size=512 * GIB, product=b"NVMe SSD"),
    "fixed USB disk": drive(1, bus=BUS_USB, removable=0, product=b"USB Disk"),
    "reader without a card": drive(2, bus=BUS_USB, errors={VERIFY: ERROR_NOT_READY}),
    "12 GiB - 1": drive(3, size=12 * GIB - 1),
    "12 GiB": drive(4, size=12 * GIB),
    "256 GiB": drive(5, size=256 * GIB),
    "256 GiB + 512": drive(6, size=256 * GIB + 512),
    "read-only card": drive(7, errors={WRITABLE: ERROR_WRITE_PROTECT}),
    "offsets outside": drive(8, reply={code(PROPERTY): b64(
        descriptor(BUS_SD, 1, b"SD", b"S8", serial_offset=4096))}),
    "USB card reader": drive(9, bus=BUS_USB, product=b"Card  Reader", serial=b"000000001"),
}


@pytest.fixture
def table(tmp_path):
    value = {
        "windowsDirectory": "C:\\Windows",
        "executable": "C:\\Program Files\\Molvex\\molv.exe",
        "bootInformation": BOOT_REPLY.hex(),
        "dosNames": ["C:", "Harddisk0Partition1", "PhysicalDrive01"],
        "drives": list(DRIVES.values()),
        "volumes": [volume(CARD_VOLUME, [4], []), volume(SYSTEM_VOLUME, [0], ["C:\\"])],
    }
    path = tmp_path / "drives.json"
    path.write_text(json.dumps(value))
    return path


def media(molv, table, device, output, **env):
    return molv("provision", "media", "--device", device, "--output", str(output),
                env={"MOLV_SIMULATED_DRIVES": str(table), **env})


def fails(result, text):
    assert (result.status, result.stdout, result.err) == (1, b"", text + "\n"), result


def record(disk, size, serial, product):
    return {"schemaVersion": 2, "device": f"\\\\.\\PhysicalDrive{disk}", "bytes": size,
            "serial": serial, "product": product,
            "treePath": f"\\Device\\Harddisk{disk}\\DR{disk}/{guid(disk).hex()}",
            "platform": "windows", "sectorBytes": 512, "generation": f"{BOOT.hex()}/3"}


posix_only = pytest.mark.posix_only(reason="the simulated drive table is the Linux build's")


@posix_only
@pytest.mark.parametrize("disk, size, serial, product", [
    (4, 12 * GIB, "S4", "SD Card Reader"),
    (5, 256 * GIB, "S5", "SD Card Reader"),
    (9, 32 * GIB, "000000001", "Card  Reader"),
], ids=["12 GiB", "256 GiB", "USB reader"])
def test_saves_the_exact_record_of_an_admitted_card(molv, table, tmp_path, disk, size, serial,
                                                    product):
    out = tmp_path / "media.json"
    result = media(molv, table, f"\\\\.\\PhysicalDrive{disk}", out)
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    expected = json.dumps(record(disk, size, serial, product), separators=(",", ":"))
    assert out.read_bytes() == expected.encode() + b"\n"
    assert stat.S_IMODE(out.stat().st_mode) == 0o600


@posix_only
@pytest.mark.parametrize("disk, error", [
    ("0", REFUSED),
    ("1", REFUSED),
    ("2", "required Windows card identity is unavailable: The device is not ready."),
    ("3", "expected an exact supported removable SD identity"),
    ("6", REFUSED),
    ("7", REFUSED),
    ("8", "missing storage hardware identity"),
    ("11", "open \\\\.\\PhysicalDrive11: The system cannot find the file specified."),
    ("01", "whole PhysicalDrive path required"),
    ("10000", "whole PhysicalDrive path required"),
], ids=["system disk", "fixed USB disk", "reader without a card", "12 GiB - 1", "256 GiB + 512",
        "read-only card", "offsets outside", "no such drive", "leading zero", "past 9999"])
def test_refuses_every_other_drive(molv, table, tmp_path, disk, error):
    out = tmp_path / "media.json"
    fails(media(molv, table, "\\\\.\\PhysicalDrive" + disk, out), error)
    assert not out.exists()


@posix_only
def test_refuses_the_card_the_program_runs_from(molv, table, tmp_path):
    value = json.loads(table.read_text())
    value["executable"] = "E:\\molv.exe"
    value["volumes"][0]["mountPoints"] = ["E:\\"]
    table.write_text(json.dumps(value))
    out = tmp_path / "media.json"
    fails(media(molv, table, "\\\\.\\PhysicalDrive4", out), REFUSED)
    assert not out.exists()


@posix_only
def test_never_replaces_an_existing_output(molv, table, tmp_path):
    out = tmp_path / "media.json"
    out.write_bytes(b"kept")
    result = media(molv, table, "\\\\.\\PhysicalDrive4", out)
    assert (result.status, result.stdout) == (1, b"") and "exists" in result.err, result
    assert out.read_bytes() == b"kept"


@posix_only
def test_a_malformed_drive_table_is_reported(molv, table, tmp_path):
    table.write_text('{"drives": [], "spare": 1}')
    result = media(molv, table, "\\\\.\\PhysicalDrive4", tmp_path / "media.json")
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.startswith(f"read simulated drives {table}: "), result


def test_a_computer_without_such_drives_ends_with_one_clear_line(molv, tmp_path):
    out = tmp_path / "media.json"
    result = molv("provision", "media", "--device", "\\\\.\\PhysicalDrive1", "--output", str(out))
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.endswith("\n") and result.err.count("\n") == 1, result
    if not molv.windows:
        assert result.err == ("no drives: this build simulates them from the table that"
                              " MOLV_SIMULATED_DRIVES names\n")
    assert not out.exists()
