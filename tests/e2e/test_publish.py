"""`molv releases publish`: the manifest checked locally, signed by the service as a release, the
release checked to be the one asked for, then the build recorded against it."""

from __future__ import annotations

import base64
import hashlib
import json

import pytest

from peers.http import Reply

TEAM = "acme"
API = "/v1/organizations/" + TEAM
IMAGE = "registry.example/app@sha256:" + "a" * 64
MANIFEST = {"schemaVersion": 1, "architecture": "arm64",
            "services": [{"name": "ui", "image": IMAGE, "health": "running"}]}
LIMIT = 32 * 1024
REQUIRED = "manifest, version, repository, revision, source-image and managed-image are required"


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


class Publish:
    def __init__(self, molv, ca, service, tmp_path):
        self.molv, self.ca, self.service, self.dir = molv, ca, service, tmp_path
        self.team = service.state.add_team(TEAM, "Acme")
        self.credential = self.team.add_token(email="ops@example.test")
        self.manifest = self.write(compact(MANIFEST))

    def write(self, content: bytes, name: str = "manifest.json") -> str:
        path = self.dir / name
        path.write_bytes(content)
        return str(path)

    def __call__(self, *extra, manifest=None, managed=IMAGE, json_output=True):
        args = ["releases", "publish", "--manifest", manifest or self.manifest,
                "--version", "1.2.0", "--repository", "acme/app", "--revision", "c0ffee",
                "--source-image", "ghcr.io/acme/app:1.2.0", "--managed-image", managed,
                *(["--json"] if json_output else []), *extra]
        return self.molv(*args, env=self.service.env(self.credential), ca=self.ca)

    def sent(self):
        return [(r.method, r.target, r.body) for r in self.service.requests]


@pytest.fixture
def publish(molv, ca, management, tmp_path):
    return Publish(molv, ca, management(), tmp_path)


def fails(result, text=None):
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.endswith("\n") and result.err.count("\n") == 1, result
    if text is not None:
        assert result.err == text + "\n", result


def build_record(release_id: str, run_url: str | None = None) -> bytes:
    source = {"repository": "acme/app", "revision": "c0ffee"}
    if run_url is not None:
        source["runURL"] = run_url
    return compact({"managedImage": IMAGE, "releaseId": release_id, "source": source,
                    "sourceImage": "ghcr.io/acme/app:1.2.0", "version": "1.2.0"})


@pytest.mark.parametrize("run_url", [None, "https://ci.example/acme/app/runs/7"])
def test_publishes_the_release_then_records_the_build(publish, run_url):
    result = publish(*(["--run-url", run_url] if run_url else []))
    assert (result.status, result.stderr) == (0, b""), result
    # The manifest goes out re-encoded, compact; the release id is its digest.
    release_id = hashlib.sha256(compact(MANIFEST)).hexdigest()
    assert publish.sent() == [("POST", API + "/releases", compact(MANIFEST)),
                              ("POST", API + "/builds", build_record(release_id, run_url))]
    reply = json.loads(result.stdout)
    assert result.stdout == compact(reply) + b"\n"
    assert (reply["version"], reply["releaseId"]) == ("1.2.0", release_id)
    assert [b.version for b in publish.team.builds] == ["1.2.0"]


def test_human_form_and_private_output(publish, tmp_path):
    result = publish(json_output=False)
    assert result.status == 0, result
    assert result.stdout.startswith(b"{\n  \"") and result.stdout.endswith(b"}\n"), result
    publish.team.builds.clear()
    out = tmp_path / "build.json"
    result = publish("--output", str(out), json_output=False)
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    assert json.loads(out.read_bytes())["version"] == "1.2.0"


def test_manifest_at_the_size_limit_is_read_and_white_space_after_it_is_allowed(publish):
    text = compact(MANIFEST) + b"\n"
    path = publish.write(text + b" " * (LIMIT - len(text)))
    assert publish(manifest=path).status == 0
    assert publish.sent()[0][2] == compact(MANIFEST)


