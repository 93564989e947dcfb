"""`molv -...`: one raw request against the management API, credential and origin from outside.

The reply is passed through byte for byte; every refusal is status 1 with one line on stderr, and
refusals of the origin, path, body or method happen before anything reaches the network.
"""

from __future__ import annotations

import json
import os
import re
import stat

import pytest

from peers.http import HTTPServer, Reply
from peers.management import encode
from peers.proxy import ConnectProxy

TOKEN = "t"
ME = "/v1/organizations/acme/me"
REQUEST_LIMIT = 48 * 1024
REPLY_LIMIT = 256 * 1024
PROXY_HOST = "molvex.test"

INVALID_ORIGIN = "invalid API origin"
NEEDS_HTTPS = "API requires HTTPS except on loopback"
BAD_PATH = "expected /v1/ path"
BAD_JSON = "invalid or oversized request JSON"
TOO_LARGE = "response too large"


def direct(molv, *args, url=None, token=TOKEN, env=None, **kwargs):
    """Runs `molv` with MOLVEX_URL set to `url` (unset when None) and MOLVEX_TOKEN to `token`."""
    variables = {"MOLVEX_URL": url, "MOLVEX_TOKEN": token, **(env or {})}
    return molv(*args, env=variables, **kwargs)


def fails(result, text=None):
    """Status 1, nothing on stdout, one line on stderr (exactly `text` when given)."""
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.endswith("\n") and result.err.count("\n") == 1, result
    assert result.err.strip() != "", result
    if text is not None:
        assert result.err == text + "\n", result


def succeeds(result, body: bytes):
    assert (result.status, result.stdout, result.stderr) == (0, body + b"\n", b""), result


def assert_sent(request, method, target, body=b"", token=TOKEN):
    """The request carries exactly the two headers molv sets, besides Host and the length."""
    assert (request.method, request.target, request.body) == (method, target, body), request
    others = [(n, v) for n, v in request.headers if n.lower() not in ("host", "content-length")]
    assert sorted(others) == [("Authorization", f"Bearer {token}".rstrip()),
                              ("Content-Type", "application/json")], request.raw_head
    assert re.search(rb"\r\nAuthorization: Bearer " + token.encode() + rb"\r\n",
                     request.raw_head), request.raw_head
    lengths = request.header_values("Content-Length")
    assert lengths == [str(len(body))] or (not body and lengths == []), request.raw_head
    assert len(request.header_values("Host")) == 1, request.raw_head


@pytest.fixture
def service(management):
    """A management service (HTTPS or plain by `tls`) on which the token "t" belongs to acme."""

    def make(tls=True):
        served = management(tls=tls, url_host="127.0.0.1")
        credential = served.state.add_team("acme").add_token(TOKEN, email="ops@example.test")
        return served, credential

    return make


@pytest.fixture
def peer(ca):
    """Starts HTTPServer peers with any options (`names=` picks the certificate's names)."""
    started: list[HTTPServer] = []

    def make(tls=False, names=None, **options):
        certificate = ca.issue(names) if names else ca.issue() if tls else None
        server = HTTPServer(certificate, **options).start()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()
    assert [e for s in started for e in s.errors] == []


@pytest.fixture
def proxy():
    started: list[ConnectProxy] = []

    def make(**options):
        made = ConnectProxy(**options).start()
        started.append(made)
        return made

    yield make
    for made in started:
        made.stop()
    assert [e for p in started for e in p.errors] == []


# The request and the reply ------------------------------------------------------------------


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_reply_is_printed_as_served(molv, ca, service, tls):
    served, credential = service(tls)
    result = direct(molv, "--path", ME, url=served.url, ca=ca)
    succeeds(result, encode(credential.me()))
    [request] = served.requests
    assert_sent(request, "GET", ME)
    assert request.tls is tls
    assert request.header("Host") == served.url.split("://", 1)[1]


