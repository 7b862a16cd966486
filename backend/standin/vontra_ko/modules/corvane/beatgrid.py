"""Stands in for the service layer's beat-grid cache `vontra_ko.modules.corvane.beatgrid`.

- `source_key(path)`: the grid cache key of a file: its resolved path, size and
  modification time, hashed.
- `load_cached_beatgrid(project_path, device_id, file_name, *, expected_key=None,
  sources=None)`: the grid registered for (device_id, file_name) with `register`, or None.
  The grid's `bands` map holds "low" (the low-band energy envelope) and "rate_hz".
  `fail_with(exc)` makes loads raise. Every load is recorded in `calls`.
- `decode_to_mono(path, *, target_sr, start_sec=None, duration_sec=None)`: the file (or a
  stretch of it) read with libsndfile, its channels averaged and resampled to `target_sr`
  with a polyphase filter, as (float32 mono samples, target_sr). It reads and resamples
  block by block (each block with enough samples either side for the filter, so the
  result is the one of the whole stretch at once): memory stays near the size of the
  result. Every decode is recorded in `decode_calls` as (path, target_sr).
"""

from __future__ import annotations

import hashlib
import json
import math
import os
from dataclasses import dataclass, field
from typing import Any

calls: list[dict[str, Any]] = []
decode_calls: list[tuple[Any, int]] = []
_grids: dict[tuple[str, str], Any] = {}
_failure: list[BaseException] = []


@dataclass(frozen=True)
class CachedBeatgrid:
    """A cached grid; only its bands matter here."""

    bands: dict[str, Any] = field(default_factory=dict)


def register(device_id: str, file_name: str, grid: Any) -> None:
    """Makes loads for that device and file name give `grid` (a list of numbers: the low band)."""
    if isinstance(grid, list):
        grid = CachedBeatgrid(bands={"low": grid, "rate_hz": 10.0})
    _grids[(device_id, file_name)] = grid


def fail_with(exc: BaseException | None) -> None:
    _failure[:] = [] if exc is None else [exc]


def clear() -> None:
    calls.clear()
    _grids.clear()
    _failure.clear()


def source_key(path: str | os.PathLike) -> str:
    st = os.stat(path)
    text = json.dumps([os.path.realpath(path), st.st_size, st.st_mtime_ns])
    return hashlib.sha256(text.encode()).hexdigest()


def load_cached_beatgrid(project_path: Any, device_id: str, file_name: str, *,
                         expected_key: str | None = None, sources: list[Any] | None = None) -> Any:
    calls.append({"project_path": project_path, "device_id": device_id, "file_name": file_name,
                  "expected_key": expected_key, "sources": sources})
    if _failure:
        raise _failure[0]
    return _grids.get((device_id, file_name))


# Input frames read per block; a multiple of the resampler's decimation is taken.
_BLOCK_FRAMES = 1 << 16


def decode_to_mono(path: str | os.PathLike, *, target_sr: int, start_sec: float | None = None,
                   duration_sec: float | None = None) -> tuple[Any, int]:
    """Mono float32 samples of the file (or of a stretch of it) at `target_sr`, and the rate."""
    import numpy as np
    import soundfile
    from scipy import signal
    decode_calls.append((path, target_sr))
    with soundfile.SoundFile(os.fspath(path)) as f:
        sr = int(f.samplerate)
        start = 0 if start_sec is None else max(int(round(start_sec * sr)), 0)
        start = min(start, f.frames)
        n = f.frames - start
        if duration_sec is not None:
            n = min(n, max(int(round(duration_sec * sr)), 0))

        def mono(a: int, b: int):
            f.seek(start + a)
            return f.read(b - a, dtype="float32", always_2d=True).mean(axis=1, dtype=np.float64)

        g = math.gcd(sr, int(target_sr))
        up, down = int(target_sr) // g, sr // g
        out = np.empty(-(-n * up // down), dtype=np.float32)
        # resample_poly's filter reaches 10 * max(up, down) upsampled samples either side:
        # that many input samples, rounded up to whole decimation steps, are read as context.
        context = down * (-(-(10 * max(up, down) // up + 2) // down))
        block = down * max(1, _BLOCK_FRAMES // down)
        for s in range(0, n, block):
            e = min(s + block, n)
            if up == down:
                out[s:e] = mono(s, e)
                continue
            a, b = max(0, s - context), min(n, e + context)
            y = signal.resample_poly(mono(a, b), up, down)
            lo, hi = s * up // down, (len(out) if e == n else e * up // down)
            first = (s - a) * up // down
            out[lo:hi] = y[first:first + hi - lo]
    return out, int(target_sr)
