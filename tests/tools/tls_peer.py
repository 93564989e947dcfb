#!/usr/bin/python3
"""A TLS 1.3 server on 127.0.0.1 that asks for a client certificate and reports its key.

Prints the listening port, then, after one handshake, "key HEX" (the client's raw Ed25519
public key) and "version NAME", and exits. Any self-signed client certificate is accepted:
the key is what the caller compares. Gives up after 30 seconds without a client.
"""

import datetime
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import NameOID
from OpenSSL import SSL, crypto


def server_identity():
    key = ed25519.Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tls peer")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(hours=1))
            .sign(key, None))
    return key, cert


def main():
    key, cert = server_identity()
    ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
    ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
    ctx.set_max_proto_version(SSL.TLS1_3_VERSION)
    ctx.use_privatekey(crypto.PKey.from_cryptography_key(key))
    ctx.use_certificate(crypto.X509.from_cryptography(cert))
    ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *args: True)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)

    sock, _ = listener.accept()
    # A timeout through Python would make the socket non-blocking, which pyOpenSSL does not drive.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 30, 0))
    conn = SSL.Connection(ctx, sock)
    conn.set_accept_state()
    conn.do_handshake()
    peer = conn.get_peer_certificate().to_cryptography().public_key()
    raw = peer.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print("key", raw.hex())
    print("version", conn.get_protocol_version_name(), flush=True)
    try:
        conn.shutdown()
    except SSL.Error:
        pass  # the client may already be gone
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