@pytest.mark.parametrize("body", [
    b'{"z": 1,"a"  :[ 2 ,3 ],\n "e":"\\u00e9\xc3\xa9"}',  # order, spacing and escapes kept
    b"not json at all",
    b"\x00\xff\xfe binary\r\n",
    b"",
], ids=["json", "text", "binary", "empty"])
def test_reply_bytes_are_not_decoded(molv, peer, body):
    server = peer()
    server.route("GET", "/v1/raw", Reply(200, [("Content-Type", "application/json")], body))
    succeeds(direct(molv, "--path", "/v1/raw", url=server.url), body)


def test_no_content_prints_one_empty_line(molv, peer):
    server = peer()
    server.enqueue(Reply.empty(204))
    succeeds(direct(molv, "--path", "/v1/x", url=server.url), b"")


@pytest.mark.parametrize("token", ["", None], ids=["empty", "unset"])
def test_bearer_header_is_sent_without_a_token(molv, peer, token):
    server = peer()
    server.enqueue(Reply.json({}))
    succeeds(direct(molv, "--path", "/v1/x", url=server.url, token=token), b"{}")
    assert_sent(server.requests[0], "GET", "/v1/x", token="")


def test_url_option_beats_the_environment(molv, peer):
    chosen, ignored = peer(), peer()
    chosen.enqueue(Reply.json({"chosen": True}))
    result = direct(molv, "--url", chosen.url, "--path", "/v1/x", url=ignored.url)
    succeeds(result, b'{"chosen": true}')
    assert (len(chosen.requests), ignored.connections) == (1, 0)


@pytest.mark.parametrize("path", [
    "/v1/",
    "/v1/organizations/acme/fleets/plant-1/devices",
    "/v1/a%2Fb/%7E;x=1",  # sent without re-encoding
])
def test_path_is_the_request_target(molv, peer, path):
    server = peer()
    server.enqueue(Reply.json([]))
    succeeds(direct(molv, "--path", path, url=server.url), b"[]")
    assert_sent(server.requests[0], "GET", path)


@pytest.mark.parametrize("method", ["POST", "PUT", "PATCH", "DELETE"])
def test_method_and_body_as_given(molv, peer, tmp_path, method):
    server = peer()
    server.enqueue(Reply.json({"ok": True}, status=201))
    body = b' {"name": "plant-2", "tags": ["a"]}\n'  # surrounding white space is JSON too
    (tmp_path / "body.json").write_bytes(body)
    result = direct(molv, "--method", method, "--path", "/v1/fleets", "--data",
                    str(tmp_path / "body.json"), url=server.url)
    succeeds(result, b'{"ok": true}')
    assert_sent(server.requests[0], method, "/v1/fleets", body)


def test_method_without_data_sends_an_empty_body(molv, peer):
    server = peer()
    server.enqueue(Reply.empty(204))
    succeeds(direct(molv, "--method", "POST", "--path", "/v1/x", url=server.url), b"")
    assert_sent(server.requests[0], "POST", "/v1/x")


@pytest.mark.parametrize("method", ["GE T", "GET\r\nX-Injected: 1", "GET\n", "G(ET)"])
def test_invalid_method_is_refused_before_sending(molv, peer, method):
    server = peer()
    fails(direct(molv, "--method", method, "--path", "/v1/x", url=server.url))
    assert server.connections == 0


# The origin ---------------------------------------------------------------------------------

