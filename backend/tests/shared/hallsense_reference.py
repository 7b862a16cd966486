"""The room probe written plainly with numpy and scipy: the oracle of the hallsense tests and
the peer of its benchmark.

It follows the module's contract step by step (scipy's welch/csd/coherence for the transfer,
numpy for everything else). The decay estimate also reports which gate refused it, so the
tests can confirm that a fixture trips the gate it was made for.
"""
import math
from types import SimpleNamespace

import numpy as np
from scipy import fft as sfft
from scipy import signal

from fpbound import U, db_of_relative, fft_error, smooth_fft_error

CENTERS = (63.0, 80.0, 100.0, 125.0, 160.0, 200.0, 250.0, 315.0, 400.0, 500.0, 630.0,
           800.0, 1000.0, 1250.0, 1600.0, 2000.0, 2500.0, 3150.0, 4000.0, 5000.0, 6300.0)
FACTOR = 1.122462048309373
MID = np.array([500.0 <= c <= 2000.0 for c in CENTERS])


def noise(n, seed):
    """n samples of seeded white noise, the fixtures' raw material."""
    return np.random.default_rng(seed).standard_normal(n)


def audio_pair(ref, mic, sr, min_samples=32):
    if not np.isfinite(sr) or sr <= 0:
        raise ValueError("La frequenza di campionamento deve essere positiva")
    ref = np.asarray(ref, dtype=np.float64)
    mic = np.asarray(mic, dtype=np.float64)
    if ref.ndim != 1 or mic.ndim != 1:
        raise ValueError("Sono richiesti due array mono")
    if not np.all(np.isfinite(ref)) or not np.all(np.isfinite(mic)):
        raise ValueError("Gli array devono contenere solo campioni finiti")
    n = min(len(ref), len(mic))
    if n < min_samples:
        raise ValueError("Servono almeno " + str(min_samples) + " campioni comuni")
    return ref[:n], mic[:n]


def band_masks(block_size, sr):
    freqs = np.arange(block_size // 2 + 1) * sr / block_size
    return [(freqs >= c / FACTOR) & (freqs <= c * FACTOR) & (c <= sr / 2) for c in CENTERS]


def block_band_energies(audio, block_size, sr):
    n_total = len(audio) // block_size
    energies = np.zeros((n_total, 21))
    totals = np.zeros(n_total)
    if n_total == 0:
        return energies, totals
    bands = band_masks(block_size, sr)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(block_size) / block_size)
    for b in range(n_total):
        x = np.fft.rfft(audio[b * block_size:(b + 1) * block_size] * w)
        power = x.real ** 2 + x.imag ** 2
        totals[b] = power.sum()
        for j, mask in enumerate(bands):
            energies[b, j] = power[mask].sum()
    return energies, totals


def signature_curve(ref_energy, mic_energy):
    ref_sum = ref_energy.sum(axis=0)
    mic_sum = mic_energy.sum(axis=0)
    curve = np.full(21, np.nan)
    valid = (ref_sum > 0) & (mic_sum > 0)
    curve[valid] = 10 * np.log10(mic_sum[valid] / ref_sum[valid])
    mid = MID & np.isfinite(curve)
    if not mid.any():
        return np.full(21, np.nan)
    return curve - curve[mid].mean()


def _entries(values):
    return tuple(float(v) if np.isfinite(v) else None for v in values)


