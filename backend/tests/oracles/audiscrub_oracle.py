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
            if n <= nreg + 2 or max(predictors.max(), 0) < 1e-12:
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
            spec = np.fft.rfft(np.asarray(sig[a:b], dtype=np.float64), axis=0)
            energies.append(float(np.sum(np.abs(spec[band]) ** 2)))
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
