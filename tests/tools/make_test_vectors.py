#!/usr/bin/python3
"""Writes the protocol tests' PNG, signed-release and USB proof vectors as one JSON file.

Made with Python's own zlib and the cryptography package, apart from the C++ code under test, so
that one misreading cannot hide in both.
"""
import base64
import hashlib
import json
import struct
import sys
import zlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def chunk(kind, data, crc=None):
    if crc is None:
        crc = zlib.crc32(kind + data)
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc & 0xFFFFFFFF)


SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png(width, height, colour=6, depth=8, extra=b"", ihdr_crc=None, idat=None, idat_crc=None,
        ancillary_crc=None):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row = (width * channels * depth + 7) // 8
    raw = b"".join(b"\x00" + bytes((x * 7 + y) & 0xFF for x in range(row)) if width <= 64
                   else b"\x00" + bytes(row) for y in range(height))
    if idat is None:
        idat = zlib.compress(raw, 9)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    out = SIGNATURE + chunk(b"IHDR", ihdr, ihdr_crc)
    if ancillary_crc is not None:
        out += chunk(b"tEXt", b"k\x00v", ancillary_crc)
    out += extra + chunk(b"IDAT", idat, idat_crc) + chunk(b"IEND", b"")
    return out


def padded(size):
    """A valid 2x2 picture of exactly size bytes, filled out with a private ancillary chunk."""
    base = png(2, 2)
    filler = size - len(base) - 12
    return png(2, 2, extra=chunk(b"prVt", bytes(filler)))


def b64(data):
    return base64.b64encode(data).decode()


def splash_cases():
    small = png(2, 2)
    good_idat = zlib.compress(b"\x00" + bytes(8) + b"\x00" + bytes(8), 9)
    cases = [
        ("rgba 2x2", b64(small), "", [2, 2]),
        ("grey 1-bit 2048x1024", b64(png(2048, 1024, 0, 1)), "", [2048, 1024]),
        ("palette-free grey 8-bit", b64(png(3, 1, 0, 8)), "", [3, 1]),
        ("2048x1025", b64(png(2048, 1025, 0, 1)), "invalid boot splash PNG dimensions or header",
         None),
        ("2049 wide", b64(png(2049, 1, 0, 1)), "invalid boot splash PNG dimensions or header",
         None),
        ("0 wide", b64(png(0, 1, 0, 1, idat=good_idat)),
         "invalid boot splash PNG dimensions or header", None),
        ("rgb with depth 1", b64(SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 1, 2, 0,
                                                                        0, 0)) +
                                 chunk(b"IDAT", good_idat) + chunk(b"IEND", b"")),
         "invalid boot splash PNG dimensions or header", None),
        ("bad signature", b64(b"\x89PNG\r\n\x1a\x0b" + small[8:]),
         "invalid boot splash PNG dimensions or header", None),
        ("bad IHDR CRC", b64(png(2, 2, ihdr_crc=1)),
         "invalid boot splash PNG dimensions or header", None),
        ("bad ancillary CRC", b64(png(2, 2, ancillary_crc=7)),
         "invalid boot splash PNG dimensions or header", None),
        ("cut after IHDR", b64(small[:33]), "invalid boot splash PNG dimensions or header", None),
        ("bad IDAT CRC", b64(png(2, 2, idat_crc=3)), "invalid boot splash PNG", None),
        ("truncated IDAT", b64(png(64, 64, idat=zlib.compress(bytes(65 * 64 * 4))[:20])),
         "invalid boot splash PNG", None),
        ("not a PNG at all", b64(b"hello"), "invalid boot splash PNG dimensions or header", None),
        ("16384 bytes", b64(padded(16384)), "", [2, 2]),
        ("16385 bytes", b64(padded(16385)), "invalid boot splash PNG encoding", None),
        ("16386 bytes", b64(padded(16386)), "invalid boot splash PNG encoding", None),
        ("16387 bytes", b64(padded(16387)), "boot splash PNG exceeds 16 KiB", None),
        ("line break", b64(small)[:8] + "\n" + b64(small)[8:], "invalid boot splash PNG encoding",
         None),
        ("no padding", b64(small).rstrip("="), "invalid boot splash PNG encoding", None),
        ("non-zero trailing bits", nonzero_bits(b64(small)), "invalid boot splash PNG encoding",
         None),
        ("empty", "", "invalid boot splash PNG dimensions or header", None),
    ]
    assert len(padded(16384)) == 16384 and len(b64(padded(16387))) == 21852
    assert len(b64(padded(16386))) == 21848
    return [{"name": n, "text": t, "error": e, "size": s or []} for n, t, e, s in cases]


ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def nonzero_bits(text):
    """The same bytes with the unused bits of the last data character set."""
    stripped = text.rstrip("=")
    pad = len(text) - len(stripped)
    assert pad > 0
    last = ALPHABET.index(stripped[-1]) | (1 if pad == 1 else 3)
    return stripped[:-1] + ALPHABET[last] + "=" * pad


