#!/usr/bin/python3
"""A fake device host agent in development mode, run by sshd as the forced command.

It reads one request line from standard input (and whatever payload follows, to its end), logs
it, then answers as its script file says. The script, a JSON object written by the test before
each run, holds "reply" (base64 of the exact bytes to write on standard output; absent: write
nothing) and "exit" (the exit status, 0 by default). The log gets one JSON object per run:
"request" (the line, without its line feed), "payload" (its length) and "command" (what the
client asked to run, as sshd passes it on). With "store" (a folder) the agent answers as the
device of that `peers.dev_store.DevStore` instead, in one reply envelope.
"""

import base64
import json
import os
import sys


def main() -> int:
    script_path, log_path = sys.argv[1], sys.argv[2]
    with open(script_path, "rb") as f:
        script = json.load(f)
    line = sys.stdin.buffer.readline()
    payload = sys.stdin.buffer.read()
    entry = {"request": line.rstrip(b"\n").decode("utf-8", "surrogateescape"),
             "payload": len(payload), "command": os.environ.get("SSH_ORIGINAL_COMMAND")}
    with open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")
    if "store" in script:
        from dev_store import DevStore, Refused  # beside this file
        try:
            value = DevStore(script["store"]).handle(json.loads(line), payload)
            envelope = {"ok": True, "value": value}
        except Refused as e:
            envelope = {"ok": False, "error": str(e)}
        sys.stdout.buffer.write(json.dumps(envelope, separators=(",", ":")).encode())
        sys.stdout.buffer.flush()
    elif "reply" in script:
        sys.stdout.buffer.write(base64.b64decode(script["reply"]))
        sys.stdout.buffer.flush()
    return script.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