# "{}" is the peer's port; every row is refused before anything is dialled.
ORIGINS = [
    ("", INVALID_ORIGIN),
    ("http://127.0.0.1:{}/", INVALID_ORIGIN),
    ("http://127.0.0.1:{}/v1", INVALID_ORIGIN),
    ("http://127.0.0.1:{}?a=1", INVALID_ORIGIN),
    ("http://127.0.0.1:{}?", INVALID_ORIGIN),
    ("http://127.0.0.1:{}#", INVALID_ORIGIN),
    ("http://127.0.0.1:{}#top", INVALID_ORIGIN),
    ("http://user@127.0.0.1:{}", INVALID_ORIGIN),
    ("http://user:secret@127.0.0.1:{}", INVALID_ORIGIN),
    ("http://:{}", INVALID_ORIGIN),
    ("127.0.0.1:{}", INVALID_ORIGIN),
    ("http://127.0.0.1:{}%zz", INVALID_ORIGIN),
    ("https://%zz", INVALID_ORIGIN),
    ("https://a%2", INVALID_ORIGIN),
    ("http://%31%32%37.0.0.1:{}", INVALID_ORIGIN),
    ("http://[::1", INVALID_ORIGIN),
    ("http://[::1x]:{}", INVALID_ORIGIN),
    ("http://127.0.0.1:99999", INVALID_ORIGIN),
    ("http://127.0.0.1 :{}", INVALID_ORIGIN),
    ("http://127.0.0.1:{}\t", INVALID_ORIGIN),
    ("http://LOCALHOST:{}", NEEDS_HTTPS),
    ("http://example.test:{}", NEEDS_HTTPS),
    ("http://127.0.0.2:{}", NEEDS_HTTPS),
    ("http://localhost.example:{}", NEEDS_HTTPS),
    ("ftp://127.0.0.1:{}", NEEDS_HTTPS),
    ("ws://localhost:{}", NEEDS_HTTPS),
]


@pytest.mark.parametrize("origin, text", ORIGINS, ids=[o for o, _ in ORIGINS])
def test_origin_is_checked_before_sending(molv, peer, origin, text):
    server = peer()
    fails(direct(molv, "--path", "/v1/x", url=origin.format(server.port)), text)
    assert server.connections == 0


@pytest.mark.parametrize("origin", ["", None], ids=["empty", "unset"])
def test_no_origin_at_all(molv, origin):
    fails(direct(molv, "--path", "/v1/x", url=origin), INVALID_ORIGIN)


def test_plain_http_elsewhere_is_not_even_proxied(molv, proxy):
    # Through a proxy the refused origin would be reachable, so only the check keeps it unsent.
    relay = proxy()
    env = {"HTTP_PROXY": relay.url, "http_proxy": relay.url}
    fails(direct(molv, "--path", "/v1/x", url=f"http://{PROXY_HOST}:8080", env=env),
          NEEDS_HTTPS)
    assert relay.requests == []


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "::1"])
def test_plain_http_on_every_loopback_name(molv, peer, host):
    server = peer(ipv6=True)
    server.enqueue(Reply.json({"host": host}))
    result = direct(molv, "--path", "/v1/x", url=server.url_for(host))
    succeeds(result, json.dumps({"host": host}).encode())


def test_https_peer_must_be_trusted(molv, peer):
    server = peer(tls=True)
    fails(direct(molv, "--path", "/v1/x", url=server.url))  # no SSL_CERT_FILE: not trusted
    assert server.requests == []


def test_https_peer_must_match_the_origin_host(molv, ca, peer):
    server = peer(names=(PROXY_HOST,))
    fails(direct(molv, "--path", "/v1/x", url=server.url, ca=ca))
    assert server.requests == []


# The path -----------------------------------------------------------------------------------

PATHS = [None, "", "/", "/v1", "/v2/x", "v1/x", "/V1/x", " /v1/x", "/v1/x?y", "/v1/x?",
         "/v1/x#y", "/v1/#", "//v1/x"]


@pytest.mark.parametrize("path", PATHS, ids=[repr(p) for p in PATHS])
def test_path_must_be_below_v1(molv, peer, path):
    server = peer()
    args = ["--path", path] if path is not None else ["--method", "GET"]
    fails(direct(molv, *args, url=server.url), BAD_PATH)
    assert server.connections == 0


def test_origin_is_checked_before_the_path(molv):
    fails(direct(molv, "--path", "/v2/x", url="http://example.test"), NEEDS_HTTPS)


# The request body ---------------------------------------------------------------------------


def json_of_size(size: int) -> bytes:
    data = b'{"pad": "' + b"a" * (size - 11) + b'"}'
    assert len(data) == size
    return data


