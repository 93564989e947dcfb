"""Runs the built molv as a user would: a fresh home, a clean environment, real loopback peers.

MOLV_BIN names the binary (CTest sets it), and MOLV_EMULATOR what runs it when it is not a native
one (Wine for molv.exe). Every run gets its own HOME and configuration folders under the test's
tmp_path, and only the variables listed in `Molv.environment` plus those the test passes, so
nothing from the developer's own sign-ins or proxies leaks in.
"""

from __future__ import annotations

import os
import shlex
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from peers.ca import CertificateAuthority  # noqa: E402
from peers.http import HTTPServer  # noqa: E402
from peers.management import ManagementService  # noqa: E402

# Only guards against a hung run; no test depends on how long a run takes.
DEFAULT_TIMEOUT = 120.0

# Sanitizer settings pass through so that a sanitizer build reports the way CI configured it, and
# Wine's so that every run of molv.exe shares the one prepared Wine prefix and server. WINETMP and
# WINETEMP are what Wine gives a Windows program as TMP and TEMP.
_PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "OPENSSL_ia32cap",
                   "WINEPREFIX", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES", "WINETMP", "WINETEMP")
_EMULATOR = shlex.split(os.environ.get("MOLV_EMULATOR", ""))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "posix_only(reason): needs what only the Linux build has; the reason says what")
    config.addinivalue_line(
        "markers", "windows_only(reason): tests what only the Windows build does; the reason says "
        "what")


def _shard() -> tuple[int, int] | None:
    """MOLV_TEST_SHARD=I/N: this run takes every Nth case of the file, starting with the Ith, so
    that CTest can run a long file as N entries side by side."""
    value = os.environ.get("MOLV_TEST_SHARD")
    if not value:
        return None
    index, _, count = value.partition("/")
    shard = int(index), int(count)
    if not 1 <= shard[0] <= shard[1]:
        raise pytest.UsageError(f"MOLV_TEST_SHARD={value}: want I/N with 1 <= I <= N")
    return shard


def pytest_collection_modifyitems(config, items):
    shard = _shard()
    if shard is not None:
        index, count = shard
        mine = [n % count == index - 1 for n in range(len(items))]
        config.hook.pytest_deselected(items=[i for i, m in zip(items, mine) if not m])
        items[:] = [i for i, m in zip(items, mine) if m]
    windows = os.environ.get("MOLV_BIN", "").lower().endswith(".exe")
    other, build = ("posix_only", "Linux") if windows else ("windows_only", "Windows")
    for item in items:
        marker = item.get_closest_marker(other)
        if marker is not None:
            reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else "")
            item.add_marker(pytest.mark.skip(reason=f"{build} build only: {reason}"))


@dataclass(frozen=True)
class Result:
    args: tuple[str, ...]
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "surrogateescape")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "surrogateescape")

    def __str__(self) -> str:
        return (f"molv {' '.join(self.args)!r} -> status {self.status}\n"
                f"stdout: {self.stdout[:2000]!r}\nstderr: {self.stderr[:2000]!r}")


def _windows_path(path: str) -> str:
    """The name a Windows program under Wine has for an absolute Unix path: Wine's Z: drive is /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def _hand_temp_to_windows(env: dict[str, str]) -> None:
    """A run of molv.exe gets the temporary folder a test gives as TMPDIR the way a Windows program
    reads it, as TMP and TEMP. Wine hands a program no Unix TMP or TEMP, only WINETMP and WINETEMP
    under those names, and only where the prefix's Environment keys do not name one
    (scripts/test-windows clears them). TMPDIR itself stays the harness's own: Wine looks for its
    server's socket under it, and under any other folder it would start a second server for the
    prefix, which writes the prefix's registry files when it stops, racing the shared one."""
    folder = env.pop("TMPDIR", None)
    if "TMPDIR" in os.environ:
        env["TMPDIR"] = os.environ["TMPDIR"]
    if folder is not None:
        env["WINETMP"] = env["WINETEMP"] = _windows_path(folder)


