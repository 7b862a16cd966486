"""Stands in for the backend service layer's conform engine `vontra_ko.modules.engine.conform`.

`shared_pcm(path, *, should_stop)` returns the conformed PCM handle registered for the
file (`register`), or None. It consults `should_stop()` once before looking (as the
engine polls it while it prepares or waits) and gives None when it answers true; an
error raised by the predicate passes to the caller. A handle has `path` (the raw PCM
file) and `input_args()`, the decoder arguments that open it as input (the path as
`_probe_input` gives it: a name that reads as an option or a protocol still opens the
file). A registered exception is raised instead of returning a handle.

`BYTES_PER_SAMPLE` gives the bytes of one sample of each raw sample format.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

from vontra_ko.modules.ingest.audio_input import _probe_input

BYTES_PER_SAMPLE = {"s16le": 2, "s24le": 3, "f32le": 4}

_lock = threading.Lock()
_registry: dict[str, Any] = {}
calls: list[Any] = []


class SharedPcm:
    """A conformed PCM file: raw little-endian float32, interleaved channels."""

    def __init__(self, path: str | Path, *, sample_rate: int = 48000, channels: int = 2) -> None:
        self.path = Path(path)
        self.sample_rate = sample_rate
        self.channels = channels

    def input_args(self) -> list[str]:
        return ["-f", "f32le", "-ar", str(self.sample_rate), "-ac", str(self.channels),
                "-i", _probe_input(self.path)]


def _key(path: Any) -> str:
    return os.path.normpath(os.fspath(path))


def register(path: str | Path, handle: Any) -> None:
    """Serve `handle` (a SharedPcm, or an exception to raise) for the file at `path`."""
    with _lock:
        _registry[_key(path)] = handle


def clear() -> None:
    with _lock:
        _registry.clear()
        calls.clear()


def shared_pcm(path: Any, *, should_stop: Callable[[], bool]) -> Any:
    with _lock:
        calls.append(path)
        handle = _registry.get(_key(path))
    if should_stop():
        return None
    if isinstance(handle, BaseException):
        raise handle
    return handle
