"""The offset search's steps transcribed with numpy/scipy: the oracles of the tests in this
folder and the peer of the benchmark (bench/lagseek)."""
import numpy as np
import scipy.signal


def unit(x):
    """The normalisation: norm of the samples as passed, division in float32."""
    x = np.asarray(x)
    norm = np.linalg.norm(x.astype(np.float64))
    return x.astype(np.float32) / np.float32(norm)


def scipy_full(master, clip):
    return scipy.signal.correlate(unit(master), unit(clip), mode="full", method="fft")


def oracle_waveform(master, clip, sr):
    """find_offset_waveform's direct path, transcribed with numpy/scipy."""
    corr = scipy_full(master, clip)
    p = int(np.argmax(corr))
    c = corr.astype(np.float64)
    refined = float(p)
    if 0 < p < len(c) - 1:
        y1, y2, y3 = c[p - 1], c[p], c[p + 1]
        d = y1 - 2 * y2 + y3
        if d != 0:
            refined = p + 0.5 * (y1 - y3) / d
    score = 0.0 if c.std() < 1e-12 else (c[p] - c.mean()) / c.std()
    return (refined - (len(clip) - 1)) / sr, score, p, len(corr)


def refine(c, p):
    """_parabolic_refine with the shift bounded to half a sample, as both lists do."""
    c = np.asarray(c, dtype=np.float64)
    if p <= 0 or p >= len(c) - 1:
        return float(p)
    y1, y2, y3 = c[p - 1], c[p], c[p + 1]
    d = y1 - 2 * y2 + y3
    return float(p) if d == 0 else p + min(0.5, max(-0.5, 0.5 * (y1 - y3) / d))


def oracle_top_k(master, clip, sr, k):
    cc_orig = scipy_full(master, clip)
    mean, std = cc_orig.astype(np.float64).mean(), cc_orig.astype(np.float64).std()
    std = std or 1e-12
    cc, w, out = cc_orig.copy(), min(len(master), len(clip)), []
    for _ in range(k):
        if cc.max() <= 0:
            break
        p = int(np.argmax(cc))
        score = (float(cc_orig[p]) - mean) / std
        if score <= 0:
            break
        out.append(((refine(cc_orig, p) - (len(clip) - 1)) / sr, score, p, len(cc_orig)))
        cc[max(0, p - w):min(len(cc), p + w + 1)] = 0
    return out


def oracle_separated(master, clip, sr, k, radius_sec):
    m, c = unit(master), unit(clip)
    swapped = len(c) > len(m)
    long_, short = (c, m) if swapped else (m, c)
    v = scipy.signal.correlate(long_, short, mode="valid", method="fft")
    safe = v.astype(np.float64)
    mean, std = safe.mean(), safe.std() or 1e-12
    work, radius, out = v.copy(), max(1, int(radius_sec * sr)), []
    for _ in range(k):
        i = int(np.argmax(work))
        lo = work.min()
        if work[i] == lo:
            break
        off = refine(v, i) / sr
        out.append((-off if swapped else off, (float(v[i]) - mean) / std, i, len(v)))
        work[max(i - radius, 0):min(i + radius + 1, len(work))] = lo
    return out