class Molv:
    """Calling it runs the binary once: `molv("projects", "current", env={...}, stdin=b"...")`."""

    def __init__(self, binary: Path, root: Path):
        self.binary = binary
        self.home = root / "home"
        self.config_home = self.home / ".config"
        self.cache_home = self.home / ".cache"
        self.appdata = self.home / "AppData" / "Roaming"
        self.local_appdata = self.home / "AppData" / "Local"
        self.cwd = root / "work"
        self.home.mkdir(mode=0o700)
        self.cwd.mkdir()
        self.windows = binary.suffix.lower() == ".exe"

    @property
    def default_config(self) -> Path:
        """Where molv looks for its profile file when no --config is given."""
        base = self.appdata if self.windows else self.config_home
        return base / "molvex" / "config.json"

    def environment(self, ca: CertificateAuthority | None = None,
                    env: dict[str, str | None] | None = None) -> dict[str, str]:
        result = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "APPDATA": str(self.appdata),
            "LOCALAPPDATA": str(self.local_appdata),
            "LANG": "C.UTF-8",
        }
        for name in _PASSED_THROUGH:
            if name in os.environ:
                result[name] = os.environ[name]
        if ca is not None:
            result["SSL_CERT_FILE"] = str(ca.bundle_path)
        # None removes a variable, for tests of what happens when one is unset.
        for name, value in (env or {}).items():
            if value is None:
                result.pop(name, None)
            else:
                result[name] = value
        if self.windows:
            _hand_temp_to_windows(result)
        return result

    def command(self, *args: str) -> list[str]:
        """The command line that runs molv with args, for tests that start it themselves."""
        return [*_EMULATOR, str(self.binary), *args]

    def __call__(self, *args: str, stdin: bytes | str | None = None,
                 env: dict[str, str | None] | None = None, ca: CertificateAuthority | None = None,
                 cwd: Path | None = None, timeout: float = DEFAULT_TIMEOUT,
                 stdout: int = subprocess.PIPE) -> Result:
        """stdout: where standard output goes instead of the result (a descriptor)."""
        if isinstance(stdin, str):
            stdin = stdin.encode()
        try:
            done = subprocess.run(
                self.command(*args),
                input=stdin if stdin is not None else b"",
                stdout=stdout,
                stderr=subprocess.PIPE,
                env=self.environment(ca, env),
                cwd=cwd or self.cwd,
                timeout=timeout,
            )
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"molv {args!r} still running after {timeout} s; "
                        f"stdout {e.stdout!r}, stderr {e.stderr!r}")
        return Result(tuple(args), done.returncode, done.stdout or b"", done.stderr)


@pytest.fixture(scope="session")
def molv_binary() -> Path:
    value = os.environ.get("MOLV_BIN")
    if not value:
        pytest.fail("MOLV_BIN is not set; it must name the built molv binary", pytrace=False)
    path = Path(value)
    if not path.is_file() or not os.access(path, os.X_OK):
        pytest.fail(f"MOLV_BIN={value} is not an executable file", pytrace=False)
    return path.resolve()


@pytest.fixture
def molv(molv_binary, tmp_path) -> Molv:
    return Molv(molv_binary, tmp_path)


@pytest.fixture
def closed_output():
    """The write end of a pipe whose reader has gone: given as a run's standard output, every
    write to it fails (on POSIX, unless SIGPIPE is ignored, the writer is killed)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    yield write_end
    os.close(write_end)


@pytest.fixture(scope="session")
def ca(tmp_path_factory) -> CertificateAuthority:
    return CertificateAuthority(tmp_path_factory.mktemp("ca"))


def _server_factory(ca: CertificateAuthority | None):
    started: list[HTTPServer] = []

    def make(**options) -> HTTPServer:
        tls = ca.issue() if ca is not None else None
        server = HTTPServer(tls, **options).start()
        started.append(server)
        return server

    return make, started


def _stop_all(started: list[HTTPServer]) -> None:
    errors = []
    for server in started:
        server.stop()
        errors += server.errors
    assert errors == [], "peer errors:\n" + "\n".join(errors)


@pytest.fixture
def https_server(ca):
    """Call it to start an HTTPS peer with a fresh certificate; stopped after the test."""
    make, started = _server_factory(ca)
    yield make
    _stop_all(started)


@pytest.fixture
def http_server():
    """Call it to start a plain HTTP peer (url_host "localhost" by default); stopped after."""
    make, started = _server_factory(None)

    def make_plain(**options) -> HTTPServer:
        options.setdefault("url_host", "localhost")
        return make(**options)

    yield make_plain
    _stop_all(started)


@pytest.fixture
def management(ca):
    """Call it to start a fake management service, HTTPS unless `tls=False` (then plain HTTP on
    "localhost" unless `url_host` says otherwise); stopped after the test."""
    started: list[ManagementService] = []

    def make(tls: bool = True, **options) -> ManagementService:
        if not tls:
            options.setdefault("url_host", "localhost")
        service = ManagementService(ca.issue() if tls else None, **options).start()
        started.append(service)
        return service

    yield make
    _stop_all([service.server for service in started])