def strict_refusals():
    body = compact(MANIFEST)
    unknown = compact({**MANIFEST, "extra": 1})
    invalid = compact({**MANIFEST, "schemaVersion": 0})
    return [
        ("one byte over the limit", body + b" " * (LIMIT + 1 - len(body)), "manifest too large"),
        ("a second object", body + b"\n" + body, "trailing manifest content"),
        ("text that does not decode", body + b" }", "trailing manifest content"),
        ("an unknown member", unknown, None),
        ("a manifest that breaks a rule", invalid, None),
        ("not JSON", b"{", None),
    ]


@pytest.mark.parametrize("name,content,text", strict_refusals(), ids=lambda v: v
                         if isinstance(v, str) and " " in v else "")
def test_manifest_refusals_before_any_request(publish, name, content, text):
    result = publish(manifest=publish.write(content))
    fails(result, text)
    if text is None:
        # The decoder's or the manifest check's own text.
        assert result.err not in ("manifest too large\n", "trailing manifest content\n"), result
    assert publish.sent() == []


@pytest.mark.parametrize("managed", [IMAGE.upper(), IMAGE.replace("app", "App"), IMAGE + " "])
def test_managed_image_must_be_a_service_image_exactly(publish, managed):
    fails(publish(managed=managed), "managed image is absent from manifest")
    assert publish.sent() == []


@pytest.mark.parametrize("missing", ["--manifest", "--version", "--repository", "--revision",
                                     "--source-image", "--managed-image"])
def test_every_required_option(publish, missing):
    args = {"--manifest": publish.manifest, "--version": "1", "--repository": "r",
            "--revision": "s", "--source-image": "a", "--managed-image": IMAGE}
    args[missing] = ""
    flat = [w for pair in args.items() for w in pair]
    result = publish.molv("releases", "publish", *flat,
                          env=publish.service.env(publish.credential), ca=publish.ca)
    fails(result, REQUIRED)
    assert publish.sent() == []


def test_unreadable_manifest_is_the_read_error(publish, tmp_path):
    result = publish(manifest=str(tmp_path / "absent.json"))
    fails(result)
    assert "absent.json" in result.err, result
    assert publish.sent() == []


def release_reply(payload: bytes, *, id=None, encoded=None) -> Reply:
    return Reply.json({"id": id if id is not None else hashlib.sha256(payload).hexdigest(),
                       "payload": encoded if encoded is not None
                       else base64.b64encode(payload).decode(),
                       "signature": "c2ln"}, 201)


@pytest.mark.parametrize("reply,text", [
    (release_reply(compact(MANIFEST), id=hashlib.sha256(compact(MANIFEST)).hexdigest().upper()),
     "published release identity mismatch"),
    (release_reply(compact(MANIFEST), id=hashlib.sha256(b"other").hexdigest()),
     "published release identity mismatch"),
    (release_reply(compact(MANIFEST), encoded="e30"), "invalid published release"),
    (release_reply(compact(MANIFEST), encoded="!!!!"), "invalid published release"),
], ids=["upper-case id", "another payload's id", "unpadded payload", "not base64"])
def test_release_must_be_the_one_asked_for(publish, reply, text):
    publish.service.fault("POST", "/releases", reply)
    fails(publish(), text)
    # The release stays on the service; no build is recorded against it.
    assert [m for m, _, _ in publish.sent()] == ["POST"]


def test_service_errors_are_reported(publish):
    publish.service.fault("POST", "/releases", Reply.json({"error": "quota exceeded"}, 403),
                          times=1)
    fails(publish(), "request failed (403): quota exceeded")
    assert len(publish.sent()) == 1
    assert publish().status == 0
    # The same version again: the release is signed, the build is refused.
    fails(publish(), "request failed (409): version already published")
