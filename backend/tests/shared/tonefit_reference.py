"""The corrective EQ fit written out in plain Python: the oracle of the tonefit tests and the
peer of its benchmark. Band records and the shelf slope come from the mix stand-ins; `shelf_slope`
and `max_bands` can be given to follow a patched module."""

import math
import numbers
import statistics

from vontra_ko.modules.audio.mix.document import HighshelfBand, LowshelfBand, PeakingBand
from vontra_ko.modules.audio.mix.filters import SHELF_SLOPE

DEFAULT_SAMPLE_RATE_HZ = 48000.0
MIN_BLOCKS = 60
RELIABLE_RANGE_HZ = (100.0, 6300.0)
MAX_MISSING_FRACTION = 0.5
SMOOTHING_BANDS = 3
LOW_MID_CENTROID_RANGE_HZ = (100.0, 400.0)
LOW_MID_CENTER_LIMITS_HZ = (140.0, 320.0)
GAIN_STEP_DB = 0.5
CONFIDENCE_SPREAD_DB = 4.0
WEAK_STRENGTH_FACTOR = 0.5
CORRECTION_THRESHOLD_DB = 1.5
LOW_MID_MEAN_RANGE_HZ = (125.0, 315.0)
HIGH_MEAN_RANGE_HZ = (2500.0, 6300.0)
DEEP_MEAN_RANGE_HZ = (63.0, 100.0)
DEEP_CUT_THRESHOLD_DB = 3.0
LOW_MID_Q = 1.0
HIGH_SHELF_FREQ_HZ = 3000.0
LOW_SHELF_FREQ_HZ = 90.0


def finite_number(value):
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise ValueError("La misura deve essere un numero reale")
    x = float(value)
    if not math.isfinite(x):
        raise ValueError("La misura deve essere finita")
    return x


def band_response_db(band, freqs_hz, sr=DEFAULT_SAMPLE_RATE_HZ, shelf_slope=SHELF_SLOPE):
    kind = band.type
    if kind not in ("peaking", "lowshelf", "highshelf"):
        raise ValueError("È richiesta una banda peaking, lowshelf o highshelf")
    sr = finite_number(sr)
    freq = finite_number(band.freq)
    gain = finite_number(band.gain_db)
    freqs = [finite_number(f) for f in freqs_hz]
    nyquist = sr / 2
    if sr <= 0 or not (0 < freq < nyquist) or any(not (0 <= f <= nyquist) for f in freqs):
        raise ValueError("Le frequenze devono essere entro la Nyquist")
    if gain == 0:
        return [0.0 for _ in freqs]
    w0 = ((2 * math.pi) * freq) / sr
    cosine, sine = math.cos(w0), math.sin(w0)
    A = 10 ** (gain / 40)
    if kind == "peaking":
        q = finite_number(band.q)
        if q <= 0:
            raise ValueError("Q deve essere positivo")
        alpha = sine / (2 * q)
        b = (1 + (alpha * A), -2 * cosine, 1 - (alpha * A))
        a = (1 + (alpha / A), -2 * cosine, 1 - (alpha / A))
    else:
        S = shelf_slope
        alpha = (sine / 2) * math.sqrt(((A + (1 / A)) * ((1 / S) - 1)) + 2)
        beta = (2 * math.sqrt(A)) * alpha
        plus, minus = A + 1, A - 1
        if kind == "lowshelf":
            b = (A * ((plus - minus * cosine) + beta), (2 * A) * (minus - plus * cosine),
                 A * ((plus - minus * cosine) - beta))
            a = ((plus + minus * cosine) + beta, -2 * (minus + plus * cosine), (plus + minus * cosine) - beta)
        else:
            b = (A * ((plus + minus * cosine) + beta), (-2 * A) * (minus + plus * cosine),
                 A * ((plus + minus * cosine) - beta))
            a = ((plus - minus * cosine) + beta, 2 * (minus - plus * cosine), (plus - minus * cosine) - beta)
    out = []
    for f in freqs:
        omega = ((2 * math.pi) * f) / sr
        z = complex(math.cos(omega), -math.sin(omega))
        h = ((b[0] + b[1] * z) + (b[2] * z) * z) / ((a[0] + a[1] * z) + (a[2] * z) * z)
        out.append(20 * math.log10(abs(h)))
    return out