IMAGE = "registry.example/app@sha256:" + "a" * 64
SPLASH = b64(png(2, 2))


def manifest(**extra):
    m = {
        "schemaVersion": 9,
        "architecture": "arm64",
        "services": [
            {"startup": "automatic", "name": "ui", "image": IMAGE, "health": "container",
             "host": {"display": True}, "ownsGraphics": True},
            {"startup": "manual", "name": "worker", "image": IMAGE, "health": "running"},
        ],
        "platforms": {
            "raspberry-pi-5": {
                "services": ["ui", "worker"],
                "hardwareSets": [
                    {"id": "uart-a", "label": "UART A", "boot": {"uart": True}},
                    {"id": "uart-b", "label": "UART B",
                     "boot": {"dtparams": ["audio=on"], "uart": True}},
                    {"id": "audio-off", "label": "Audio off", "boot": {"dtparams": ["audio=off"]}},
                    {"id": "touch", "label": "Touch", "boot": {"dtoverlays": ["vc4-kms-v3d"]}},
                ],
            },
            "nanopi-m5": {"services": ["worker"]},
        },
        "bootSplash": {"pngBase64": SPLASH},
    }
    m.update(extra)
    return m


KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
PUBLIC = KEY.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def release(payload, payload_text=None, ident=None, signature=None):
    return {
        "id": ident if ident is not None else hashlib.sha256(payload).hexdigest(),
        "payload": payload_text if payload_text is not None else b64(payload),
        "signature": signature if signature is not None else b64(KEY.sign(payload)),
    }


def encoded(m):
    return json.dumps(m, separators=(",", ":")).encode()


