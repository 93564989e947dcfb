"""Runs `molv ssh` in a pseudo-terminal as an operator would, for the shell tests."""

from __future__ import annotations

import fcntl
import os
import re
import struct
import subprocess
import termios
import tty
import time

DEVICE_ID = "d" * 64

# A Windows console under Wine draws the program's text with sequences of its own between the
# program's writes, and the blanks at the end of a write as a cursor move over an erased line.
_CURSOR_FORWARD = re.compile(rb"\x1b\[([0-9]*)C")
_DRAWING = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\r")


def displayed(output: bytes) -> bytes:
    blanks = _CURSOR_FORWARD.sub(lambda m: b" " * int(m.group(1) or b"1"), output)
    return _DRAWING.sub(b"", blanks)


class PtyShell:
    """molv with a pseudo-terminal as standard input and output (standard error to a pipe)."""

    def __init__(self, command: list[str], env: dict[str, str], cwd, cols: int = 100,
                 rows: int = 30):
        self.controller, self.terminal = os.openpty()
        self.resize(cols, rows)
        if os.environ.get("MOLV_EMULATOR"):
            # Wine's console takes the terminal's keys raw, but may set that mode only once the
            # program reads: raw from the start, no key typed early meets the terminal's own line
            # editing.
            tty.setraw(self.terminal)
        self.before = termios.tcgetattr(self.terminal)
        self.process = subprocess.Popen(command, stdin=self.terminal, stdout=self.terminal,
                                        stderr=subprocess.PIPE, env=env, cwd=cwd,
                                        start_new_session=True)
        self.output = b""

    def resize(self, cols: int, rows: int) -> None:
        fcntl.ioctl(self.terminal, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def type(self, data: bytes) -> None:
        os.write(self.controller, data)

    def read_until(self, wanted: bytes, timeout: float = 30, shown: bool = False) -> bytes:
        """Reads until the output holds wanted; with shown, until the text the terminal shows does:
        the output with cursor moves forward as blanks, without other control sequences and
        carriage returns."""
        os.set_blocking(self.controller, False)
        end = time.monotonic() + timeout
        view = displayed if shown else (lambda output: output)
        while wanted not in view(self.output) and time.monotonic() < end:
            try:
                self.output += os.read(self.controller, 4096)
            except BlockingIOError:
                time.sleep(0.02)
            except OSError:
                break
        assert wanted in view(self.output), self.output
        return self.output

    def wait(self, timeout: float = 60) -> tuple[int, str]:
        status = self.process.wait(timeout)
        err = self.process.stderr.read().decode()
        return status, err

    def mode_restored(self) -> bool:
        return termios.tcgetattr(self.terminal) == self.before

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.controller)
        os.close(self.terminal)


def wait_for(predicate, timeout: float = 30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("condition not met in time")
