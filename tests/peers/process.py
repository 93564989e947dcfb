"""What the peers share: ending a real program's process and closing its log, and ending a
threaded socket server."""

from __future__ import annotations

import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import IO, Callable, Iterable, Self


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_serving(listener: socket.socket | None, connections: Iterable[socket.socket],
                 threads: Iterable[threading.Thread], seconds: float = 10.0) -> list[str]:
    """Closes a server's listener, shuts its open connections down and waits for its threads;
    returns the names of the threads that had not ended after seconds each."""
    if listener is not None:
        # shutdown wakes the blocked accept; close alone does not on Linux.
        try:
            listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        listener.close()
    for sock in connections:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    left = []
    for thread in threads:
        thread.join(seconds)
        if thread.is_alive():
            left.append(thread.name)
    return left


def _read_from(path: Path, offset: int) -> str:
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


class ProcessPeer:
    """A peer that runs as `self._process`, its output in `self._log`; `start` is the subclass's
    and `stop` asks the program to end (then kills it after 10 seconds)."""

    _process: subprocess.Popen | None = None
    _log: IO[bytes] | None = None

    def start(self) -> Self:
        raise NotImplementedError

    def _start_on_free_port(self, name: str, command: Callable[[int], list[str]],
                            log_path: Path, ready: Callable[[], bool], timeout: float) -> None:
        """Starts the program `command(port)` gives for a port that was free a moment ago, its
        output appended to log_path, and waits until `ready()` (an OSError counts as not yet).
        Another process can take the port before the program binds it; then the program ends at
        once, saying so, and another port is tried."""
        for _ in range(5):
            args = command(free_port())
            start = log_path.stat().st_size if log_path.exists() else 0
            self._log = open(log_path, "ab")
            self._process = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + timeout
            while self._process.poll() is None:
                try:
                    if ready():
                        return
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"{name} did not start: " + _read_from(log_path, start))
                time.sleep(0.05)
            self.stop()
            text = _read_from(log_path, start)
            if "address already in use" not in text.lower():
                raise RuntimeError(f"{name} ended: " + text)
        raise RuntimeError(f"{name} ended: " + text)

    def stop(self) -> None:
        if self._process is not None:
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        if self._log is not None:
            self._log.close()
            self._log = None

    def __enter__(self) -> Self:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