def read_signature(signature):
    centers = [finite_number(c) for c in signature.centers_hz]
    curve = [None if v is None else finite_number(v) for v in signature.curve_db]
    if not centers or len(centers) != len(curve):
        return None
    if centers[0] <= 0 or centers[-1] > DEFAULT_SAMPLE_RATE_HZ / 2:
        return None
    if any(r <= l for l, r in zip(centers, centers[1:])):
        return None
    blocks = getattr(signature, "n_blocks", None)
    if blocks is not None:
        if not isinstance(blocks, numbers.Integral) or isinstance(blocks, bool) or blocks < MIN_BLOCKS:
            return None
    lo, hi = RELIABLE_RANGE_HZ
    reliable = [v for f, v in zip(centers, curve) if lo <= f <= hi]
    if not reliable or sum(v is None for v in reliable) > len(reliable) * MAX_MISSING_FRACTION:
        return None
    raw = getattr(signature, "spread_db", None)
    spread = []
    if raw is not None:
        raw = list(raw)
        if len(raw) != len(centers):
            return None
        spread = [finite_number(v) for v in raw if v is not None]
        if any(v < 0 for v in spread):
            return None
    return centers, curve, spread


def mean(values):
    present = [v for v in values if v is not None]
    if not present:
        return None
    return math.fsum(present) / len(present)


def smooth(curve):
    radius = SMOOTHING_BANDS // 2
    n = len(curve)
    return [None if v is None else mean(curve[max(i - radius, 0):min(i + radius, n - 1) + 1])
            for i, v in enumerate(curve)]


def region_mean(centers, curve, limits):
    lo, hi = limits
    return mean(v for f, v in zip(centers, curve) if lo <= f <= hi)


def centroid(centers, curve, excess):
    sign = 1.0 if excess > 0 else -1.0
    lo, hi = LOW_MID_CENTROID_RANGE_HZ
    num, den = [], []
    for f, v in zip(centers, curve):
        if v is None or not (lo <= f <= hi):
            continue
        w = max(sign * v, 0.0)
        num.append(math.log(f) * w)
        den.append(w)
    center = math.exp(math.fsum(num) / math.fsum(den))
    return max(LOW_MID_CENTER_LIMITS_HZ[0], min(LOW_MID_CENTER_LIMITS_HZ[1], center))


def correction_gain(excess, strength, max_cut_db, max_boost_db):
    gain = round(((-strength) * excess) / GAIN_STEP_DB) * GAIN_STEP_DB
    cut = math.floor(max_cut_db / GAIN_STEP_DB) * GAIN_STEP_DB
    boost = math.floor(max_boost_db / GAIN_STEP_DB) * GAIN_STEP_DB
    return max(-cut, min(boost, gain))


def fit_tonefit(signature, *, strength=0.7, max_cut_db=6.0, max_boost_db=4.0, max_bands=3,
                shelf_slope=SHELF_SLOPE):
    """(bands, low_mid_excess_db, high_excess_db, residual_db, confidence), or None."""
    try:
        strength = finite_number(strength)
        max_cut_db = finite_number(max_cut_db)
        max_boost_db = finite_number(max_boost_db)
        if min(strength, max_cut_db, max_boost_db) < 0:
            return None
        parsed = read_signature(signature)
        if parsed is None:
            return None
        centers, curve, spread = parsed
        good = bool(spread) and statistics.median(spread) <= CONFIDENCE_SPREAD_DB
        confidence = "good" if good else "weak"
        if not good:
            strength = strength * WEAK_STRENGTH_FACTOR
        smoothed = smooth(curve)
        low_mid = region_mean(centers, smoothed, LOW_MID_MEAN_RANGE_HZ)
        high = region_mean(centers, smoothed, HIGH_MEAN_RANGE_HZ)
        deep = region_mean(centers, smoothed, DEEP_MEAN_RANGE_HZ)
        bands = []
        if low_mid is not None and abs(low_mid) >= CORRECTION_THRESHOLD_DB:
            gain = correction_gain(low_mid, strength, max_cut_db, max_boost_db)
            if gain != 0:
                bands.append(PeakingBand(freq=centroid(centers, smoothed, low_mid), q=LOW_MID_Q, gain_db=gain))
        if high is not None and abs(high) >= CORRECTION_THRESHOLD_DB:
            gain = correction_gain(high, strength, max_cut_db, max_boost_db)
            if gain != 0:
                bands.append(HighshelfBand(freq=HIGH_SHELF_FREQ_HZ, gain_db=gain))
        if deep is not None and deep >= DEEP_CUT_THRESHOLD_DB:
            gain = correction_gain(deep, strength, max_cut_db, max_boost_db)
            if gain != 0:
                bands.append(LowshelfBand(freq=LOW_SHELF_FREQ_HZ, gain_db=gain))
        fitted = tuple(bands[:max_bands])
        responses = [band_response_db(b, centers, shelf_slope=shelf_slope) for b in fitted]
        residual = tuple(None if s is None else s + math.fsum(r[i] for r in responses)
                         for i, s in enumerate(smoothed))
        return fitted, low_mid, high, residual, confidence
    except (TypeError, ValueError, AttributeError, ArithmeticError):
        return None
