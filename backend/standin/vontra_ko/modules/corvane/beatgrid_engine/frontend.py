"""Stands in for the backend service layer's chunked pipe reader in
`vontra_ko.modules.corvane.beatgrid_engine.frontend`.

`_pipe_chunks(argv, chunk_size, timeout_s, scope)` runs the argument list (never a
shell, standard input the null device) and yields its standard output in order, in
chunks of at most `chunk_size` bytes. A non-zero exit raises `CalledProcessError`
(with the captured error output), running past `timeout_s` seconds kills the child
and raises `TimeoutExpired`, and a cancelled scope (`io_priority.is_cancelled`) kills
it and raises `SyncCancelled`. Tests can force the chunk boundaries with
`split_chunks(sizes)`: the output is then re-cut into chunks of those sizes, cycling.
Every call is recorded in `calls` as (argv, chunk_size, timeout_s, scope).
"""

from __future__ import annotations

import contextlib
import os
import selectors
import subprocess
import tempfile
import threading
import time
from collections.abc import Iterator, Sequence
from typing import Any

from vontra_ko.modules.corvane.run_control import SyncCancelled
from vontra_ko.modules.jobs import io_priority

_lock = threading.Lock()
_split: list[int] | None = None
calls: list[tuple[Any, Any, Any, Any]] = []

_POLL_S = 0.05


@contextlib.contextmanager
def split_chunks(sizes: Sequence[int]) -> Iterator[None]:
    """Re-cut the output into chunks of these sizes (cycling) while the block runs."""
    global _split
    with _lock:
        _split = list(sizes)
    try:
        yield
    finally:
        with _lock:
            _split = None


def _raw_chunks(argv: Sequence[str], chunk_size: int, timeout_s: float, scope: Any) -> Iterator[bytes]:
    deadline = time.monotonic() + timeout_s
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=errors)
        try:
            fd = proc.stdout.fileno()
            with selectors.DefaultSelector() as sel:
                sel.register(fd, selectors.EVENT_READ)
                while True:
                    if io_priority.is_cancelled(scope):
                        raise SyncCancelled("lettura annullata")
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise subprocess.TimeoutExpired(list(argv), timeout_s)
                    if not sel.select(min(left, _POLL_S)):
                        continue
                    data = os.read(fd, chunk_size)
                    if not data:
                        break
                    yield data
            left = max(deadline - time.monotonic(), 0.0)
            try:
                code = proc.wait(timeout=left)
            except subprocess.TimeoutExpired:
                raise subprocess.TimeoutExpired(list(argv), timeout_s) from None
            if code != 0:
                errors.seek(0)
                raise subprocess.CalledProcessError(code, list(argv), stderr=errors.read())
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()


def _pipe_chunks(argv: Sequence[str], chunk_size: int, timeout_s: float, scope: Any) -> Iterator[bytes]:
    with _lock:
        calls.append((argv, chunk_size, timeout_s, scope))
        sizes = list(_split) if _split else None
    if sizes is None:
        yield from _raw_chunks(argv, chunk_size, timeout_s, scope)
        return
    pending = b""
    turn = 0
    for data in _raw_chunks(argv, chunk_size, timeout_s, scope):
        pending += data
        while len(pending) >= sizes[turn % len(sizes)]:
            size = sizes[turn % len(sizes)]
            yield pending[:size]
            pending = pending[size:]
            turn += 1
    if pending:
        yield pending
