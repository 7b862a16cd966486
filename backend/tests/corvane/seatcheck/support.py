"""Numpy references of the envelope arithmetic for the placement gate tests; the records
and the synthetic event come from the shared fixtures."""

from __future__ import annotations

import math

import numpy as np

from envelope_event import Event, Rec, fresh  # the gate tests import them from here
from fpbound import pearson_bound


# ---- numpy references ----------------------------------------------------------------

def rms_reference(x, sr, env_hz):
    if x is None or len(x) == 0:
        return np.zeros(0)
    hop = max(1, int(round(sr / env_hz)))
    n = (len(x) // hop) * hop
    if n == 0:
        return np.zeros(0)
    return np.sqrt(np.mean(np.asarray(x)[:n].astype(np.float64).reshape(-1, hop) ** 2, axis=1))


def ncc_reference(clip, ref, start, frac=0.5):
    """Correlation at one position from explicit slices and np.corrcoef, or NaN."""
    clip_start, ref_start = max(0, -start), max(0, start)
    length = min(len(clip) - clip_start, len(ref) - ref_start)
    if length < max(2, math.ceil(frac * len(clip))):
        return math.nan
    return float(np.corrcoef(clip[clip_start:clip_start + length], ref[ref_start:ref_start + length])[0, 1])


def window_reference(clip, ref, offset, tol, frac=0.5):
    """Best correlation strictly above -1 over offset +- tol, or NaN."""
    if len(clip) == 0 or len(ref) == 0:
        return math.nan
    values = [ncc_reference(clip, ref, offset + d, frac) for d in range(-tol, tol + 1)]
    values = [v for v in values if not math.isnan(v) and v > -1.0]
    return max(values) if values else math.nan


def window_bound(clip, ref, offset, tol, frac=0.5):
    """pearson_bound of the widest of the windows that ncc_reference correlates over offset ±
    tol: the largest of their bounds."""
    bounds = [0.0]
    for start in range(offset - max(tol, 0), offset + max(tol, 0) + 1):
        clip_start, ref_start = max(0, -start), max(0, start)
        length = min(len(clip) - clip_start, len(ref) - ref_start)
        if length >= max(2, math.ceil(frac * len(clip))):
            bounds.append(pearson_bound(clip[clip_start:clip_start + length], ref[ref_start:ref_start + length]))
    return max(bounds)
