"""Debian's real registry (`docker-registry`, the distribution registry 2.8) on loopback, with
token authentication whose tokens the test mints, the way the management service's grants do.

The registry trusts one self-signed ES256 signing certificate (its `rootcertbundle`); `mint` makes
a JWT with that certificate in its x5c header and a repository access claim. Objects go in
through the registry's own upload API (`push_blob`: POST an upload, PUT it with its digest;
`push_manifest`: PUT by tag, then read back by digest), so reads by molv meet exactly what the
registry stored.
"""

from __future__ import annotations

import base64
import datetime
import hashlib
import http.client
import json
import secrets
import shutil
import ssl
import time
import urllib.parse
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

from peers.ca import CertificateAuthority
from peers.process import ProcessPeer

BINARY = "docker-registry"
SERVICE = "molv-test-registry"
ISSUER = "molv-test-management"
DEFAULT_MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json"


def available() -> bool:
    return shutil.which(BINARY) is not None


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class DockerRegistry(ProcessPeer):
    def __init__(self, directory: Path, ca: CertificateAuthority | None = None):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.ca = ca
        self.port = 0
        self.url = ""
        self._key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "molv test token signer")])
        self._cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                      .public_key(self._key.public_key())
                      .serial_number(x509.random_serial_number())
                      .not_valid_before(now - datetime.timedelta(hours=1))
                      .not_valid_after(now + datetime.timedelta(days=2))
                      .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
                      .sign(self._key, hashes.SHA256()))
        self._bundle = self.directory / "token-signer.pem"
        self._bundle.write_bytes(self._cert.public_bytes(serialization.Encoding.PEM))
        self._leaf = ca.issue() if ca else None
        self.log_path = self.directory / "registry.log"
        self.config_path = self.directory / "config.yml"

    def _command(self, port: int) -> list[str]:
        """Writes the configuration for port; returns the command that serves it."""
        self.port = port
        scheme = "https" if self.ca else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        config = {
            "version": 0.1,
            "log": {"level": "warn", "accesslog": {"disabled": True}},
            "storage": {"filesystem": {"rootdirectory": str(self.directory / "storage")},
                        "delete": {"enabled": False}, "redirect": {"disable": True}},
            "http": {"addr": f"127.0.0.1:{self.port}", "secret": secrets.token_hex(16)},
            "auth": {"token": {"realm": f"{self.url}/token", "service": SERVICE,
                               "issuer": ISSUER, "rootcertbundle": str(self._bundle)}},
        }
        if self._leaf:
            config["http"]["tls"] = {"certificate": str(self._leaf.cert_path),
                                     "key": str(self._leaf.key_path)}
        # JSON is YAML, so no YAML library is needed.
        self.config_path.write_text(json.dumps(config, indent=1))
        return [BINARY, "serve", str(self.config_path)]

    # Life cycle ---------------------------------------------------------------------------

    def start(self, timeout: float = 20.0) -> DockerRegistry:
        self._start_on_free_port(BINARY, self._command, self.log_path,
                                 lambda: self._request("GET", "/v2/")[0] == 401, timeout)
        return self

    # Tokens -------------------------------------------------------------------------------

    def mint(self, repository: str, expires_at_ms: int | None = None,
             actions: tuple[str, ...] = ("pull",)) -> str:
        """A bearer token for `repository`; without an expiry it lasts an hour."""
        now = int(time.time())
        exp = expires_at_ms // 1000 if expires_at_ms is not None else now + 3600
        header = {"typ": "JWT", "alg": "ES256",
                  "x5c": [base64.b64encode(self._cert.public_bytes(
                      serialization.Encoding.DER)).decode()]}
        claims = {"iss": ISSUER, "sub": "molv-test", "aud": SERVICE, "exp": exp,
                  "nbf": now - 60, "iat": now, "jti": secrets.token_hex(8),
                  "access": [{"type": "repository", "name": repository,
                              "actions": list(actions)}]}
        signing = (_b64url(json.dumps(header).encode()) + "." +
                   _b64url(json.dumps(claims).encode())).encode()
        r, s = decode_dss_signature(self._key.sign(signing, ec.ECDSA(hashes.SHA256())))
        signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        return signing.decode() + "." + _b64url(signature)

    # Upload API ---------------------------------------------------------------------------

    def _connection(self) -> http.client.HTTPConnection:
        if self.ca:
            return http.client.HTTPSConnection("127.0.0.1", self.port,
                                               context=self.ca.client_context(), timeout=600)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def _request(self, method: str, target: str, body=None, headers=None):
        conn = self._connection()
        try:
            conn.request(method, target, body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read()
        finally:
            conn.close()

    def push_blob(self, repository: str, data: bytes) -> str:
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        auth = {"Authorization": "Bearer " + self.mint(repository, actions=("pull", "push"))}
        status, headers, body = self._request("POST", f"/v2/{repository}/blobs/uploads/",
                                              b"", {**auth, "Content-Length": "0"})
        if status != 202:
            raise RuntimeError(f"upload start {status}: {body[:500]!r}")
        location = urllib.parse.urlsplit(headers["Location"])
        query = (location.query + "&" if location.query else "") + "digest=" + digest
        status, _, body = self._request(
            "PUT", f"{location.path}?{query}", data,
            {**auth, "Content-Type": "application/octet-stream",
             "Content-Length": str(len(data))})
        if status != 201:
            raise RuntimeError(f"upload {status}: {body[:500]!r}")
        return digest

    def push_manifest(self, repository: str, data: bytes, tag: str = "latest") -> str:
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        auth = {"Authorization": "Bearer " + self.mint(repository, actions=("pull", "push"))}
        media_type = json.loads(data).get("mediaType", DEFAULT_MANIFEST_TYPE)
        status, _, body = self._request("PUT", f"/v2/{repository}/manifests/{tag}", data,
                                        {**auth, "Content-Type": media_type})
        if status != 201:
            raise RuntimeError(f"manifest {status}: {body[:500]!r}")
        return digest

    def get(self, repository: str, kind: str, digest: str, token: str | None = None):
        """(status, body) of a read, for checking the peer itself."""
        headers = {"Authorization": "Bearer " + token} if token else {}
        status, _, body = self._request("GET", f"/v2/{repository}/{kind}/{digest}", None, headers)
        return status, body
