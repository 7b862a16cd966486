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


# ---- Light detector services -----------------------------------------------------------
#
# `read_cook_window(path, sr, *, start_sec, duration_sec, cancel)` decodes a stretch of a
# recording to mono float32 at `sr` (clipped to the file), raising `AnalysisCancelled`
# when the token is already set. `band_envelopes(y, *, hop_s)` gives float32 rows of
# per-hop RMS below 150 Hz, from 150 Hz to 2 kHz and above 2 kHz (a signal at 22050 Hz).


class AnalysisCancelled(Exception):
    """A beat-grid analysis was cancelled through its token."""


def read_cook_window(path, sr, *, start_sec, duration_sec, cancel=None):
    """Mono float32 samples of the window [start_sec, start_sec + duration_sec) at `sr`."""
    from vontra_ko.modules.corvane import beatgrid
    if cancel is not None and cancel.is_set():
        raise AnalysisCancelled("Cook cancelled")
    y, _ = beatgrid.decode_to_mono(path, target_sr=sr, start_sec=max(float(start_sec), 0.0),
                                   duration_sec=max(float(duration_sec), 0.0))
    return y


_BAND_EDGES_HZ = (150.0, 2000.0)


def band_envelopes(y, *, hop_s):
    """Per-hop RMS of three bands (low, mid, high) as float32 rows, one per whole hop: each
    hop's spectrum split at the band edges (Parseval)."""
    import numpy as np
    sr = 22050
    hop = max(int(round(hop_s * sr)), 1)
    rows = len(y) // hop
    out = np.zeros((rows, 3), np.float32)
    freqs = np.fft.rfftfreq(hop, 1.0 / sr)
    bands = [freqs < _BAND_EDGES_HZ[0], (freqs >= _BAND_EDGES_HZ[0]) & (freqs < _BAND_EDGES_HZ[1]),
             freqs >= _BAND_EDGES_HZ[1]]
    # Bins other than 0 (and the Nyquist bin of an even hop) stand for two frequencies.
    weight = np.full(len(freqs), 2.0)
    weight[0] = 1.0
    if hop % 2 == 0:
        weight[-1] = 1.0
    step = 1000
    for r in range(0, rows, step):
        block = np.asarray(y[r * hop: min(r + step, rows) * hop], np.float64).reshape(-1, hop)
        power = np.abs(np.fft.rfft(block, axis=1)) ** 2 * weight / (hop * hop)
        for col, mask in enumerate(bands):
            out[r: r + len(block), col] = np.sqrt(power[:, mask].sum(axis=1))
    return out