def release_cases():
    good = encoded(manifest())
    sixteen = json.dumps(manifest()).encode()
    full = good + b" " * (32768 - len(good))
    over = good + b" " * (32769 - len(good))
    full_text = b64(full)
    assert len(full_text) == 43692
    crlf_text = full_text[:100] + "\r\n" + full_text[100:]
    upper = hashlib.sha256(good).hexdigest().upper()
    cases = [
        ("valid", "declaration", release(good), 1, "", ""),
        ("valid indented", "declaration", release(sixteen), 1, "", ""),
        ("largest generation", "declaration", release(good), 2**53 - 1, "", ""),
        ("generation 0", "declaration", release(good), 0, "", "invalid assignment generation"),
        ("generation 2^53", "declaration", release(good), 2**53, "",
         "invalid assignment generation"),
        ("id mismatch", "declaration", release(good, ident=hashlib.sha256(b"x").hexdigest()), 1,
         "", "release identity mismatch"),
        ("upper-case id", "declaration", release(good, ident=upper), 1, "",
         "release identity mismatch"),
        ("payload of 43694 characters", "declaration", release(full, payload_text=crlf_text), 1,
         "", ""),
        ("payload of 43695 characters", "declaration",
         release(full, payload_text=crlf_text[:50] + "\n" + crlf_text[50:]), 1, "",
         "manifest too large"),
        ("decoded payload of 32769 bytes", "declaration", release(over), 1, "",
         "invalid release payload"),
        ("payload not base64", "declaration", release(good, payload_text="!!!!"), 1, "",
         "invalid release payload"),
        ("payload with CRLF", "declaration",
         release(good, payload_text=b64(good)[:40] + "\r\n" + b64(good)[40:]), 1, "", ""),
        ("signature with non-zero trailing bits", "declaration",
         release(good, signature=nonzero_bits(b64(KEY.sign(good)))), 1, "", ""),
        ("31-byte key", "declaration", release(good), 1, "key31", "invalid release signature"),
        ("33-byte key", "declaration", release(good), 1, "key33", "invalid release signature"),
        ("other key", "declaration", release(good), 1, "other", "invalid release signature"),
        ("signature over the base64 text", "declaration",
         release(good, signature=b64(KEY.sign(b64(good).encode()))), 1, "",
         "invalid release signature"),
        ("signature not base64", "declaration", release(good, signature="AAA"), 1, "",
         "invalid release signature"),
        ("short signature", "declaration", release(good, signature=b64(KEY.sign(good)[:63])), 1,
         "", "invalid release signature"),
        ("trailing content", "declaration", release(good + b" {}"), 1, "",
         "trailing release content"),
        ("two objects", "declaration", release(good + good), 1, "", "trailing release content"),
        ("stray characters", "declaration", release(good + b"xyz"), 1, "",
         "trailing release content"),
        ("unfinished second value", "declaration", release(good + b"{"), 1, "",
         "trailing release content"),
        ("trailing white space", "declaration", release(good + b" \r\n\t"), 1, "", ""),
        ("unknown member", "declaration", release(encoded(manifest(extra=1))), 1, "",
         "decode manifest: "),
        ("unknown nested member", "declaration",
         release(encoded(manifest(bootSplash={"pngBase64": SPLASH, "x": 1}))), 1, "",
         "decode manifest: "),
        ("empty graphicsMemory", "declaration", release(encoded(manifest(graphicsMemory=""))), 1,
         "", "decode manifest: "),
        ("not JSON", "declaration", release(b"{"), 1, "", "decode manifest: "),
        ("manifest rule", "declaration", release(encoded(manifest(architecture="amd64"))), 1, "",
         "unsupported manifest version, architecture or service count"),
        ("board keeps ui", "board:raspberry-pi-5", release(good), 1, "", ""),
        ("bad board", "board:Pi", release(good), 1, "",
         "manifest version 7 requires immutable device board identity"),
        ("splash", "splash:raspberry-pi-5", release(good), 1, "", ""),
        ("splash on a board without entry", "splash:raspberry-pi-4", release(good), 1, "", ""),
        ("splash dropped", "splash:nanopi-m5", release(good), 1, "",
         "signed release has no boot splash for this board"),
        ("no splash", "splash:raspberry-pi-5",
         release(encoded({k: v for k, v in manifest().items() if k != "bootSplash"})), 1, "",
         "signed release has no boot splash for this board"),
        ("splash bad signature", "splash:raspberry-pi-5", release(good), 1, "other",
         "invalid release signature"),
        ("resolve two uart sets", "resolve:raspberry-pi-5:uart-a,touch,uart-b", release(good), 1,
         "", ""),
        ("resolve duplicate", "resolve:raspberry-pi-5:uart-a,uart-a", release(good), 1, "",
         "duplicate hardware selection"),
        ("resolve nothing", "resolve:raspberry-pi-5:", release(good), 1, "",
         "hardware selection is outside the signed platform declaration"),
        ("resolve 17", "resolve:raspberry-pi-5:" + ",".join("s%d" % i for i in range(17)),
         release(good), 1, "", "hardware selection is outside the signed platform declaration"),
        ("resolve board without entry", "resolve:raspberry-pi-4:uart-a", release(good), 1, "",
         "hardware selection is outside the signed platform declaration"),
        ("resolve unknown set", "resolve:raspberry-pi-5:uart-a,gpio", release(good), 1, "",
         "hardware is not offered for this board"),
        ("resolve same dtparam", "resolve:raspberry-pi-5:uart-b,audio-off", release(good), 1, "",
         "invalid Pi dtparam"),
        ("resolve bad signature", "resolve:raspberry-pi-5:uart-a", release(good), 1, "other",
         "invalid release signature"),
    ]
    assert len(crlf_text) == 43694
    out = []
    for name, op, rel, generation, key, error in cases:
        out.append({"name": name, "op": op, "release": rel, "generation": generation,
                    "key": key, "error": error})
    return out


DEVICE = Ed25519PrivateKey.from_private_bytes(bytes(range(64, 96)))
CLIENT = Ed25519PrivateKey.from_private_bytes(bytes(range(96, 128)))
STRANGER = Ed25519PrivateKey.from_private_bytes(bytes(range(128, 160)))
USB_PREFIX = b"molvex-usb-proof-v1."