def test_request_body_at_its_limit_is_sent_as_is(molv, peer, tmp_path):
    server = peer()
    server.enqueue(Reply.json({}))
    body = json_of_size(REQUEST_LIMIT)
    (tmp_path / "body.json").write_bytes(body)
    result = direct(molv, "--method", "PUT", "--path", "/v1/x", "--data",
                    str(tmp_path / "body.json"), url=server.url)
    succeeds(result, b"{}")
    assert_sent(server.requests[0], "PUT", "/v1/x", body)


@pytest.mark.parametrize("body", [
    json_of_size(REQUEST_LIMIT + 1),
    b" " * REQUEST_LIMIT + b"{}",  # valid JSON, but too long
    json_of_size(8 * 1024 * 1024),
    b"",
    b"{",
    b'{"a": 1} {"b": 2}',
    b"{'a': 1}",
    b'{"a": 1,}',
], ids=["limit+1", "padded", "8MiB", "empty", "open", "two-texts", "quotes", "comma"])
def test_request_body_refused(molv, peer, tmp_path, body):
    server = peer()
    (tmp_path / "body.json").write_bytes(body)
    result = direct(molv, "--method", "POST", "--path", "/v1/x", "--data",
                    str(tmp_path / "body.json"), url=server.url)
    fails(result, BAD_JSON)
    assert server.connections == 0


@pytest.mark.parametrize("name", ["missing.json", "."], ids=["missing", "directory"])
def test_request_file_that_cannot_be_read(molv, peer, tmp_path, name):
    server = peer()
    result = direct(molv, "--path", "/v1/x", "--data", str(tmp_path / name), url=server.url)
    fails(result)
    assert BAD_JSON not in result.err
    assert server.connections == 0


# Reply limits and failures ------------------------------------------------------------------


@pytest.mark.parametrize("close_delimited", [False, True], ids=["length", "close"])
def test_reply_at_its_limit(molv, peer, close_delimited):
    server = peer()
    reply = Reply.of_size(REPLY_LIMIT, b"0123456789")
    reply.close_delimited = close_delimited
    server.enqueue(reply)
    succeeds(direct(molv, "--path", "/v1/x", url=server.url), reply.body)


@pytest.mark.parametrize("reply", [
    Reply.of_size(REPLY_LIMIT + 1),
    Reply(200, [], b"y" * (REPLY_LIMIT + 1), close_delimited=True),
    Reply.of_size(4 * 1024 * 1024),
    Reply.of_size(REPLY_LIMIT + 1, status=500),  # the bound comes before the status
], ids=["limit+1", "close-delimited", "4MiB", "error-status"])
def test_reply_over_its_limit(molv, peer, reply):
    server = peer()
    server.enqueue(reply)
    fails(direct(molv, "--path", "/v1/x", url=server.url), TOO_LARGE)


@pytest.mark.parametrize("reply", [
    Reply.text("multiple choices", 300),
    Reply.text('{"error": "nope", "detail": 1}', 400, "application/json"),
    Reply.text("", 401),
    Reply.text("gone", 410),
    Reply.text("{\"error\": \"bad\"}", 500, "application/json"),
    Reply.text("<html><body><h1>Bad Gateway</h1></body></html>", 502, "text/html"),
    Reply.html_error(503),  # ends with a line break of its own
    Reply.text("before\0after", 400),
    Reply.text("\0", 500),
], ids=lambda r: str(r.status))
def test_error_status_shows_the_whole_body_on_one_line(molv, peer, reply):
    server = peer()
    server.enqueue(reply)
    result = direct(molv, "--path", "/v1/x", url=server.url)
    # The bodies are ASCII; the display filter shows their control characters as "?".
    shown = bytes(b if 0x20 <= b < 0x7f else ord("?") for b in reply.body)
    expected = f"request failed ({reply.status}): ".encode() + shown + b"\n"
    assert (result.status, result.stdout, result.stderr) == (1, b"", expected), result


