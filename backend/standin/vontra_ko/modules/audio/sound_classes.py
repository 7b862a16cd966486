"""Stands in for the service layer's sound classifier `vontra_ko.modules.audio.sound_classes`.

`SoundClassSeries(times, duration, scores)` holds the class scores of one recording: the
start of each analysis window (`times`), `duration`, `scores` (class name -> one score per
window), `get(name)` (that class's scores, zeros for a class it never reports) and
`max_of(names)` (the per-window maximum over several classes, float64; a missing class counts
0.0). `ScoreSeries` is the same type.

`classify_file(wav, cancel=None, cache_dir=None)` reads a WAV file and gives such a series:
one analysis window per second, with the file's length as `duration`.

It is crude and deterministic: per window the spectral flatness f of the power spectrum
(geometric over arithmetic mean, 1 for silence); "music" scores 1 - f and the crowd
classes score f, so a tone or a chord reads as music and noise as crowd. A stop event
that is set raises `InterruptedError`. Every call is recorded in `calls` as
(wav, cancel, cache_dir); `fail_with(exc)` makes the next calls raise.
"""

from __future__ import annotations

import os
import threading
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import soundfile

CROWD_CLASSES = ("crowd", "cheering", "screaming", "shout", "yell", "applause", "clapping")

_lock = threading.Lock()
calls: list[tuple[Any, Any, Any]] = []
_failure: list[BaseException] = []


@dataclass(frozen=True)
class SoundClassSeries:
    """Class scores per analysis window of one recording."""

    times: np.ndarray
    duration: float
    scores: dict[str, np.ndarray] = field(default_factory=dict)

    def get(self, name: str) -> np.ndarray:
        found = self.scores.get(name)
        return np.zeros(len(self.times)) if found is None else found

    def max_of(self, names) -> np.ndarray:
        out = np.zeros(len(self.times))
        for name in names:
            out = np.maximum(out, self.get(name))
        return out


ScoreSeries = SoundClassSeries


def fail_with(exc: BaseException | None) -> None:
    """Makes every later call raise `exc` (None: stop failing)."""
    with _lock:
        _failure[:] = [] if exc is None else [exc]


def clear() -> None:
    with _lock:
        calls.clear()
        _failure.clear()


def _flatness(block: np.ndarray) -> float:
    power = np.abs(np.fft.rfft(block * np.hanning(len(block)))) ** 2
    mean = float(np.mean(power))
    if not mean > 1e-20:
        return 1.0
    return float(np.exp(np.mean(np.log(power + 1e-20))) / mean)


def classify_file(wav: str | os.PathLike, cancel: Any = None, cache_dir: Any = None) -> SoundClassSeries:
    with _lock:
        calls.append((wav, cancel, cache_dir))
        failure = _failure[0] if _failure else None
    if cancel is not None and cancel.is_set():
        raise InterruptedError("sound classification cancelled")
    if failure is not None:
        raise failure
    data, rate = soundfile.read(os.fspath(wav), dtype="float64", always_2d=True)
    mono = data.mean(axis=1)
    count = len(mono) // rate
    flat = np.array([_flatness(mono[i * rate:(i + 1) * rate]) for i in range(count)], dtype=np.float64)
    scores = {"music": 1.0 - flat}
    scores.update({name: flat.copy() for name in CROWD_CLASSES})
    return SoundClassSeries(times=np.arange(count, dtype=np.float64), duration=len(mono) / rate, scores=scores)
