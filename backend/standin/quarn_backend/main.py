#!/usr/bin/env python3
"""Stand-in for the analysis backend that quarn-ko starts.

It takes the real service's arguments ("--port" <port>) and is steered by environment
variables, so tests can make it print, fail or linger:

- QUARN_STANDIN_OUT: bytes written to standard output, with Python escapes (e.g. "ok\\n\\xff").
- QUARN_STANDIN_ERR: bytes written to standard error, likewise.
- QUARN_STANDIN_EXIT: exit code once the writes are done (default: wait for SIGTERM, exit 0).
- QUARN_STANDIN_IGNORE_TERM: "1" ignores SIGTERM (the caller must SIGKILL it).
- QUARN_STANDIN_TOOL: a tool of the tools folder ($QUARN_BIN_DIR) to run with "-version"
  (10 s limit); the first line it prints goes to standard output.
"""

import argparse
import codecs
import os
import signal
import subprocess
import sys


def _bytes(name: str) -> bytes:
    text = os.environ.get(name, "")
    return codecs.escape_decode(text.encode())[0]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.parse_args()
    if os.environ.get("QUARN_STANDIN_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.stdout.buffer.write(_bytes("QUARN_STANDIN_OUT"))
    sys.stdout.buffer.flush()
    sys.stderr.buffer.write(_bytes("QUARN_STANDIN_ERR"))
    sys.stderr.buffer.flush()
    tool = os.environ.get("QUARN_STANDIN_TOOL")
    if tool:
        path = os.path.join(os.environ.get("QUARN_BIN_DIR", ""), tool)
        done = subprocess.run([path, "-version"], capture_output=True, timeout=10, check=False)
        first = done.stdout.splitlines()[0] if done.stdout else b"(no output)"
        sys.stdout.buffer.write(first[:200] + b"\n")
        sys.stdout.buffer.flush()
    code = os.environ.get("QUARN_STANDIN_EXIT")
    if code is not None:
        return int(code)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
