"""Plain numpy statement of the drop detector and of the downbeat decoding, for differential
tests and benchmarks. Drops come back as (t_sec, score, tier, snapped) tuples.

Beside the straightforward reading it holds the detector's guards for bad input: a
non-finite low-band envelope or frame rate gives no drops, a breakdown whose return time
is not finite is left out, infinite times clamp to the envelope's ends."""

import math

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from kept import answers

ENTER, EXIT, MIN_BREAK_BEATS = 0.35, 0.8, 8.0
RISE_STRICT_BEATS, RISE_LOOSE_BEATS, MAX_RISE_BEATS = 1.0, 4.0, 8.0
SNAP_MAX_S, LEGACY_NMS_S, NMS_BARS = 0.7, 30.0, 8.0
POST_LEVEL_MIN, GAP_LEVEL_MIN = 0.6, 0.75
SLAM1_DB, SUS8_DB, SLAM_DYNAMIC_FRACTION = 8.0, 6.0, 0.4
REF_SHORT_S, REF_LONG_S, REF_FLOOR = 120.0, 600.0, 0.5
SMOOTH_FRAMES, POST_BEATS, DEFAULT_BEAT_PERIOD_S = 5, 16.0, 0.46875
SHIFT_BASE_MAX_DB, SHIFT_FORWARD_BASE_MAX_DB = 5.0, 3.0
SHIFT_JUMP_MIN_DB, SHIFT_MARGIN_DB, SHIFT_PREVIOUS_BUILD_DB = 15.0, 15.0, 10.0
TRACK_CHANGE_MAX_DB = 2.5
CHUNK = 4096


def frame(t, rate, n):
    x = t * rate
    if math.isinf(x):
        return n if x > 0 else 0
    return min(max(int(np.round(x)), 0), n)


def rolling_stat(x, window, func):
    x = np.asarray(x, np.float64)
    n = len(x)
    if n == 0:
        return np.zeros(0)
    w = max(1, min(int(window), n))
    if w == 1:
        return x.copy()
    left = w // 2
    right = w - 1 - left
    padded = np.concatenate([np.full(left, x[0]), x, np.full(right, x[-1])])
    out = np.empty(n)
    for i0 in range(0, n, CHUNK):
        i1 = min(i0 + CHUNK, n)
        out[i0:i1] = func(sliding_window_view(padded[i0:i1 + w - 1], w), axis=-1)
    return out


def clip01(v):
    return float(np.clip(v, 0.0, 1.0))


def local_power(low, rate, start, end):
    n = len(low)
    i0, i1 = frame(start, rate, n), frame(end, rate, n)
    if i1 > i0:
        return float(np.mean(low[i0:i1] ** 2)) + 1e-10
    return 1e-10


def local_beat_period(beats, t, default=DEFAULT_BEAT_PERIOD_S):
    if len(beats) == 0:
        return default
    sel = beats[(beats > t - 30.0) & (beats < t + 30.0)]
    if len(sel) < 8:
        return default
    ibi = np.diff(sel)
    ibi = ibi[(ibi > 0.3) & (ibi < 0.7)]
    if len(ibi) < 4:
        return default
    return float(np.median(ibi))


def beat_jump_db(low, rate, beats, index):
    if index < 1 or index + 1 >= len(beats):
        return -math.inf
    before = beats[index] - beats[index - 1]
    after = beats[index + 1] - beats[index]
    if not (0.3 <= before <= 0.7 and 0.3 <= after <= 0.7):
        return -math.inf
    pre = local_power(low, rate, beats[index - 1], beats[index])
    post = local_power(low, rate, beats[index], beats[index + 1])
    return 10.0 * math.log10(post / pre)


def nms(cands, min_distance):
    kept = []
    for c in sorted(cands, key=lambda d: d[1], reverse=True):
        if all(abs(c[0] - o[0]) >= min_distance(c[0], o[0]) for o in kept):
            kept.append(c)
    return sorted(kept, key=lambda d: d[0])


