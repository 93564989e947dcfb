"""Checks that the peers behave as the black-box tests rely on, using only the standard library."""

import http.client
import socket
import sys
import time
import ssl
import threading

import pytest

from peers.ca import CertificateAuthority
from peers.http import HTTPServer, Reply
from peers.process import ProcessPeer


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return CertificateAuthority(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def https(ca):
    with HTTPServer(ca.issue(), ipv6=True) as server:
        yield server
    assert server.errors == []


def connect(server, ca, host="127.0.0.1", **ssl_args):
    if server.scheme == "http":
        return http.client.HTTPConnection(host, server.port, timeout=10)
    ctx = ca.client_context()
    for name, value in ssl_args.items():
        setattr(ctx, name, value)
    return http.client.HTTPSConnection(host, server.port, timeout=10, context=ctx)


def send_raw(conn, method, target, headers=(), body=None):
    conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    for name, value in headers:
        conn.putheader(name, value)
    conn.endheaders(body)
    return conn.getresponse()


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1", "::1"])
def test_certificate_is_trusted_for_every_loopback_name(https, ca, host):
    https.route("GET", "/", Reply.text("ok"))
    conn = connect(https, ca, host)
    conn.request("GET", "/")
    assert conn.getresponse().read() == b"ok"
    assert https.url == f"https://127.0.0.1:{https.port}"


def test_tls_12_is_accepted_and_13_is_offered(https, ca):
    for maximum, expected in [(ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (None, "TLSv1.3")]:
        ctx = ca.client_context()
        if maximum:
            ctx.maximum_version = maximum
        with socket.create_connection(("127.0.0.1", https.port)) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                assert tls.version() == expected


def test_refused_handshake_is_logged_as_a_tls_error(ca):
    server = HTTPServer(ca.issue()).start()
    with pytest.raises(ssl.SSLCertVerificationError):
        with socket.create_connection(("127.0.0.1", server.port)) as raw:
            ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")
    # The server notices the refusal on its own thread, a moment after the client does.
    deadline = time.monotonic() + 10
    while not server.tls_errors and time.monotonic() < deadline:
        time.sleep(0.01)
    server.stop()
    assert (server.requests, len(server.tls_errors)) == ([], 1)


def test_request_is_logged_exactly_and_keep_alive_reuses_the_connection(https, ca):
    https.route("POST", "/v1/a/../b", lambda r: Reply.json({"got": r.json()}, 201))
    conn = connect(https, ca)
    headers = [("Host", "x"), ("Z-First", "1"), ("a-second", " two "), ("Expect", "100-continue"),
               ("Content-Length", "9")]
    reply = send_raw(conn, "POST", "/v1/a/../b?q=%2F&r", headers, b'{"k": 1} ')
    assert (reply.status, reply.read()) == (201, b'{"got": {"k": 1}}')
    reply = send_raw(conn, "GET", "//odd%zz/./x?", [("Host", "x")])
    assert (reply.status, reply.read()) == (404, b"no route\n")
    first, second = https.requests
    assert (first.method, first.target, first.path, first.query) == (
        "POST", "/v1/a/../b?q=%2F&r", "/v1/a/../b", "q=%2F&r")
    assert first.headers == [(n, v.strip()) for n, v in headers]
    assert first.body == b'{"k": 1} '
    assert first.raw_head.startswith(b"POST /v1/a/../b?q=%2F&r HTTP/1.1\r\nHost: x\r\n")
    assert (second.target, second.query, second.body) == ("//odd%zz/./x?", "", b"")
    assert first.connection == second.connection and https.connections == 1


def test_queue_answers_before_routes(ca):
    with HTTPServer() as server:
        server.route("*", "/r", Reply.text("route"))
        server.enqueue(Reply.text("once", 503))
        conn = connect(server, ca)
        bodies = []
        for _ in range(2):
            conn.request("PUT", "/r?x")
            reply = conn.getresponse()
            bodies.append((reply.status, reply.read()))
        assert bodies == [(503, b"once"), (200, b"route")]
        assert server.url == f"http://127.0.0.1:{server.port}"


@pytest.mark.parametrize("reply, status, headers, body", [
    (Reply.redirect(307, "https://elsewhere/x"), 307, {"Location": "https://elsewhere/x"}, b""),
    (Reply.empty(), 204, {"Content-Length": None}, b""),
    (Reply.empty(200), 200, {"Content-Length": "0"}, b""),
    (Reply.of_size(262145), 200, {"Content-Length": "262145"}, b"x" * 262145),
    (Reply.html_error(502), 502, {"Content-Type": "text/html"},
     b"<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body>"
     b"</html>\n"),
    (Reply(body=b"abcd", delay_mid_body=0.05, delay_before_headers=0.05), 200, {}, b"abcd"),
    (Reply(body=b"abcd", close_delimited=True), 200, {"Content-Length": None}, b"abcd"),
])
def test_canned_replies(reply, status, headers, body, ca):
    with HTTPServer() as server:
        server.enqueue(reply)
        conn = connect(server, ca)
        conn.request("GET", "/")
        got = conn.getresponse()
        assert got.status == status
        for name, value in headers.items():
            assert got.getheader(name) == value
        assert got.read() == body


@pytest.mark.parametrize("reply, error", [
    (Reply.drop(), http.client.RemoteDisconnected),
    (Reply.drop(reset=True), ConnectionResetError),
    (Reply(body=b"abcdef", drop_mid_body=True), http.client.IncompleteRead),
])
def test_dropped_connections(reply, error, ca):
    with HTTPServer() as server:
        server.enqueue(reply)
        conn = connect(server, ca)
        with pytest.raises(error):
            conn.request("GET", "/")
            conn.getresponse().read()


@pytest.mark.parametrize("options, reply", [({"silent": True}, None), ({}, Reply.silent())])
def test_silent_peer_never_answers_and_stop_leaves_no_thread(ca, options, reply):
    before = set(threading.enumerate())
    server = HTTPServer(ca.issue(), **options).start()
    if reply:
        server.enqueue(reply)
    with socket.create_connection(("127.0.0.1", server.port), timeout=0.2) as raw:
        if reply:
            raw = ca.client_context().wrap_socket(raw, server_hostname="localhost")
            raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            server.wait_for_requests(1)
        with pytest.raises(socket.timeout):
            raw.recv(1)
        server.stop()
    assert set(threading.enumerate()) <= before


# A program that a ProcessPeer starts for a port: "taken" ends as a server that lost its port does
# on its first start and serves on the next, "broken" ends with another complaint, "mute" never
# serves. Every start leaves its port in the folder's "starts".
FAKE_SERVER = """
import pathlib, sys, time
folder, port, mode = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
starts = folder / "starts"
first = not starts.exists()
with open(starts, "a") as f:
    f.write(port + "\\n")
if mode == "taken" and first:
    sys.exit("listen tcp 127.0.0.1:" + port + ": bind: address already in use")
if mode == "broken":
    sys.exit("bad configuration")
if mode == "taken":
    (folder / "ready").touch()
time.sleep(60)
"""


class FakeServer(ProcessPeer):
    def __init__(self, folder, mode: str):
        self.folder, self.mode = folder, mode
        self.log_path = folder / "server.log"

    def start(self, timeout: float = 20.0):
        self._start_on_free_port(
            "fake", lambda port: [sys.executable, "-c", FAKE_SERVER, str(self.folder), str(port),
                                  self.mode],
            self.log_path, (self.folder / "ready").exists, timeout)
        return self

    def starts(self) -> int:
        return len((self.folder / "starts").read_text().split())


@pytest.mark.parametrize("mode, timeout, error, starts", [
    ("taken", 20.0, None, 2),
    ("broken", 20.0, "fake ended: bad configuration\n", 1),
    ("mute", 0.5, "fake did not start: ", 1),
])
def test_a_program_that_lost_its_port_is_started_again_on_another(tmp_path, mode, timeout, error,
                                                                 starts):
    server = FakeServer(tmp_path, mode)
    if error is None:
        with server.start():
            assert server._process.poll() is None
        # Both starts' output is kept.
        assert "address already in use" in server.log_path.read_text()
    else:
        with pytest.raises(RuntimeError) as failed:
            server.start(timeout)
        assert str(failed.value) == error
        assert server._process is None
    assert server.starts() == starts