def spectral_signature(ref, mic, sr, block_sec=1.0, loud_percentile=50.0):
    """(curve_db, spread_db, n_blocks, n_total) as the module's record holds them."""
    ref, mic = audio_pair(ref, mic, sr, min_samples=0)
    if not np.isfinite(block_sec) or block_sec <= 0:
        raise ValueError("La durata del blocco deve essere positiva")
    if not np.isfinite(loud_percentile) or loud_percentile < 0 or loud_percentile > 100:
        raise ValueError("Il percentile deve essere fra 0 e 100")
    block_size = round(block_sec * sr)
    if block_size < 2:
        raise ValueError("Servono almeno due campioni per blocco")
    n_total = len(ref) // block_size
    missing = (None,) * 21
    empty = (missing, missing, 0, n_total)
    if n_total == 0:
        return empty
    ref_energy, ref_total = block_band_energies(ref, block_size, sr)
    mic_energy, mic_total = block_band_energies(mic, block_size, sr)
    peak = ref_total.max()
    if peak == 0:
        return empty
    threshold = np.percentile(ref_total, loud_percentile)
    keep = (ref_total >= threshold) & (ref_total > 0) & (ref_total >= peak * 1e-6)
    indices = np.flatnonzero(keep)
    if len(indices) == 0 or mic_total[keep].sum() == 0:
        return empty
    curve = signature_curve(ref_energy[keep], mic_energy[keep])
    spread = np.full(21, np.nan)
    if len(indices) >= 9:
        parts = np.vstack([signature_curve(ref_energy[p], mic_energy[p])
                           for p in np.array_split(indices, 3)])
        valid = np.all(np.isfinite(parts), axis=0)
        spread[valid] = np.ptp(parts[:, valid], axis=0)
    return _entries(curve), _entries(spread), int(len(indices)), n_total


