"""Plain-Python statement of the drift diagnostic: exact statistics with `fractions`, and the
block and window loop with `hashlib` around the same estimator (creeptest.local_delays).

The oracle that creepgauge is checked against (tests) and timed beside (bench/creepgauge).
Results are plain tuples and dicts, compared field by field with the module's records.
"""
import hashlib
from fractions import Fraction

import numpy as np


def cancel(cancelled):
    if cancelled is not None and cancelled():
        raise InterruptedError("Drift measurement cancelled")


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    middle = n // 2
    if n % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def slope(points, cancelled=None):
    """points: (sync, delay) pairs."""
    if len(points) < 2:
        return None
    slopes = []
    for i, (si, di) in enumerate(points):
        cancel(cancelled)
        for sj, dj in points[i + 1:]:
            slopes.append((dj - di) / (sj - si))
    return median(slopes)


def diagnostic(points, base, cancelled=None):
    """The fit of (sync, delay) points: a dict of the fields the module's record carries."""
    out = dict(reason="insufficient_centers", fit=None, residuals=(), median_residual=None,
               max_residual=None, first_half=None, second_half=None,
               support=(points[0][0], points[-1][0]) if points else None,
               sources=tuple(s - base + d for s, d in points))
    if len(points) >= 3:
        k = slope(points, cancelled)
        delta_zero = median(d - k * s for s, d in points)
        anchor = median(s for s, _ in points)
        residuals = tuple(d - (delta_zero + k * s) for s, d in points)
        out.update(residuals=residuals, median_residual=median(abs(r) for r in residuals),
                   max_residual=max(abs(r) for r in residuals),
                   first_half=slope([p for p in points if p[0] <= anchor], cancelled),
                   second_half=slope([p for p in points if p[0] >= anchor], cancelled))
        if 1 + k <= 0:
            out["reason"] = "invalid_ratio"
        else:
            out["fit"] = (1 + k, anchor, anchor - base + delta_zero + k * anchor, delta_zero)
            out["reason"] = "offset_only" if k == 0 else "diagnostic_fit"
    cancel(cancelled)
    return out


def measure(blocks, local_delays, *, sample_rate, base_offset_sec, window_sec, hop_sec,
            max_lag_sec):
    """The window loop over (reference_start, source_start, reference, source) blocks with
    Fraction times: {centre: (reference span, source span, digest, delay)} and the number of
    duplicate windows."""
    sr = sample_rate
    base, window, hop, lag = (Fraction(x) for x in (base_offset_sec, window_sec, hop_sec,
                                                     max_lag_sec))
    nwindow, nhop = round(float(window) * sr), round(float(hop) * sr)
    by_center, duplicates = {}, 0
    for reference_start, source_start, reference, source in blocks:
        reference = np.asarray(reference, dtype=np.float64)
        source = np.asarray(source, dtype=np.float64)
        origin_delta = source_start + base - reference_start
        for start in range(0, min(len(reference), len(source)) - nwindow + 1, nhop):
            center = reference_start + Fraction(start + nwindow // 2, sr)
            ref_span = (reference_start + Fraction(start, sr),
                        reference_start + Fraction(start + nwindow, sr))
            src_span = (source_start + Fraction(start, sr), source_start + Fraction(start + nwindow, sr))
            r = reference[start:start + nwindow]
            s = source[start:start + nwindow]
            digest = hashlib.sha256(r.astype("<f8").tobytes() + s.astype("<f8").tobytes()).hexdigest()
            if center in by_center:
                duplicates += 1
                continue
            _, lags, _ = local_delays(r, s, sr, window_sec=float(window), hop_sec=float(hop),
                                      max_lag_sec=float(lag), refine_core=False)
            delay = origin_delta + Fraction(repr(lags[0])) if lags else None
            by_center[center] = (ref_span, src_span, digest, delay)
    return by_center, duplicates
