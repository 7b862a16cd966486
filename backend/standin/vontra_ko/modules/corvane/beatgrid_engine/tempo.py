"""Stands in for the backend service layer's tempo curves in
`vontra_ko.modules.corvane.beatgrid_engine.tempo`.

`tempo_curve_acf(env, sr, hop)` is a flat per-frame curve (float64 bpm) at the
autocorrelation tempo of the onset envelope between 70 and 180 bpm, weighted towards
120 bpm (a log-normal prior half an octave wide).
`tempo_curve_from_beats(beats, duration)` lists (time, bpm) at the middle of every beat
interval. Tests that need an exact tempo replace these functions.
"""

from __future__ import annotations

import numpy as np

MIN_BPM = 70.0
MAX_BPM = 180.0


def tempo_curve_acf(env, sr, hop):
    """A per-frame tempo in bpm: the strongest weighted autocorrelation lag in 70-180 bpm."""
    x = np.asarray(env, dtype=np.float64)
    n = len(x)
    fps = sr / hop
    lo = max(int(np.floor(60.0 * fps / MAX_BPM)), 1)
    hi = int(np.ceil(60.0 * fps / MIN_BPM))
    if n <= hi + 1:
        return np.full(n, 120.0)
    x = x - x.mean()
    size = 1 << int(np.ceil(np.log2(2 * n)))
    spectrum = np.fft.rfft(x, size)
    acf = np.fft.irfft(spectrum * np.conj(spectrum), size)[: hi + 1]
    lags = np.arange(lo, hi + 1)
    prior = np.exp(-0.5 * (np.log2(60.0 * fps / lags / 120.0) / 0.5) ** 2)
    lag = lo + int(np.argmax(acf[lo: hi + 1] * prior))
    return np.full(n, 60.0 * fps / lag)


def tempo_curve_from_beats(beats, duration):
    """(time, bpm) at the middle of each interval between consecutive beats."""
    b = np.asarray(beats, dtype=np.float64)
    out = []
    for t0, t1 in zip(b[:-1], b[1:]):
        if t1 > t0:
            out.append((float((t0 + t1) / 2.0), float(60.0 / (t1 - t0))))
    return out
