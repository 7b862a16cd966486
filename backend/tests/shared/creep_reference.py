"""numpy/scipy statement of the windowed delay measurement and the drift estimate.

The oracle that creeptest is checked against (tests) and timed beside (bench/creeptest).
One deliberate addition to the plain statement: a stretch whose samples are all equal
gives no delay (its centred copy is not exactly zero in binary64, and would otherwise
report a spurious delay of about 1e-18 samples).
"""
import math

import numpy as np
import scipy.fft
import scipy.stats

MIN_PEAK_TO_RMS = 8.0
MIN_PEAK_TO_SIDELOBE = 2.0


def delay(ref, other, max_lag):
    """Lag of `other` behind `ref` in samples (sub-sample corrected), or None."""
    if len(ref) == 0 or len(other) == 0:
        return None
    if np.all(ref == ref[0]) or np.all(other == other[0]):
        return None
    ref = ref - np.mean(ref)
    other = other - np.mean(other)
    if not np.any(ref) or not np.any(other):
        return None
    size = scipy.fft.next_fast_len(len(ref) + len(other) - 1)
    spectrum = scipy.fft.rfft(other, size) * np.conj(scipy.fft.rfft(ref, size))
    magnitude = np.abs(spectrum)
    floor = max(1e-12 * float(np.max(magnitude)), np.finfo(np.float64).tiny)
    spectrum = spectrum / np.maximum(magnitude, floor)
    correlation = scipy.fft.irfft(spectrum, size)
    limit = min(max_lag, len(ref) - 1, len(other) - 1)
    lags = np.arange(-limit, limit + 1)
    samples = correlation[lags % size]
    peaks = np.abs(samples)
    index = int(np.argmax(peaks))
    peak = peaks[index]
    peak_lag = int(lags[index])
    if limit >= 8:
        distance = np.abs(lags - peak_lag)
        background = peaks[distance > 2]
        rms = float(np.sqrt(np.mean(background ** 2))) if background.size else 0.0
        guard = min(max(limit // 4, 2), 32)
        sidelobes = peaks[distance > guard]
        if peak < MIN_PEAK_TO_RMS * rms:
            return None
        if sidelobes.size and peak < MIN_PEAK_TO_SIDELOBE * float(np.max(sidelobes)):
            return None
    else:
        a = ref[max(-peak_lag, 0):min(len(other) - peak_lag, len(ref))]
        b = other[max(peak_lag, 0):min(len(ref) + peak_lag, len(other))]
        normalization = float(np.linalg.norm(a) * np.linalg.norm(b))
        if normalization == 0 or abs(float(np.dot(a, b))) < 0.25 * normalization:
            return None
    lag = float(peak_lag)
    if 0 < index < 2 * limit:
        s = float(np.sign(samples[index]))
        left, center, right = (s * float(samples[index + k]) for k in (-1, 0, 1))
        denominator = left + 2 * center + right
        if denominator != 0:
            lag += float(np.clip((right - left) / denominator, -0.5, 0.5))
    return lag


def local_delays(ref, other, sr, *, window_sec=20.0, hop_sec=60.0, max_lag_sec=2.0,
                 refine_core=True):
    for name, value in (("sr", sr), ("window_sec", window_sec), ("hop_sec", hop_sec),
                        ("max_lag_sec", max_lag_sec)):
        if not math.isfinite(value) or value < 0 or (value == 0 and name != "max_lag_sec"):
            raise ValueError(f"Parametro non valido: {name}")
    ref = np.asarray(ref, dtype=np.float64)
    other = np.asarray(other, dtype=np.float64)
    if ref.ndim != 1 or other.ndim != 1 or not np.all(np.isfinite(ref)) \
            or not np.all(np.isfinite(other)):
        raise ValueError("Servono array mono con campioni finiti")
    window = round(float(window_sec) * float(sr))
    hop = round(float(hop_sec) * float(sr))
    max_lag = round(float(max_lag_sec) * float(sr))
    if window < 32 or hop < 1:
        raise ValueError("Finestra o passo troppo corti")
    n = min(len(ref), len(other))
    starts = range(0, max(n - window + 1, 0), hop)
    times, delays = [], []
    for start in starts:
        coarse = delay(ref[start:start + window], other[start:start + window], max_lag)
        if coarse is None:
            continue
        center = start + window // 2
        if not refine_core:
            times.append(center / sr)
            delays.append(coarse / sr)
            continue
        integer_lag = round(coarse)
        core = min(max(round(sr), 32), window)
        ref_start = center - core // 2
        other_start = ref_start + integer_lag
        if other_start < 0 or other_start + core > len(other):
            continue
        fine = delay(ref[ref_start:ref_start + core], other[other_start:other_start + core],
                     min(max_lag, 32))
        if fine is None or abs(integer_lag + fine) > max_lag:
            continue
        times.append(center / sr)
        delays.append((integer_lag + fine) / sr)
    return times, delays, len(starts)


def fit_drift(times, delays, attempted, n, sr):
    """The drift estimate's fit over a local_delays result: (ppm, start, end, residual_ms,
    n_windows, n_used)."""
    used = len(times)
    if used < 3:
        return (None, None, None, None, attempted, used)
    t = np.asarray(times, dtype=float)
    d = np.asarray(delays, dtype=float)
    slope = float(scipy.stats.theilslopes(d, t).slope)
    intercept = float(np.median(d - slope * t))
    residual = float(np.median(np.abs(d - (intercept + slope * t)))) * 1000
    return (slope * 1000000, intercept, intercept + (slope * n) / sr, residual, attempted, used)


def estimate_drift(ref, other, sr, *, window_sec=20.0, hop_sec=60.0, max_lag_sec=2.0):
    times, delays, attempted = local_delays(ref, other, sr, window_sec=window_sec,
                                            hop_sec=hop_sec, max_lag_sec=max_lag_sec)
    return fit_drift(times, delays, attempted, min(len(ref), len(other)), sr)