def position_drop(drop, low, rate, beats):
    n = len(beats)
    if n < 12:
        return drop
    t = drop[0]
    index = int(np.searchsorted(beats, t, side="left"))
    dist = lambda i: abs(beats[i] - t) if 0 <= i < n else math.inf
    if dist(index - 1) <= dist(index):
        index -= 1
    if dist(index) > 0.15 or index < 3 or index + 9 >= n:
        return drop
    base = beat_jump_db(low, rate, beats, index)
    if not math.isfinite(base) or base >= SHIFT_BASE_MAX_DB:
        return drop
    previous = beat_jump_db(low, rate, beats, index - 1)
    build = beat_jump_db(low, rate, beats, index - 2)
    options = []
    if build >= SHIFT_PREVIOUS_BUILD_DB:
        options.append((previous, index - 1))
    if base < SHIFT_FORWARD_BASE_MAX_DB:
        options += [(beat_jump_db(low, rate, beats, index + k), index + k) for k in range(1, 9)]
    if not options:
        return drop
    jump, target = options[0]
    for j, k in options[1:]:
        if j > jump:
            jump, target = j, k
    if jump < SHIFT_JUMP_MIN_DB or jump - base < SHIFT_MARGIN_DB:
        return drop
    return (float(beats[target]), drop[1], drop[2], True)


@answers
def breakdown_candidates(low, rate, beats, downbeats):
    low = np.asarray(low, np.float64)
    n = len(low)
    if n == 0:
        return []
    hop = 1.0 / rate
    if not n * hop >= REF_SHORT_S or not np.isfinite(low).all():
        return []
    beats = np.asarray(beats, np.float64)
    downbeats = np.asarray(downbeats, np.float64)
    s = rolling_stat(low, SMOOTH_FRAMES, np.mean)
    med_short = rolling_stat(s, int(np.round(REF_SHORT_S / hop)), np.median)
    med_long = rolling_stat(s, int(np.round(REF_LONG_S / hop)), np.median)
    loud = s[s > 1e-4]
    glob = float(np.median(loud)) if len(loud) else 1.0
    ref = np.maximum(med_short, REF_FLOOR * med_long)
    r = s / np.maximum(ref, 1e-3 * glob)
    cands = []
    i = 0
    while i < n:
        if r[i] >= ENTER:
            i += 1
            continue
        s0 = last_low = j = i
        while j < n and r[j] < EXIT:
            if r[j] < ENTER:
                last_low = j
            j += 1
        e0 = j
        i = j + 1
        if j >= n:
            break
        k = last_low + 1
        bp = local_beat_period(beats, k * hop)
        low_frames = int(np.sum(r[s0:k] < ENTER))
        dur_beats = (low_frames * hop) / bp
        if dur_beats < MIN_BREAK_BEATS:
            continue
        rise_beats = ((e0 - k) * hop) / bp
        if rise_beats > MAX_RISE_BEATS:
            continue
        thr = EXIT * ref[e0]
        kk = e0
        for q in range(max(e0 - 3, k - 1), min(e0 + 6, n)):
            if low[q] >= thr:
                kk = q
                break
        with np.errstate(divide="ignore", invalid="ignore"):
            r0 = low[kk - 1] / thr if kk > 0 else 0.0
            r1 = low[kk] / thr
            frac = clip01((1.0 - r0) / max(r1 - r0, 1e-9))
        t_rise = ((kk - 1) + frac) * hop + 0.5 * hop
        tier = "strict" if rise_beats <= RISE_STRICT_BEATS else (
            "loose" if rise_beats <= RISE_LOOSE_BEATS else "slow")
        pre = low[max(k - int((8 * bp) / hop), s0):k]
        post = low[e0:min(e0 + int((POST_BEATS * bp) / hop), n)]
        e_pre = float(np.mean(pre ** 2)) + 1e-12 if len(pre) else 1e-12
        e_post = float(np.mean(post ** 2)) + 1e-12 if len(post) else 1e-12
        ratio_db = 10.0 * math.log10(e_post / e_pre)
        post_vs_glob = math.sqrt(e_post) / glob
        w = max(int(np.round(bp / hop)), 1)
        jump_db = 20.0 * math.log10((s[min(e0 + w, n - 1)] + 1e-9) / (s[max(e0 - w, 0)] + 1e-9))
        if len(downbeats):
            t_db = float(downbeats[int(np.argmin(np.abs(downbeats - t_rise)))])
            snap_s = t_db - t_rise
        else:
            t_db, snap_s = t_rise, math.nan
        snapped = abs(snap_s) <= SNAP_MAX_S
        if not math.isfinite(t_rise):
            continue
        t = t_db if snapped else round(t_rise, 3)
        f_rise = clip01(1.0 - (rise_beats - 1.0) / 3.0)
        f_dur = clip01(dur_beats / 32.0)
        f_ratio = clip01((ratio_db - 6.0) / 12.0)
        f_post = clip01(post_vs_glob)
        f_jump = clip01((jump_db - 3.0) / 9.0)
        f_snap = 1.0 if abs(snap_s) <= 0.12 else (0.6 if abs(snap_s) <= 0.3 else 0.3)
        score = (0.25 * f_rise + 0.15 * f_dur + 0.2 * f_ratio + 0.15 * f_post
                 + 0.15 * f_jump + 0.1 * f_snap)
        cands.append((float(t), clip01(score), tier, bool(snapped)))
    return cands