def raw(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def identity(**changes):
    """A valid identity with changes applied; a value of None removes the member."""
    ident = {
        "version": 1,
        "organization": "acme",
        "project": "kiosk-fleet",
        "batchId": "batch-7",
        "board": "raspberry-pi-5",
        "medium": "sd",
        "deviceId": hashlib.sha256(raw(DEVICE)).hexdigest(),
        "publicKey": b64(raw(DEVICE)),
        "clientPublicKey": b64(raw(CLIENT)),
        "id": "s-0123abcd-4567-89ef-0123-456789abcdef",
        "nonce": "0f" * 32,
    }
    for k, v in changes.items():
        if v is None:
            del ident[k]
        else:
            ident[k] = v
    return ident


def proof(payload, text=None, key=DEVICE, message=None, signature=None, batch=""):
    """A proof of payload bytes, signed over the prefix and the text unless told otherwise."""
    if text is None:
        text = b64(payload)
    if signature is None:
        if message is None:
            message = USB_PREFIX + text.encode()
        signature = b64(key.sign(message))
    out = {"payload": text, "signature": signature}
    if batch:
        out["batchProof"] = batch
    return out


def usb_cases():
    good = encoded(identity())
    good_text = b64(good)
    wrapped = good_text[:76] + "\r\n" + good_text[76:152] + "\n" + good_text[152:]
    full = good + b" " * (4096 - len(good))
    over = good + b" " * (4097 - len(good))
    bounded = "A" * 8192
    # A text that needs padding, for the cases that spoil it.
    odd = good if len(good) % 3 else good + b" "
    rejected = "USB device proof rejected"
    cases = [
        ("valid", proof(good), "", good),
        ("valid with batch proof", proof(good, batch="opaque batch proof"), "", good),
        ("valid without batchId", proof(encoded(identity(batchId=None))), "",
         encoded(identity(batchId=None))),
        ("valid nvme", proof(encoded(identity(medium="nvme"))), "",
         encoded(identity(medium="nvme"))),
        ("any batchId", proof(encoded(identity(batchId="Not Checked!"))), "",
         encoded(identity(batchId="Not Checked!"))),
        ("indented JSON", proof(json.dumps(identity(), indent=2).encode()), "", good),
        ("trailing white space", proof(good + b" \r\n\t"), "", good),
        ("payload with CR and LF", proof(good, text=wrapped), "", good),
        ("CR and LF outside the signature", proof(good, text=wrapped,
                                                  message=USB_PREFIX + good_text.encode()),
         rejected, None),
        ("4096 decoded bytes", proof(full), "", good),
        ("4097 decoded bytes", proof(over), "invalid USB payload", None),
        ("8192 characters", proof(b"", text=bounded), "invalid USB payload", None),
        ("8193 characters", proof(b"", text=bounded + "A"), "USB metadata exceeds bounds", None),
        ("8193 characters of line breaks", proof(b"", text="\n" * 8193),
         "USB metadata exceeds bounds", None),
        ("unpadded payload", proof(odd, text=b64(odd).rstrip("=")), "invalid USB payload",
         None),
        ("payload with non-zero trailing bits", proof(odd, text=nonzero_bits(b64(odd))),
         "invalid USB payload", None),
        ("payload not base64", proof(good, text="!" + good_text[1:]), "invalid USB payload",
         None),
        ("empty payload", proof(b""), "invalid USB metadata", None),
        ("extra member", proof(encoded(identity(extra=1))), "invalid USB metadata", None),
        ("two objects in a row", proof(good + good), "invalid USB metadata", None),
        ("stray text after the object", proof(good + b"x"), "invalid USB metadata", None),
        ("not JSON", proof(b"{"), "invalid USB metadata", None),
        ("version as text", proof(encoded(identity(version="1"))), "invalid USB metadata",
         None),
        ("signature over the decoded bytes", proof(good, message=good), rejected, None),
        ("signature over the text without the prefix", proof(good, message=good_text.encode()),
         rejected, None),
        ("signature by another key", proof(good, key=STRANGER), rejected, None),
        ("63-byte signature", proof(good, signature=b64(DEVICE.sign(USB_PREFIX +
                                                                  good_text.encode())[:63])),
         rejected, None),
        ("65-byte signature", proof(good, signature=b64(DEVICE.sign(USB_PREFIX +
                                                                  good_text.encode()) + b"\0")),
         rejected, None),
        ("signature not base64", proof(good, signature="*" * 88), rejected, None),
        ("signature with non-zero trailing bits",
         proof(good, signature=nonzero_bits(b64(DEVICE.sign(USB_PREFIX + good_text.encode())))),
         rejected, None),
        ("empty signature", proof(good, signature=""), rejected, None),
        ("version 2", proof(encoded(identity(version=2))), rejected, None),
        ("version missing", proof(encoded(identity(version=None))), rejected, None),
        ("upper-case deviceId",
         proof(encoded(identity(deviceId=hashlib.sha256(raw(DEVICE)).hexdigest().upper()))),
         rejected, None),
        ("deviceId of another key",
         proof(encoded(identity(deviceId=hashlib.sha256(raw(STRANGER)).hexdigest()))), rejected,
         None),
        ("deviceId over the base64 key",
         proof(encoded(identity(deviceId=hashlib.sha256(b64(raw(DEVICE)).encode()).hexdigest()))),
         rejected, None),
        ("medium usb", proof(encoded(identity(medium="usb"))), rejected, None),
        ("medium SD", proof(encoded(identity(medium="SD"))), rejected, None),
        ("publicKey not base64", proof(encoded(identity(publicKey="#" * 44))), rejected, None),
        ("publicKey unpadded", proof(encoded(identity(publicKey=b64(raw(DEVICE)).rstrip("=")))),
         rejected, None),
        ("publicKey with non-zero trailing bits",
         proof(encoded(identity(publicKey=nonzero_bits(b64(raw(DEVICE)))))), rejected, None),
        ("31-byte publicKey", proof(encoded(identity(publicKey=b64(raw(DEVICE)[:31])))),
         rejected, None),
        ("33-byte publicKey", proof(encoded(identity(publicKey=b64(raw(DEVICE) + b"\0")))),
         rejected, None),
        ("clientPublicKey not base64", proof(encoded(identity(clientPublicKey="#" * 44))),
         rejected, None),
        ("31-byte clientPublicKey",
         proof(encoded(identity(clientPublicKey=b64(raw(CLIENT)[:31])))), rejected, None),
        ("empty clientPublicKey", proof(encoded(identity(clientPublicKey=""))), rejected, None),
        ("organization of 48", proof(encoded(identity(organization="a" * 48))), "",
         encoded(identity(organization="a" * 48))),
        ("organization of 49", proof(encoded(identity(organization="a" * 49))), rejected, None),
        ("organization upper-case", proof(encoded(identity(organization="Acme"))), rejected,
         None),
        ("organization with a line break", proof(encoded(identity(organization="acme\n"))),
         rejected, None),
        ("organization empty", proof(encoded(identity(organization=""))), rejected, None),
        ("project starting with a digit", proof(encoded(identity(project="1kiosk"))), rejected,
         None),
        ("project with an underscore", proof(encoded(identity(project="kiosk_fleet"))), rejected,
         None),
        ("board of 64", proof(encoded(identity(board="b" * 64))), "",
         encoded(identity(board="b" * 64))),
        ("board of 65", proof(encoded(identity(board="b" * 65))), rejected, None),
        ("board upper-case", proof(encoded(identity(board="Pi"))), rejected, None),
        ("id upper-case", proof(encoded(identity(id="s-0123ABCD-4567-89ef-0123-456789abcdef"))),
         rejected, None),
        ("id of 35 after the prefix", proof(encoded(identity(id="s-" + "a" * 35))), rejected,
         None),
        ("id without the prefix", proof(encoded(identity(id="x-" + "a" * 36))), rejected, None),
        ("id of dashes", proof(encoded(identity(id="s-" + "-" * 36))), "",
         encoded(identity(id="s-" + "-" * 36))),
        ("nonce of 63", proof(encoded(identity(nonce="0" * 63))), rejected, None),
        ("nonce of 65", proof(encoded(identity(nonce="0" * 65))), rejected, None),
        ("nonce upper-case", proof(encoded(identity(nonce="0F" * 32))), rejected, None),
    ]
    assert len(b64(full)) <= 8192 and len(over) == 4097
    return [{"name": n, "proof": p, "error": e, "identity": i.decode() if i else ""}
            for n, p, e, i in cases]


def main():
    other = Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33))).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    keys = {"": PUBLIC.hex(), "key31": PUBLIC[:31].hex(), "key33": (PUBLIC + b"\x00").hex(),
            "other": other.hex()}
    doc = {"keys": keys, "splashes": splash_cases(), "releases": release_cases(),
           "usb": usb_cases()}
    with open(sys.argv[1], "w") as f:
        json.dump(doc, f, indent=1)


if __name__ == "__main__":
    main()
