"""numpy/scipy transcription of the crowd-microphone cleaner (vontra_ko.modules.audio.mix.audiscrub).

Written from the behaviour the module promises, step by step and in plain array code, so that
it serves the tests as a differential oracle and the benchmark as its baseline. Transforms take
float64 input (numpy 2 would keep float32 in single precision).
"""
import numpy as np
import scipy.ndimage
import scipy.optimize
import scipy.signal
from numpy.lib.stride_tricks import sliding_window_view

from kept import answers

EDGES = np.array([44.5, 56, 71, 89, 112, 141, 178, 224, 282, 355, 447, 562, 708, 891, 1122,
                  1413, 1778, 2239, 2818, 3548, 4467, 5623, 7079, 8913, 11220, 14125, 17783],
                 dtype=np.float64)
GROUP_MS = [0, 16, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768]
CAUSAL_MARGIN_S = 0.05
MAX_LATE_S = 0.05
DIVERGENCE_DB = 6.0


def lag_samples(mic, ref, sr):
    """Lag of the microphone behind the feed, in samples, within +-int(0.3 sr)."""
    full = (len(ref) // sr) * sr
    if full >= sr:
        blocks = np.asarray(ref[:full], dtype=np.float64).reshape(-1, sr)
        levels = np.mean(blocks * blocks, axis=1)
        center = sr * int(np.argmax(levels))
        start = max(0, min(center - sr, len(ref) - 4 * sr))
    else:
        start = 0
    end = min(len(mic), start + 4 * sr)
    d = np.asarray(mic[start:end], dtype=np.float64).mean(axis=1)
    d = d - d.mean()
    x = np.asarray(ref[start:end], dtype=np.float64)
    x = x - x.mean()
    corr = scipy.signal.correlate(d, x, mode="full", method="fft")
    lags = scipy.signal.correlation_lags(len(d), len(x), mode="full")
    allowed = np.abs(lags) <= int(0.3 * sr)
    return int(lags[allowed][np.argmax(np.abs(corr[allowed]))])


def block_length(sr):
    return max(64, round(0.032 * sr))


def aec(d, x, sr, divergence_db=DIVERGENCE_DB, trace=None):
    """Partitioned-block frequency-domain echo canceller: (float32 residual, resets).

    `trace`, when a list, receives one (block, reset, adapted flags) tuple per block.
    """
    if trace is None:
        return _kept_aec(d, x, sr, divergence_db)
    return _aec(d, x, sr, divergence_db, trace)


def _aec(d, x, sr, divergence_db, trace=None):
    d = np.asarray(d)
    x = np.asarray(x)
    n = block_length(sr)
    p = 25
    kf = n + 1
    channels = d.shape[1]
    blocks = d.shape[0] // n
    ss = min(0.35 / p, 0.1)
    spec_avg = n / sr
    beta0 = 2 * n / sr
    beta_max = 0.5 * n / sr
    limit = 10 ** (divergence_db / 10)

    w = np.zeros((channels, p, kf), np.complex128)
    xhist = np.zeros((p, kf), np.complex128)
    px = np.full(kf, 1e-10)
    eh = np.zeros((channels, kf))
    yh = np.zeros((channels, kf))
    pey = np.ones(channels)
    pyy = np.ones(channels)
    adapted = np.zeros(channels, bool)
    sum_adapt = np.zeros(channels)
    zeros = np.zeros((channels, n))
    prev_x = np.zeros(n)
    out = np.empty(d.shape, np.float32)
    resets = 0

    for block in range(blocks):
        a = block * n
        xb = x[a:a + n].astype(np.float64)
        db = d[a:a + n].astype(np.float64).T
        xk = np.fft.rfft(np.concatenate([prev_x, xb]))
        prev_x = xb
        xhist[1:] = xhist[:-1].copy()
        xhist[0] = xk
        sx = np.abs(xk) ** 2
        px = (1 - ss) * px + ss * sx
        pxe = np.maximum(px, 0.3 * sx)
        yf = np.sum(w * xhist[None, :, :], axis=1)
        yb = np.fft.irfft(yf, 2 * n, axis=1)[:, n:]
        eb = db - yb
        in_power = np.sum(db ** 2) + 1e-12
        out_power = np.sum(eb ** 2)
        if not np.isfinite(out_power) or out_power > in_power * limit:
            out[a:a + n] = db.T
            w[:] = 0
            xhist[:] = 0
            px[:] = 1e-10
            adapted[:] = False
            sum_adapt[:] = 0
            resets += 1
            if trace is not None:
                trace.append((block, True, adapted.copy()))
            continue
        out[a:a + n] = eb.T
        ef = np.fft.rfft(np.concatenate([zeros, eb], axis=1), axis=1)
        ye = np.fft.rfft(np.concatenate([zeros, yb], axis=1), axis=1)
        rf = np.abs(ef) ** 2
        yp = np.abs(ye) ** 2
        see = np.sum(eb ** 2, axis=1) + 1e-6
        syy = np.sum(yb ** 2, axis=1)
        sey = np.sum(eb * yb, axis=1)
        sxx = np.sum(xb ** 2)
        de = rf - eh
        dy = yp - yh
        eh = (1 - spec_avg) * eh + spec_avg * rf
        yh = (1 - spec_avg) * yh + spec_avg * yp
        pyy_now = np.sqrt(np.sum(dy ** 2, axis=1)) + 1e-12
        pey_now = np.sum(de * dy, axis=1) / pyy_now
        alpha = np.minimum(beta0 * syy, beta_max * see) / see
        pey = (1 - alpha) * pey + alpha * pey_now
        pyy = np.maximum((1 - alpha) * pyy + alpha * pyy_now, 1)
        pey = np.clip(pey, 0.005 * pyy, pyy)
        eta = pey / pyy
        rer = (1e-4 * sxx + 3 * eta * syy) / see
        rer = np.maximum(rer, sey ** 2 / (1 + see * syy))
        rer = np.minimum(rer, 0.5)
        norm = 1 / (pxe + 0.001 * np.mean(pxe) + 1e-9)
        mu = np.zeros((channels, kf))
        for c in range(channels):
            if adapted[c]:
                r = np.minimum(eta[c] * yp[c], 0.5 * rf[c])
                r = 0.7 * r + 0.3 * rer[c] * rf[c]
                mu[c] = np.minimum(r / (rf[c] + 1e-9), 0.5)
            else:
                ar = min(0.25 * sxx / see[c], 0.25)
                mu[c] = ar
                sum_adapt[c] += ar
                if sum_adapt[c] > p and sxx > 1e-4:
                    adapted[c] = True
        pn = np.sqrt(np.sum(np.abs(w) ** 2, axis=2)) + 1e-9
        pw = 0.5 / p + 0.5 * pn / np.sum(pn, axis=1, keepdims=True)
        gradient = (mu * norm * ef)[:, None, :] * np.conj(xhist)[None, :, :]
        w += pw[:, :, None] * gradient
        for j in ((2 * block) % p, (2 * block + 1) % p):
            constrained = np.fft.irfft(w[:, j], 2 * n, axis=1)
            constrained[:, n:] = 0
            w[:, j] = np.fft.rfft(constrained, axis=1)
        if trace is not None:
            trace.append((block, False, adapted.copy()))
    out[blocks * n:] = d[blocks * n:]
    return out, resets


# Kept only without a trace, which a kept answer would leave empty.
_kept_aec = answers(_aec)


def frames(x, nfft, hop):
    x = np.asarray(x)
    if x.shape[0] < nfft:
        pad = np.zeros((nfft - x.shape[0],) + x.shape[1:], x.dtype)
        x = np.concatenate([x, pad])
    return sliding_window_view(x, nfft, axis=0)[::hop]


def regressors(power, groups):
    count = power.shape[0]
    cumulative = np.zeros((count + 1,) + power.shape[1:], np.float64)
    cumulative[1:] = np.cumsum(power, axis=0, dtype=np.float64)
    t = np.arange(count)
    for lo, hi in groups:
        a = np.clip(t - lo + 1, 0, count)
        b = np.clip(t - hi, 0, count)
        yield (cumulative[a] - cumulative[b]).astype(np.float32)


def fit_gains(pe, px, groups, fps, nnls=None):
    """(gains [segment, band, group], step); `nnls` replaces scipy's solver when given."""
    solve = nnls or (lambda a, b: scipy.optimize.nnls(a, b, maxiter=300)[0])
    rb = np.stack(list(regressors(px, groups)))
    nreg, count, bands = rb.shape
    step = max(1, round(5 * fps))
    window = max(round(10 * fps), nreg + 6)
    ctx = max(hi for _, hi in groups)
    gains = np.zeros(((count + step - 1) // step, bands, nreg), np.float32)
    for s in range(gains.shape[0]):
        center = s * step + step // 2
        a = max(center - window // 2, ctx)
        b = min(a + window, count)
        a = max(b - window, ctx)
        for band in range(bands):
            y = np.asarray(pe[a:b, band], dtype=np.float64)
            n = max(0, b - a)
            predictors = rb[:, a:b, band].T.astype(np.float64)
            if n <= nreg + 2 or not (np.isfinite(y).all() and np.isfinite(predictors).all()):
                continue
            if max(predictors.max(), 0) < 1e-12:
                continue
            scale_x = predictors.max() + 1e-30
            scale_y = y.max() + 1e-30
            matrix = np.column_stack([predictors / scale_x, np.ones(n)])
            target = y / scale_y
            try:
                g = solve(matrix, target)
                residual = target - matrix @ g
                med = np.median(residual)
                mad = np.median(np.abs(residual - med)) + 1e-12
                keep = residual < med + 3 * mad
                if keep.sum() > nreg + 5:
                    g = solve(matrix[keep], target[keep])
            except RuntimeError:
                continue
            gains[s, band] = g[:nreg] * scale_y / scale_x
    return gains, step


def smooth_gain(gain, floor):
    freq = scipy.ndimage.uniform_filter1d(gain, size=3, axis=1, mode="reflect")
    smooth = np.empty_like(freq)
    smooth[0] = freq[0]
    for t in range(1, freq.shape[0]):
        prev = smooth[t - 1].astype(np.float64)
        cur = freq[t].astype(np.float64)
        alpha = np.where(cur < prev, 0.75, 0.25)
        smooth[t] = prev + alpha * (cur - prev)
    return np.maximum(smooth, floor)


def music_only_removal_db(mic, cleaned, ref, sr, warmup_s):
    start = min(len(mic), max(0, round(warmup_s * sr)))
    freqs = np.fft.rfftfreq(sr, 1 / sr)
    band = (freqs >= 1000) & (freqs < min(6000, sr / 2))
    if not band.any():
        return 0.0
    rows = []
    a = start
    while a + sr <= len(mic):
        b = a + sr
        energies = []
        for sig in (mic, cleaned, ref):
            bins = np.fft.rfft(np.asarray(sig[a:b], dtype=np.float64), axis=0)
            energies.append(float(np.sum(np.abs(bins[band]) ** 2)))
        rows.append(energies)
        a += sr
    if not rows:
        return 0.0
    data = np.array(rows)
    strong = data[:, 2] > 0.1 * data[:, 2].max()
    ratios = data[:, 0] / (data[:, 2] + 1e-12)
    cutoff = np.median(ratios[strong]) if strong.any() else np.inf
    selected = strong & (ratios <= cutoff)
    if not selected.any():
        return 0.0
    return float(10 * np.log10((data[selected, 0].sum() + 1e-12) / (data[selected, 1].sum() + 1e-12)))


@answers
def postfilter(e, x, sr, edges_table=EDGES, group_ms=GROUP_MS):
    """Wiener-type post-filter: (float32 cleaned, smoothed mask variance, unsmoothed mask variance)."""
    e = np.asarray(e)
    x = np.asarray(x)
    nfft = round(0.064 * sr) if round(0.064 * sr) > 128 else 128
    hop = round(0.016 * sr) if round(0.016 * sr) > 32 else 32
    n = np.arange(nfft)
    win = (0.5 - 0.5 * np.cos(2 * np.pi * n / (nfft - 1))).astype(np.float32)
    ep = np.concatenate([e, np.zeros((nfft,) + e.shape[1:], e.dtype)])
    xp = np.concatenate([x, np.zeros(nfft, x.dtype)])
    ef = np.fft.rfft((frames(ep, nfft, hop) * win).astype(np.float64), axis=-1)
    xf = np.fft.rfft((frames(xp, nfft, hop) * win).astype(np.float64), axis=-1)
    power_e = np.mean(np.abs(ef) ** 2, axis=1).astype(np.float32)
    power_x = (np.abs(xf) ** 2).astype(np.float32)
    count = power_e.shape[0]
    freqs = np.arange(nfft // 2 + 1) * sr / nfft
    edges = np.concatenate([edges_table[edges_table < sr / 2], [sr / 2 + 1]])
    band_id = np.clip(np.searchsorted(edges, freqs, side="right") - 1, 0, len(edges) - 2)
    bands = len(edges) - 1
    if bands < 1:
        raise ValueError("no frequency band below the Nyquist frequency")
    pe = np.zeros((count, bands), np.float32)
    px = np.zeros((count, bands), np.float32)
    for b in range(bands):
        pe[:, b] = power_e[:, band_id == b].sum(axis=1)
        px[:, b] = power_x[:, band_id == b].sum(axis=1)
    lags = sorted({round(ms / 1000 * sr / hop) for ms in group_ms})
    groups = [(lags[i], lags[i + 1] - 1) for i in range(len(lags) - 1)]
    gains, step = fit_gains(pe, px, groups, sr / hop)
    segment = np.clip(np.arange(count) // step, 0, len(gains) - 1)
    music = np.zeros_like(power_x)
    for gp, reg in enumerate(regressors(power_x, groups)):
        music += reg * gains[segment][:, band_id, gp]
    rs = scipy.ndimage.uniform_filter(music, size=3, mode="reflect")
    ps = scipy.ndimage.uniform_filter(power_e, size=3, mode="reflect")
    noise = rs + 1e-20
    raw = np.zeros_like(ps)
    prev = np.zeros(ps.shape[1])
    for t in range(count):
        post = ps[t] / noise[t]
        xi = 0.98 * prev / noise[t] + 0.02 * np.maximum(post - 1, 0)
        g = xi / (1 + xi)
        raw[t] = g
        prev = g ** 2 * ps[t]
    floor = np.where(freqs >= 6000, 0.31622776601683794, 0.1).astype(np.float32)
    bypass = (freqs >= 150) & (freqs < 500)
    floor[bypass] = 1
    g = np.maximum(raw, floor)
    g[:, bypass] = 1
    smooth = smooth_gain(g, floor)
    smooth[:, bypass] = 1
    zone = (freqs >= 1000) & (freqs < 6000)
    with np.errstate(invalid="ignore", divide="ignore"):
        unsmoothed_var = float(np.mean(np.diff(g, axis=0)[:, zone] ** 2)) if count > 1 and zone.any() else float("nan")
        smooth_var = float(np.mean(np.diff(smooth, axis=0)[:, zone] ** 2)) if count > 1 and zone.any() else float("nan")
    rows = e.shape[0]
    out = np.zeros(e.shape, np.float64)
    denominator = np.zeros(rows)
    w2 = win.astype(np.float64) ** 2
    for t in range(count):
        decoded = np.fft.irfft(ef[t] * smooth[t], nfft, axis=-1) * win
        a = t * hop
        b = min(rows, a + nfft)
        out[a:b] += decoded[:, :b - a].T
        denominator[a:b] += w2[:b - a]
    good = denominator > 1e-6
    out[good] /= denominator[good][:, None]
    out[~good] = e[~good]
    return out.astype(np.float32), smooth_var, unsmoothed_var


@answers
def clean_crowd(mic, ref, sr, *, warmup_s):
    """The whole cleaning as (audio, ok, reason, removed_db, delay_ms, mask_variance,
    unsmoothed_mask_variance, resets). The rows after the residual's end take the microphone's."""
    original = np.asarray(mic, dtype=np.float32)
    d = original[:, None] if original.ndim == 1 else original
    r = np.asarray(ref, dtype=np.float32)
    x = r.mean(axis=1) if r.ndim == 2 else r

    def empty(reason, lag=0.0, resets=0):
        return (original.copy(), False, reason, 0.0, lag, 0.0, 0.0, resets)

    n = d.shape[0]
    if sr <= 0 or n < int(0.5 * sr) or len(x) != n or n == 0:
        return empty("no_reference")
    if not np.all(np.isfinite(x)) or np.sqrt(np.mean(x.astype(np.float64) ** 2)) < 1e-6:
        return empty("no_reference")
    sample_start = min(max(0, round(warmup_s * sr)), len(x) - 1)
    if np.sqrt(np.mean(x[sample_start:].astype(np.float64) ** 2)) < 1e-6:
        return empty("no_reference")
    lag = lag_samples(d, x, sr)
    delay_ms = lag * 1000 / sr
    if lag < -int(MAX_LATE_S * sr):
        return empty("reference_late", lag=delay_ms)
    margin = round(CAUSAL_MARGIN_S * sr)
    delayed = np.concatenate([np.zeros((margin, d.shape[1]), np.float32), d])[:n]
    residual, resets = aec(delayed, x, sr)
    residual = np.concatenate([residual[margin:], d[n - margin:]])
    span = max(1, round(0.1 * sr))
    bad_count = 0
    limit = 10 ** (DIVERGENCE_DB / 10)
    for a in range(0, n, span):
        b = min(a + span, n)
        pin = np.mean(d[a:b].astype(np.float64) ** 2) + 1e-12
        pout = np.mean(residual[a:b].astype(np.float64) ** 2)
        if not np.isfinite(pout) or pout > pin * limit:
            residual[a:b] = d[a:b]
            bad_count += 1
    if bad_count > max((n // span) // 10, 1):
        return empty("diverged", lag=delay_ms, resets=resets + bad_count)
    cleaned, variance, raw_variance = postfilter(residual, x, sr)
    if not np.all(np.isfinite(cleaned)):
        return empty("diverged", lag=delay_ms, resets=resets + bad_count)
    removed = music_only_removal_db(d, cleaned, x, sr, warmup_s)
    ok = bad_count <= max((n // span) // 100, 1)
    reason = None if ok else "diverged"
    if ok and removed < 0.1:
        ok, reason = False, "low_gain"
    audio = cleaned[:, 0] if original.ndim == 1 else cleaned
    return (audio, ok, reason, removed, delay_ms, variance, raw_variance, resets + bad_count)
