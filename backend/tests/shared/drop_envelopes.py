"""Generated 10 Hz low-band envelopes of four-to-the-floor tracks with breakdowns and
drops, and plain beat grids, for the drop detector and the downbeat correction."""

import math

import numpy as np

RATE = 10.0


def grid(n_beats, period=0.5, start=0.0):
    """Beat times `period` apart from `start`."""
    return start + np.arange(n_beats) * period


def house_envelope(seed, bars=96, breakdowns=((32, 48),), rise_beats=0, bpm=128.0, jitter=0.05,
                   offset=0.0):
    """A 10 Hz low-band envelope of a four-to-the-floor track: level 1 with a kick ripple,
    0.05 in breakdown bars, `rise_beats` beats at 0.6 before each drop bar."""
    rng = np.random.default_rng(seed)
    period = 60.0 / bpm
    beats = offset + np.arange(bars * 4) * period
    n = int(math.ceil((beats[-1] + period) * RATE))
    t = np.arange(n) / RATE
    level = np.ones(n)
    for lo, hi in breakdowns:
        a, b = beats[lo * 4], beats[hi * 4] if hi * 4 < len(beats) else t[-1] + 1
        level[(t >= a) & (t < b)] = 0.05
        if rise_beats:
            r0 = b - rise_beats * period
            level[(t >= r0) & (t < b)] = 0.6  # half-way back: neither deep nor full
    phase = (t - offset) / period % 1.0
    low = level * (0.8 + 0.4 * np.exp(-phase * 6)) * (1 + jitter * rng.standard_normal(n))
    return np.abs(low), beats, beats[::4]