def detect_drops_v2(low, rate, beats, downbeats):
    low = np.asarray(low, np.float64)
    n = len(low)
    if n == 0 or not rate > 0 or n / rate < REF_SHORT_S or not np.isfinite(low).all():
        return []
    downbeats_arr = np.asarray(downbeats, np.float64)
    intervals = np.diff(downbeats_arr)
    plausible = intervals[(intervals > 1.2) & (intervals < 2.6)]
    bar = float(np.median(plausible)) if len(plausible) else 4 * DEFAULT_BEAT_PERIOD_S
    power = low ** 2
    p75 = float(np.percentile(power, 75))
    if p75 <= 1e-12:
        return []
    integral = np.concatenate([[0.0], np.cumsum(power)])

    def mean_power(start, end):
        i0, i1 = frame(start, rate, n), frame(end, rate, n)
        return (integral[i1] - integral[i0]) / (i1 - i0) + 1e-12 if i1 > i0 else 1e-12

    cands = [c for c in breakdown_candidates(low, rate, beats, downbeats)
             if mean_power(c[0], c[0] + 8 * bar) / p75 >= POST_LEVEL_MIN]
    p10 = float(np.percentile(power, 10))
    p95 = float(np.percentile(power, 95))
    dynamic_db = 10 * math.log10(p95 / max(p10, 1e-12))
    slam_min = min(SLAM1_DB, SLAM_DYNAMIC_FRACTION * dynamic_db)
    for t in downbeats_arr:
        if t < 8 * bar:
            continue
        post8 = mean_power(t, t + 8 * bar)
        if post8 / p75 < GAP_LEVEL_MIN:
            continue
        slam1 = 10 * math.log10(mean_power(t, t + bar) / mean_power(t - bar, t))
        if slam1 < slam_min:
            continue
        sus8 = 10 * math.log10(post8 / mean_power(t - 8 * bar, t))
        if sus8 < SUS8_DB:
            continue
        score = clip01(1 - math.exp(-(slam1 + sus8) / 20))
        cands.append((float(t), score, "strict", True))
    return nms(cands, lambda a, b: NMS_BARS * bar)


def detect_drops(low, rate, beats, downbeats):
    found = detect_drops_v2(low, rate, beats, downbeats)
    if not found:
        return found
    low = np.asarray(low, np.float64)
    beats = np.asarray(beats, np.float64)
    kept = []
    for d in found:
        t = d[0]
        bp = local_beat_period(beats, t)
        pre = local_power(low, rate, t - 32 * bp, t)
        post = local_power(low, rate, t, t + 32 * bp)
        if 10 * math.log10(post / pre) < TRACK_CHANGE_MAX_DB:
            continue
        kept.append(position_drop(d, low, rate, beats))
    return sorted(kept, key=lambda d: d[0])


# ---- downbeats -------------------------------------------------------------------------

def sigmoid(x):
    pos = x >= 0
    out = np.empty_like(x)
    out[pos] = 1.0 / (1.0 + np.exp(-x[pos]))
    ex = np.exp(x[~pos])
    out[~pos] = ex / (1.0 + ex)
    return out