def test_not_found_is_not_decoded(molv, ca, service):
    served, _ = service()
    result = direct(molv, "--path", "/v1/organizations/acme/nowhere", url=served.url, ca=ca)
    fails(result, 'request failed (404): {"error": "not found"}')


def test_wrong_token_reaches_the_service(molv, ca, service):
    served, _ = service()
    result = direct(molv, "--path", ME, url=served.url, token="other", ca=ca)
    fails(result, 'request failed (401): {"error": "invalid or expired credential"}')
    assert_sent(served.requests[0], "GET", ME, token="other")


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_redirect_is_never_followed(molv, peer, status):
    origin, elsewhere = peer(), peer()
    location = elsewhere.url + "/v1/elsewhere"
    origin.enqueue(Reply.redirect(status, location))
    fails(direct(molv, "--path", "/v1/x", url=origin.url),
          f'Get "{location}": redirect refused')
    assert (len(origin.requests), elsewhere.connections) == (1, 0)


def test_relative_redirect_is_never_followed(molv, peer):
    server = peer()
    server.enqueue(Reply.redirect(302, "/v1/elsewhere"))
    result = direct(molv, "--method", "POST", "--path", "/v1/x", url=server.url)
    fails(result)
    assert result.err.endswith(": redirect refused\n"), result
    assert [r.target for r in server.requests] == ["/v1/x"]


@pytest.mark.parametrize("reply", [Reply.drop(), Reply.drop(reset=True),
                                   Reply(200, [], b'{"a": 1}', drop_mid_body=True)],
                         ids=["drop", "reset", "mid-body"])
def test_broken_reply_is_one_line(molv, peer, reply):
    server = peer()
    server.enqueue(reply)
    fails(direct(molv, "--path", "/v1/x", url=server.url))


def test_refused_connection_is_one_line(molv, peer):
    server = peer()
    url = server.url
    server.stop()
    fails(direct(molv, "--path", "/v1/x", url=url))


# Output to a file ---------------------------------------------------------------------------


def test_output_goes_to_a_new_private_file(molv, peer, tmp_path):
    server = peer()
    body = b'{"b": 2,  "a": 1}'
    server.enqueue(Reply(200, [], body))
    target = tmp_path / "reply.json"
    result = direct(molv, "--path", "/v1/x", "--output", str(target), url=server.url)
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    assert target.read_bytes() == body + b"\n"
    if not molv.windows:  # on Windows privacy is an access list, which Wine does not keep
        assert stat.S_IMODE(target.stat().st_mode) == 0o600


def test_output_relative_to_the_working_directory(molv, peer):
    server = peer()
    server.enqueue(Reply.empty(204))
    result = direct(molv, "--path", "/v1/x", "--output", "out.json", url=server.url)
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    assert (molv.cwd / "out.json").read_bytes() == b"\n"


def test_output_never_replaces_a_file(molv, peer, tmp_path):
    server = peer()
    server.enqueue(Reply.json({"new": True}))
    target = tmp_path / "reply.json"
    target.write_bytes(b"old contents")
    os.chmod(target, 0o644)
    fails(direct(molv, "--path", "/v1/x", "--output", str(target), url=server.url))
    assert target.read_bytes() == b"old contents"
    assert stat.S_IMODE(target.stat().st_mode) == 0o644


def test_output_never_follows_a_dangling_link(molv, peer, tmp_path):
    server = peer()
    server.enqueue(Reply.json({}))
    link, aim = tmp_path / "reply.json", tmp_path / "aim.json"
    link.symlink_to(aim)
    fails(direct(molv, "--path", "/v1/x", "--output", str(link), url=server.url))
    assert not aim.exists() and link.is_symlink()


def test_output_in_a_missing_folder(molv, peer, tmp_path):
    server = peer()
    server.enqueue(Reply.json({}))
    target = tmp_path / "no" / "reply.json"
    fails(direct(molv, "--path", "/v1/x", "--output", str(target), url=server.url))
    assert not target.parent.exists()