def default_nperseg(sr, n):
    return max(8, min(round(sr / 2), n // 4))


def estimate_transfer(ref, mic, sr, nperseg=None):
    """(freqs_hz, mag_db, coherence) through scipy's Welch estimates."""
    ref, mic = audio_pair(ref, mic, sr)
    if nperseg is None:
        nperseg = default_nperseg(sr, len(ref))
    if not isinstance(nperseg, (int, np.integer)) or nperseg < 8:
        raise ValueError("nperseg deve essere un intero di almeno 8 campioni")
    L = min(int(nperseg), len(ref))
    kw = dict(fs=sr, nperseg=L, noverlap=L // 2, window="hann", detrend="constant")
    freqs, sxx = signal.welch(ref, **kw)
    _, syy = signal.welch(mic, **kw)
    _, sxy = signal.csd(ref, mic, **kw)
    h = np.full(sxy.shape, np.nan + 0j)
    np.divide(sxy, sxx, out=h, where=sxx > 0)
    coh = np.zeros(sxx.shape)
    np.divide(np.abs(sxy) ** 2, sxx * syy, out=coh, where=sxx * syy > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        mag_db = 20 * np.log10(np.abs(h))
    return freqs, mag_db, np.clip(coh, 0.0, 1.0)


def smooth_fractional_octave(freqs_hz, values, fraction=3):
    freqs = np.asarray(freqs_hz, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64)
    if (freqs.ndim != 1 or values.shape != freqs.shape or not np.all(np.isfinite(freqs))
            or np.any(freqs < 0) or np.any(np.diff(freqs) <= 0)):
        raise ValueError("Frequenze ordinate e valori devono avere la stessa forma mono")
    if not np.isfinite(fraction) or fraction <= 0:
        raise ValueError("La frazione d'ottava deve essere positiva")
    factor = 2 ** (1 / (2 * fraction))
    valid = ~np.isnan(values) & (values != np.inf)
    power = np.where(valid, 10 ** (np.where(valid, values, 0) / 10), 0.0)
    sums = np.concatenate(([0.0], np.cumsum(power)))
    counts = np.concatenate(([0], np.cumsum(valid)))
    left = np.searchsorted(freqs, freqs / factor, side="left")
    right = np.searchsorted(freqs, freqs * factor, side="right")
    n = counts[right] - counts[left]
    mean = np.full(len(freqs), np.nan)
    np.divide(sums[right] - sums[left], n, out=mean, where=n > 0)
    with np.errstate(divide="ignore"):
        return 10 * np.log10(mean)


def smooth_exact(freqs, values, fraction=3):
    """The same bands with each total summed exactly (math.fsum)."""
    factor = 2 ** (1 / (2 * fraction))
    out = []
    for f in freqs:
        members = [v for g, v in zip(freqs, values)
                   if f / factor <= g <= f * factor and not math.isnan(v) and v != math.inf]
        out.append(10 * math.log10(math.fsum(10 ** (v / 10) for v in members) / len(members))
                   if members and math.fsum(10 ** (v / 10) for v in members) > 0
                   else (-math.inf if members else math.nan))
    return np.array(out)


def block_band_bounds(audio, block_size, sr):
    """block_band_energies with, per block and band, a bound on how far another FFT's energy
    may lie from it: each bin within e = (2·fft_error(n) + 4u)·√n·‖windowed block‖ of the
    other's (both transforms and the two windows' roundings), so a band's power within
    Σ(2|X_k|e + e²), and its sum of m squares within (m + 4)·u of itself."""
    energies, _ = block_band_energies(audio, block_size, sr)
    bounds = np.zeros_like(energies)
    masks = band_masks(block_size, sr)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(block_size) / block_size)
    for b in range(len(energies)):
        xw = audio[b * block_size:(b + 1) * block_size] * w
        size = np.abs(np.fft.rfft(xw))
        e = (2 * fft_error(block_size) + 4 * U) * math.sqrt(block_size) * np.linalg.norm(xw)
        for j, mask in enumerate(masks):
            m = int(mask.sum())
            bounds[b, j] = (2 * size[mask] * e + e * e).sum() + (m + 4) * U * energies[b, j]
    return energies, bounds


def signature_bounds(ref, mic, sr, block_sec=1.0, loud_percentile=50.0):
    """Per band, bounds in dB on the signature's curve and spread of another FFT's module: the
    kept blocks' energies' bounds, relative to their sums, move each level by 10/ln 10 of it;
    the mean of the middle bands subtracted moves it by their mean bound more, and a spread
    (the largest part's curve less the smallest) by twice the parts' largest."""
    block_size = round(block_sec * sr)
    ref_e, ref_b = block_band_bounds(np.asarray(ref, dtype=np.float64), block_size, sr)
    mic_e, mic_b = block_band_bounds(np.asarray(mic, dtype=np.float64), block_size, sr)
    n = min(len(ref_e), len(mic_e))
    totals = np.array([np.sum(np.abs(np.fft.rfft(np.asarray(ref[b * block_size:(b + 1) * block_size])
                                               * (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(block_size)
                                                                     / block_size)))) ** 2)
                       for b in range(n)])
    keep = (totals >= np.percentile(totals, loud_percentile)) & (totals > 0) & (totals >= totals.max() * 1e-6)
    indices = np.flatnonzero(keep)

    def curve_bound(rows):
        with np.errstate(divide="ignore", invalid="ignore"):
            level = 10 / math.log(10) * (ref_b[rows].sum(axis=0) / ref_e[rows].sum(axis=0)
                                         + mic_b[rows].sum(axis=0) / mic_e[rows].sum(axis=0)) + 8 * U * 100
        mid = MID & np.isfinite(level)
        return level + (level[mid].mean() if mid.any() else 0)

    curve = curve_bound(indices)
    spread = np.zeros(21)
    if len(indices) >= 9:
        spread = 2 * np.max([curve_bound(p) for p in np.array_split(indices, 3)], axis=0)
    return curve, spread


def smoothing_bounds(freqs, values, fraction=3):
    """Per bin, how far in dB the module's and the transcription's smoothed values may lie
    from the exact band means (smooth_exact): (module's bound, transcription's bound).

    Each bin's band [l, r) has the exact total B = S_r - S_l of the running totals S_k of its
    powers p_k, all positive. np.cumsum adds in order, so each S_k it gives is off by at most
    k·u·S_k and the transcription's B by (r·S_r + l·S_l)·u: relative to B, that is
    cancellation's error. The module keeps its totals as double-double pairs (each off by at
    most 4k·u²·S_k) and rounds their difference twice. numpy's vector power is within 4 ulps
    of the libm pow that the module and smooth_exact share. A relative error e of a band's mean
    moves its level by 10/ln 10·e dB; log10 and the scaling by 10 add 4u of the level itself.
    """
    freqs = np.asarray(freqs, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64)
    factor = 2 ** (1 / (2 * fraction))
    valid = ~np.isnan(values) & (values != np.inf)
    power = [10 ** (v / 10) if ok else 0.0 for v, ok in zip(values.tolist(), valid.tolist())]
    totals = [0.0]
    for p in power:
        totals.append(totals[-1] + p)  # a bound's factor needs no exact total
    left = np.searchsorted(freqs, freqs / factor, side="left")
    right = np.searchsorted(freqs, freqs * factor, side="right")
    module, plain = np.zeros(len(freqs)), np.zeros(len(freqs))
    for i, (lo, hi) in enumerate(zip(left.tolist(), right.tolist())):
        band = math.fsum(power[lo:hi])
        if band == 0:
            continue  # no value (nan) or no power (-inf): both must give it exactly
        spread = (hi * totals[hi] + lo * totals[lo]) / band
        level = abs(10 * math.log10(band / max(1, int(valid[lo:hi].sum()))))
        module[i] = 10 / math.log(10) * (4 * U + 4 * U * U * spread) + 4 * U * level
        plain[i] = 10 / math.log(10) * (8 * U + U * spread) + 4 * U * level
    return module, plain


def welch_bounds(x, y, nperseg):
    """Per bin, how far the module's Welch estimate may lie from scipy's: (mag_db, coherence).

    Each segment's bins are off by at most fft_error(L) of the segment's norm on either side;
    the inputs to the transforms differ by the segment means' sums (L terms) and the window's
    and the detrending's roundings (6u). The segments' sums add (segments + 4)·u of the sizes
    summed, and the scalings and divisions that cancel in the record 8u more.
    """
    L, step = nperseg, nperseg - nperseg // 2
    segments = (len(x) - L // 2) // step
    w = signal.get_window("hann", L)
    at = np.arange(segments)[:, None] * step + np.arange(L)
    xs, ys = x[at], y[at]
    xw, yw = (xs - xs.mean(axis=1, keepdims=True)) * w, (ys - ys.mean(axis=1, keepdims=True)) * w
    X, Y = np.fft.rfft(xw, axis=1), np.fft.rfft(yw, axis=1)
    root = math.sqrt(L)
    ex = root * ((2 * fft_error(L) + 6 * U) * np.linalg.norm(xw, axis=1)
                 + L * U * np.abs(xs).mean(axis=1) * np.linalg.norm(w))[:, None]
    ey = root * ((2 * fft_error(L) + 6 * U) * np.linalg.norm(yw, axis=1)
                 + L * U * np.abs(ys).mean(axis=1) * np.linalg.norm(w))[:, None]
    ax, ay = np.abs(X), np.abs(Y)
    sums = (segments + 4) * U
    sxx, syy = (ax ** 2).sum(axis=0), (ay ** 2).sum(axis=0)
    sxy = np.abs((np.conj(X) * Y).sum(axis=0))
    dxx = (2 * ax * ex + ex ** 2).sum(axis=0) + sums * sxx
    dyy = (2 * ay * ey + ey ** 2).sum(axis=0) + sums * syy
    dxy = (ax * ey + ay * ex + ex * ey).sum(axis=0) + sums * (ax * ay).sum(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        rxx, ryy, rxy = dxx / sxx, dyy / syy, dxy / sxy
        mag_db = 20 * np.log10(sxy / sxx)
        coherence = sxy ** 2 / sxx / syy
    return (db_of_relative(rxy + rxx + 8 * U) + 4 * U * np.abs(mag_db),
            np.minimum(1.0, coherence * (2 * rxy + rxx + ryy + 8 * U)))


def _decay_steps(ref, mic, sr):
    """The decay estimate's steps: a namespace of what each made, or the name of the step that
    refused (a text)."""
    ref, mic = audio_pair(ref, mic, sr)
    freqs, _, coh = estimate_transfer(ref, mic, sr)
    band = (freqs >= 500) & (freqs <= 2000)
    if not band.any() or coh[band].mean() <= 0.5:
        return "coherence"
    n = min(round(60 * sr), len(ref))
    ref = ref[:n] - ref[:n].mean()
    mic = mic[:n] - mic[:n].mean()
    size = sfft.next_fast_len(2 * n)
    x = sfft.rfft(ref, size)
    y = sfft.rfft(mic, size)
    power = np.abs(x) ** 2
    regularization = 1e-6 * power.mean()
    if regularization == 0:
        return "regularization"
    impulse = sfft.irfft(y * np.conj(x) / (power + regularization), size)
    horizon = min(round(10 * sr), n // 4)
    energy = impulse[:horizon] ** 2
    noise = float(np.median(impulse[-horizon:] ** 2) / 0.4549364231) if horizon else math.nan
    block = max(1, round(0.01 * sr))
    n_blocks = horizon // block
    if n_blocks == 0:
        return "block"
    block_energy = energy[:n_blocks * block].reshape(n_blocks, block).mean(axis=1)
    if block_energy.max() == 0:
        return "block"
    peak = int(np.argmax(block_energy))
    if noise > block_energy[peak] * 10 ** -3.5:
        return "snr"
    floor = max(block_energy[peak] * 1e-8, 4 * noise)
    significant = np.flatnonzero(block_energy > floor)
    end = min((significant[-1] + 1) * block, horizon)
    if end >= horizon - block and block_energy[-1] > block_energy[peak] * 0.001:
        return "truncation"
    kept = energy[peak * block:end] - noise
    decay = np.maximum(np.cumsum(kept[::-1])[::-1], 0)
    if len(decay) == 0 or decay[0] <= 0:
        return "empty"
    with np.errstate(divide="ignore"):
        decay_db = 10 * np.log10(decay / decay[0])
    fit = (decay_db >= -25) & (decay_db <= -5)
    t = np.arange(len(decay)) / sr
    if fit.sum() < 32 or np.ptp(t[fit]) < 0.02:
        return "fit_range"
    slope, intercept = np.polyfit(t[fit], decay_db[fit], 1)
    residual = decay_db[fit] - (slope * t[fit] + intercept)
    r_squared = 1 - np.sum(residual ** 2) / np.sum((decay_db[fit] - decay_db[fit].mean()) ** 2)
    if slope >= 0 or r_squared < 0.9:
        return "fit"
    return SimpleNamespace(ref=ref, mic=mic, size=size, x=x, y=y, power=power, regularization=regularization,
                           impulse=impulse, horizon=horizon, noise=noise, block=block, block_energy=block_energy,
                           peak=peak, floor=floor, end=end, kept=kept, decay=decay, decay_db=decay_db, fit=fit, t=t,
                           slope=slope, r_squared=r_squared, seconds=float(-60 / slope))


def decay_gate(ref, mic, sr):
    """(decay seconds or None, the name of the step that decided)."""
    steps = _decay_steps(ref, mic, sr)
    return (None, steps) if isinstance(steps, str) else (steps.seconds, "measured")


def decay_bound(ref, mic, sr):
    """(the transcription's decay, how far the module's may lie from it), where every decision
    of the two is the same; an AssertionError names a decision whose margin the two
    computations' errors could cross (the fixture then proves nothing to that precision).

    Both sides take the same means (numpy's pairwise sums, bit for bit), so the same centred
    inputs. Each side's spectra are within e = smooth_fft_error(size)·√size·‖input‖ per bin; the
    regularization r within 1e-6 of the powers' mean error and (bins + 2)·u of itself; the
    deconvolution H = Y·X̄/(|X|² + r) within (|X|·e_y + |Y|·e_x + e_x·e_y + 2|H|·|X|·e_x + e_x²·|H|)
    over (|X|² + r) less its own error, and 8u of |H|; the inverse transform carries the sum of
    the bins' errors over size, and adds smooth_fft_error of its output's norm. Each energy
    (a square) moves by 2|h|·e_h + e_h², the noise (a median over 0.455) by the tail's largest,
    a block's mean by its largest; the Schroeder sums by the sums of those and their own
    roundings (n·u of the sizes summed); a level in dB by 10/ln 10 of the two sums' relative
    errors and 4u of itself. The fit takes the same points when every level lies farther from
    -5 and -25 than twice its bound; its slope then moves by Σ|t - t̄|·(the levels' bound)
    over Σ(t - t̄)², and by its own roundings (8n·u of the slope's and the intercept's sizes),
    and the decay -60/slope by that relative to the slope, and u; twice that for the two sides.
    The fit's r² gate: the residual's and the centred levels' norms are projections of the
    levels, which move each by at most √n times the levels' bound (and the line's and the
    mean's roundings), so r² stays on its side of 0.9 when the worst of those, twice over,
    keeps it there.
    """
    s = _decay_steps(ref, mic, sr)
    assert not isinstance(s, str), f"the fixture's decay is refused ({s})"
    size, e_fft = s.size, smooth_fft_error(s.size)
    e_x = e_fft * math.sqrt(size) * float(np.linalg.norm(s.ref))
    e_y = e_fft * math.sqrt(size) * float(np.linalg.norm(s.mic))
    ax, ay, p = np.abs(s.x), np.abs(s.y), s.power + s.regularization
    h = ay * ax / p
    d_reg = 1e-6 * float((2 * ax * e_x + e_x * e_x + 2 * U * ax * ax).mean()) + (len(ax) + 2) * U * s.regularization
    dp = 2 * ax * e_x + e_x * e_x + d_reg + 4 * U * p
    dh = (ax * e_y + ay * e_x + e_x * e_y + h * dp) / (p - dp) + 8 * U * h
    full = 2 * dh.sum() - dh[0] - (dh[-1] if size % 2 == 0 else 0)  # the bins of both halves
    d_imp = full / size + e_fft * math.sqrt(2 * float((h * h).sum()) / size) + U * np.abs(s.impulse)
    d_energy = 2 * np.abs(s.impulse) * d_imp + d_imp * d_imp + U * s.impulse ** 2
    block, horizon = s.block, s.horizon
    d_noise = float(d_energy[-horizon:].max()) / 0.4549364231 + 2 * U * s.noise
    n_blocks = len(s.block_energy)
    d_block = d_energy[:n_blocks * block].reshape(n_blocks, block).max(axis=1) + block * U * s.block_energy
    # the decisions before the fit: the peak block, the noise gate, the last significant block
    order = np.sort(s.block_energy)
    assert order[-1] - order[-2] > 4 * d_block.max(), "the peak block"
    peak_e = s.block_energy[s.peak]
    assert abs(s.noise - peak_e * 10 ** -3.5) > 2 * (d_noise + d_block[s.peak]), "the noise gate"
    d_floor = max(d_block[s.peak] * 1e-8, 4 * d_noise)
    assert np.all(np.abs(s.block_energy - s.floor) > 2 * (d_block + d_floor)), "a significant block"
    # the Schroeder sums and their levels
    start = s.peak * block
    d_kept = d_energy[start:s.end] + d_noise
    sizes = np.cumsum(np.abs(s.kept)[::-1])[::-1]
    d_decay = np.cumsum(d_kept[::-1])[::-1] + len(s.kept) * U * sizes
    with np.errstate(divide="ignore", invalid="ignore"):
        d_db = 10 / math.log(10) * (d_decay / s.decay + d_decay[0] / s.decay[0]) + 4 * U * np.abs(s.decay_db)
    near = np.isfinite(s.decay_db)
    assert np.all(np.abs(s.decay_db[near] + 5) > 2 * d_db[near]), "a level at -5 dB"
    assert np.all(np.abs(s.decay_db[near] + 25) > 2 * d_db[near]), "a level at -25 dB"
    t = s.t[s.fit]
    dt = np.abs(t - t.mean())
    intercept = float(np.abs(s.decay_db[s.fit]).max())
    d_slope = float(dt.sum() * d_db[s.fit].max() / (dt * dt).sum()) \
        + 8 * len(t) * U * (abs(s.slope) + intercept / float(np.ptp(t)))
    levels = s.decay_db[s.fit]
    n_fit = len(levels)
    line = 8 * n_fit * U * (abs(s.slope) * float(t.max()) + intercept)
    tot = math.sqrt(float(np.sum((levels - levels.mean()) ** 2)))
    res = math.sqrt(max(0.0, 1 - s.r_squared)) * tot
    shift = 2 * math.sqrt(n_fit) * (float(d_db[s.fit].max()) + line + n_fit * U * intercept)
    worst = 1 - (res + shift) ** 2 / (tot - shift) ** 2 - 4 * n_fit * U
    assert abs(s.slope) > 2 * d_slope and tot > shift and worst >= 0.9, "the fit's gate"
    return s.seconds, s.seconds * (2 * d_slope / (abs(s.slope) - 2 * d_slope) + U)


def band_mean(freqs, mag_db, coh, lo, hi, values):
    band = (freqs >= lo) & (freqs <= hi)
    reliable = band & (coh > 0.5) & np.isfinite(mag_db)
    count = int(reliable.sum())
    if count < 3 or count < band.sum() * 0.5:
        return None
    return float(np.mean(values[reliable]))


def room_features(ref, mic, sr):
    freqs, mag_db, coh = estimate_transfer(ref, mic, sr)
    level = band_mean(freqs, mag_db, coh, 500, 2000, mag_db)
    low = band_mean(freqs, mag_db, coh, 100, 300, mag_db)
    high = band_mean(freqs, mag_db, coh, 4000, 10000, mag_db)
    curve, spread_db, _, _ = spectral_signature(ref, mic, sr)
    spread = [s for s in spread_db if s is not None]

    def sig_mean(lo, hi):
        values = [v for c, v in zip(CENTERS, curve) if lo <= c <= hi and v is not None]
        return float(sum(values) / len(values)) if values else None

    return {
        "low_buildup_db": None if low is None or level is None else low - level,
        "hf_tilt_db": None if high is None or level is None else high - level,
        "decay_sec": decay_gate(ref, mic, sr)[0],
        "coherence_mean": band_mean(freqs, mag_db, coh, 500, 2000, coh),
        "level_db": level,
        "low_mid_bump_db": sig_mean(125, 315),
        "hf_rolloff_db": sig_mean(2500, 6300),
        "signature_spread_db": float(np.median(spread)) if spread else None,
    }


def room_feature_bounds(ref, mic, sr):
    """Per room feature, how far the module's may lie from the transcription's (room_features),
    where their decisions are the same (an AssertionError names one that rounding could cross).

    A band mean of the transfer's level or coherence takes the bins whose coherence is above
    0.5: each lies farther from it than its bound (welch_bounds), so both take the same bins;
    the mean moves by the mean of their bounds and each side's n·u of the largest value. A
    difference of two means by both bounds; the signature's band means by the mean of the
    curve's bounds, its spread's median by the spread's largest bound (signature_bounds); the
    decay by decay_bound's."""
    x, y = audio_pair(ref, mic, sr)
    freqs, mag_db, coh = estimate_transfer(x, y, sr)
    mag_b, coh_b = welch_bounds(x, y, min(default_nperseg(sr, len(x)), len(x)))

    def mean_bound(lo, hi, values, bounds):
        band = (freqs >= lo) & (freqs <= hi)
        assert np.all(np.abs(coh[band] - 0.5) > coh_b[band]), f"a bin's coherence at 0.5 in {lo}-{hi} Hz"
        reliable = band & (coh > 0.5) & np.isfinite(mag_db)
        if not reliable.any():
            return 0.0
        return float(bounds[reliable].mean() + 2 * reliable.sum() * U * np.abs(values[reliable]).max())

    level = mean_bound(500, 2000, mag_db, mag_b)
    curve_b, spread_b = signature_bounds(ref, mic, sr)

    def sig_bound(lo, hi):
        inside = [b for c, b in zip(CENTERS, curve_b) if lo <= c <= hi and np.isfinite(b)]
        return float(np.mean(inside) + 2 * len(inside) * U * 100) if inside else 0.0

    decay = decay_gate(ref, mic, sr)[0]
    return {
        "low_buildup_db": mean_bound(100, 300, mag_db, mag_b) + level,
        "hf_tilt_db": mean_bound(4000, 10000, mag_db, mag_b) + level,
        "decay_sec": decay_bound(ref, mic, sr)[1] if decay is not None else 0.0,
        "coherence_mean": mean_bound(500, 2000, coh, coh_b),
        "level_db": level,
        "low_mid_bump_db": sig_bound(125, 315),
        "hf_rolloff_db": sig_bound(2500, 6300),
        "signature_spread_db": float(np.max(spread_b)),
    }
