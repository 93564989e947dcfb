"""What the peers that are real programs share: ending their process and closing its log."""

from __future__ import annotations

import socket
import subprocess
from typing import IO, Self


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProcessPeer:
    """A peer that runs as `self._process`, its output in `self._log`; `start` is the subclass's
    and `stop` asks the program to end (then kills it after 10 seconds)."""

    _process: subprocess.Popen | None = None
    _log: IO[bytes] | None = None

    def start(self) -> Self:
        raise NotImplementedError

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