def test_failed_request_creates_no_output(molv, peer, tmp_path):
    server = peer()
    server.enqueue(Reply.text("nope", 404))
    target = tmp_path / "reply.json"
    result = direct(molv, "--path", "/v1/x", "--output", str(target), url=server.url)
    fails(result, "request failed (404): nope")
    assert not target.exists()


# The command line ---------------------------------------------------------------------------

USAGE_TEXTS = ["JSON request file", "HTTP method", "Save response to a new private file "
               "instead of stdout", "API path beginning /v1/", "Coordinator origin"]


@pytest.mark.parametrize("word", ["-h", "-help", "--help"])
def test_help_is_a_failure_with_usage(molv, peer, word):
    server = peer()
    result = direct(molv, "--path", "/v1/x", word, url=server.url)
    assert (result.status, result.stdout) == (1, b""), result
    for text in USAGE_TEXTS + ["-url", "-method", "-path", "-data", "-output"]:
        assert text in result.err, result
    assert server.connections == 0


@pytest.mark.parametrize("args", [["--bogus"], ["--path"], ["--url"], ["-path=/v1/x", "-x"]])
def test_option_errors(molv, peer, args):
    server = peer()
    result = direct(molv, *args, url=server.url)
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err != "", result
    assert server.connections == 0


def test_words_after_the_options_are_ignored(molv, peer):
    server = peer()
    server.enqueue(Reply.json({}))
    result = direct(molv, "--path", "/v1/x", "extra", "--method", "POST", "--path", "/v2/",
                    url=server.url)
    succeeds(result, b"{}")
    assert_sent(server.requests[0], "GET", "/v1/x")


def test_option_spellings(molv, peer):
    server = peer()
    server.enqueue(Reply.json({}))
    result = direct(molv, f"-url={server.url}", "--method=DELETE", "-path", "/v1/x", url=None)
    succeeds(result, b"{}")
    assert_sent(server.requests[0], "DELETE", "/v1/x")


# Proxies ------------------------------------------------------------------------------------


def test_proxy_from_the_environment_carries_https_elsewhere(molv, ca, peer, proxy):
    server = peer(names=(PROXY_HOST,))
    server.enqueue(Reply.json({"via": "proxy"}))
    relay = proxy(hosts={PROXY_HOST: "127.0.0.1"})
    origin = f"https://{PROXY_HOST}:{server.port}"
    result = direct(molv, "--path", "/v1/x", url=origin, ca=ca,
                    env={"HTTPS_PROXY": relay.url})
    succeeds(result, b'{"via": "proxy"}')
    assert relay.connect_targets == [f"{PROXY_HOST}:{server.port}"]
    [request] = server.requests
    assert request.header("Host") == f"{PROXY_HOST}:{server.port}"
    assert_sent(request, "GET", "/v1/x")


@pytest.mark.parametrize("tls, host", [
    (False, "127.0.0.1"), (False, "localhost"), (False, "::1"),
    (True, "127.0.0.1"), (True, "localhost"),
], ids=["http-127.0.0.1", "http-localhost", "http-::1", "https-127.0.0.1", "https-localhost"])
def test_proxy_is_never_used_on_loopback(molv, ca, peer, proxy, tls, host):
    server = peer(tls=tls, ipv6=True)
    server.enqueue(Reply.json({}))
    relay = proxy(hosts={PROXY_HOST: "127.0.0.1"})
    env = {name: relay.url for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                                        "https_proxy", "ALL_PROXY", "all_proxy")}
    result = direct(molv, "--path", "/v1/x", url=server.url_for(host), ca=ca, env=env)
    succeeds(result, b"{}")
    assert relay.requests == []
    assert len(server.requests) == 1


# The deadline -------------------------------------------------------------------------------


# SLOW: waits out the whole 30-second deadline once; the only test here that takes long.
def test_deadline_against_a_silent_peer(molv, peer):
    server = peer(silent=True)
    result = direct(molv, "--path", "/v1/x", url=server.url, timeout=60)
    fails(result)
    assert result.err.endswith("context deadline exceeded\n"), result
    assert server.connections == 1
