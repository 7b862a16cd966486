"""Stands in for the service layer's beat-grid cache `vontra_ko.modules.corvane.beatgrid`.

- `source_key(path)`: the grid cache key of a file: its resolved path, size and
  modification time, hashed.
- `load_cached_beatgrid(project_path, device_id, file_name, *, expected_key=None,
  sources=None)`: the grid registered for (device_id, file_name) with `register`, or None.
  The grid's `bands` map holds "low" (the low-band energy envelope) and "rate_hz".
  `fail_with(exc)` makes loads raise. Every load is recorded in `calls`.
- `decode_to_mono(path, *, target_sr, start_sec=None, duration_sec=None)`: the file (or a
  stretch of it) read with libsndfile, its channels averaged and resampled to `target_sr`
  with a polyphase filter, as (float32 mono samples, target_sr). Every decode is recorded
  in `decode_calls` as (path, target_sr).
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


def decode_to_mono(path: str | os.PathLike, *, target_sr: int, start_sec: float | None = None,
                   duration_sec: float | None = None) -> tuple[Any, int]:
    """Mono float32 samples of the file (or of a stretch of it) at `target_sr`, and the rate."""
    import numpy as np
    import soundfile
    from scipy import signal
    decode_calls.append((path, target_sr))
    info = soundfile.info(os.fspath(path))
    start = 0 if start_sec is None else max(int(round(start_sec * info.samplerate)), 0)
    frames = -1 if duration_sec is None else max(int(round(duration_sec * info.samplerate)), 0)
    data, sr = soundfile.read(os.fspath(path), start=start, frames=frames, dtype="float32", always_2d=True)
    mono = data.mean(axis=1, dtype=np.float64)
    if sr != target_sr:
        g = math.gcd(int(sr), int(target_sr))
        mono = signal.resample_poly(mono, int(target_sr) // g, int(sr) // g)
    return np.ascontiguousarray(mono, dtype=np.float32), int(target_sr)