def probs_at_beats(beats, logits, fps=50.0, radius=1):
    beats = np.asarray(beats, np.float64)
    logits = np.asarray(logits)
    if len(beats) == 0 or len(logits) == 0:
        return np.zeros(len(beats))
    prob = sigmoid(logits.astype(np.float64))
    last = len(prob) - 1
    x = beats * fps
    x = np.where(np.isnan(x), 0.0, np.clip(x, -1.0, last + 1.0))
    idx = np.clip(np.round(x).astype(np.int64), 0, last)
    out = prob[idx].copy()
    for d in range(1, radius + 1):
        out = np.maximum(out, prob[np.clip(idx - d, 0, last)])
        out = np.maximum(out, prob[np.clip(idx + d, 0, last)])
    return out


def viterbi_downbeats(beats, down, beat, epsilon=0.02):
    beats = np.asarray(beats, np.float64)
    n = len(beats)
    if n == 0:
        return np.zeros(0)
    p = np.clip(np.asarray(down, np.float64), 0.05, 0.95)
    w = np.clip(np.asarray(beat, np.float64), 0.05, 1.0)
    log_em = np.empty((n, 4))
    log_em[:, 0] = w * np.log(p)
    log_em[:, 1:] = (w * np.log1p(-p))[:, None]
    with np.errstate(divide="ignore"):
        log_tr = np.full((4, 4), -np.inf)
        for s in range(4):
            log_tr[s, (s + 1) % 4] = np.log(1 - 2 * epsilon)
            log_tr[s, s] = np.log(epsilon)
            log_tr[s, (s + 2) % 4] = np.log(epsilon)
    delta = np.log(0.25) + log_em[0]
    back = np.zeros((n, 4), np.int8)
    for i in range(1, n):
        cand = delta[:, None] + log_tr
        back[i] = np.argmax(cand, axis=0)
        delta = cand[back[i], np.arange(4)] + log_em[i]
    states = np.zeros(n, np.int8)
    states[-1] = np.argmax(delta)
    for i in range(n - 1, 0, -1):
        states[i - 1] = back[i, states[i]]
    return beats[states == 0]


def correct_downbeat_phase(beats, downbeats, found):
    """The phase correction given the drops the detector found, as (t_sec, score, tier,
    snapped) tuples; a drop whose time is NaN shows no bar start."""
    beat_arr = np.asarray(beats, np.float64)
    db_arr = np.asarray(downbeats, np.float64)
    n = len(beat_arr)
    if n < 33 or len(db_arr) == 0:
        return db_arr.copy()
    idx = np.searchsorted(beat_arr, db_arr, side="left")
    if np.any(idx >= n) or not np.array_equal(beat_arr[idx], db_arr):
        raise ValueError("downbeats non è sottoinsieme esatto di beats")
    original = set(idx.tolist())
    anchors = []
    for t, _, tier, _ in found:
        if tier != "strict" or math.isnan(t):
            continue
        right = int(np.searchsorted(beat_arr, t, side="left"))
        dist = lambda i: abs(beat_arr[i] - t) if 0 <= i < n else math.inf
        index = right - 1 if dist(right - 1) <= dist(right) else right
        if index in original or abs(beat_arr[index] - t) > 0.1:
            continue
        anchors.append(index)
    if not anchors:
        return db_arr.copy()
    anchors = sorted(set(anchors))
    corrected = set(original)
    for pos, anchor in enumerate(anchors):
        lo, hi = max(0, anchor - 16), min(n, anchor + 17)
        if pos > 0:
            lo = max(lo, (anchors[pos - 1] + anchor) // 2 + 1)
        if pos + 1 < len(anchors):
            hi = min(hi, (anchor + anchors[pos + 1]) // 2 + 1)
        intervals = np.diff(beat_arr[lo:hi])
        plausible = intervals[(intervals >= 0.3) & (intervals <= 0.7)]
        if len(plausible) < 8:
            continue
        period = float(np.median(plausible))
        for j in range(anchor - 1, lo - 1, -1):
            if beat_arr[j + 1] - beat_arr[j] > 1.5 * period:
                lo = j + 1
                break
        for j in range(anchor, hi - 1):
            if beat_arr[j + 1] - beat_arr[j] > 1.5 * period:
                hi = j + 1
                break
        corrected.difference_update(range(lo, hi))
        corrected.update(k for k in range(lo, hi) if (k - anchor) % 4 == 0)
    return beat_arr[np.array(sorted(corrected), dtype=np.int64)]
