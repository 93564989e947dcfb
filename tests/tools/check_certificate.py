#!/usr/bin/python3
"""Checks a local development certificate from outside the program.

Usage: check_certificate.py CERT.der PUBLIC_KEY_HEX MADE_AFTER MADE_BEFORE

MADE_AFTER and MADE_BEFORE are Unix seconds around the moment the certificate was made.
Prints "ok" and exits 0 when every check holds; otherwise prints the first failure and exits 1.
"""

import datetime
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

COMMON_NAME = "Molvex local development"
DAY = datetime.timedelta(hours=24)
# The clock is read in whole seconds on both sides.
SLACK = datetime.timedelta(seconds=2)


def check(cert_path, public_key_hex, made_after, made_before):
    der = open(cert_path, "rb").read()
    cert = x509.load_der_x509_certificate(der)

    assert cert.version == x509.Version.v3, cert.version
    key = cert.public_key()
    assert isinstance(key, ed25519.Ed25519PublicKey), type(key)
    raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert raw.hex() == public_key_hex, raw.hex()
    key.verify(cert.signature, cert.tbs_certificate_bytes)
    assert cert.signature_algorithm_oid == x509.oid.SignatureAlgorithmOID.ED25519

    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, COMMON_NAME)])
    assert cert.subject == name, cert.subject
    assert cert.issuer == name, cert.issuer
    assert 0 <= cert.serial_number < 2**128, cert.serial_number

    # Naive datetimes in UTC.
    not_before = cert.not_valid_before
    not_after = cert.not_valid_after
    assert not_after - not_before == 2 * DAY, (not_before, not_after)
    after = datetime.datetime.utcfromtimestamp(made_after)
    before = datetime.datetime.utcfromtimestamp(made_before)
    assert after - SLACK <= not_before + DAY <= before + SLACK, (not_before, after, before)

    extensions = {e.oid: e for e in cert.extensions}
    assert len(extensions) == len(cert.extensions), "repeated extension"

    usage = extensions.pop(x509.oid.ExtensionOID.KEY_USAGE).value
    assert usage.digital_signature
    assert not any(
        getattr(usage, flag)
        for flag in ("content_commitment", "key_encipherment", "data_encipherment",
                     "key_agreement", "key_cert_sign", "crl_sign")), usage

    extended = list(extensions.pop(x509.oid.ExtensionOID.EXTENDED_KEY_USAGE).value)
    assert extended == [ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.SERVER_AUTH], extended

    constraints = extensions.pop(x509.oid.ExtensionOID.BASIC_CONSTRAINTS)
    assert constraints.critical
    assert not constraints.value.ca, constraints.value

    # Nothing else: in particular no subject alternative names.
    assert not extensions, list(extensions)

    text = subprocess.run(
        ["openssl", "x509", "-inform", "DER", "-in", cert_path, "-text", "-noout"],
        check=True, capture_output=True, text=True).stdout
    for line in ("Version: 3 (0x2)", "Signature Algorithm: ED25519",
                 "Subject: CN = " + COMMON_NAME, "Issuer: CN = " + COMMON_NAME,
                 "Digital Signature", "TLS Web Client Authentication, TLS Web Server Authentication",
                 "CA:FALSE"):
        assert line in text, (line, text)
    assert "Alternative Name" not in text, text


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        check(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    except Exception as e:  # any failed check is reported the same way
        print("check failed: %r" % (e,))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
