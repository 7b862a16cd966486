"""Plain-Python statement of the crowd bed rules (tile gain, crossfade, envelopes, chain,
clamping): the oracle the beds tests compare the module with, number for number."""

import math

USER_SAMPLE_PREFIX = "user/"
BUILDUP_FRACTIONS_T = (0.4, 0.7, 0.9)
DECAY_FRACTIONS_T = (0.35, 0.65, 0.85)


def _r(x):
    return round(float(x), 6)


def _num(x):
    s = format(float(x), ".6f").rstrip("0").rstrip(".")
    return "0" if s in ("", "-0") else s


def tile_gain_db(loudness_db):
    if loudness_db is None:
        return 0.0
    raw = -23.0 - loudness_db
    c = raw if raw < 12.0 else 12.0
    c = c if c > -12.0 else -12.0
    return _r(c)


def pair_xfade_sec(dur_a, dur_b):
    shortest = dur_b if dur_b < dur_a else dur_a
    x = 0.4 * shortest
    x = x if x > 0.8 else 0.8
    x = x if x < 2.5 else 2.5
    return _r(x)


def peak_gain_linear(db):
    if not math.isfinite(db):
        raise ValueError("peak_gain_db must be finite")
    return _r(10 ** (db / 20))


def bed_envelope_points(pre_sec, post_sec, peak_gain_db, buildup_gamma=2.0, sustain_sec=2.5,
                        decay_shape="linear"):
    pre = pre_sec if pre_sec > 0 else 0
    post = post_sec if post_sec > 0 else 0
    gamma = buildup_gamma if buildup_gamma > 1.0 else 1.0
    gamma = gamma if gamma < 4.0 else 4.0
    sustain = sustain_sec if sustain_sec > 0.0 else 0.0
    sustain = sustain if sustain < 6.0 else 6.0
    g = peak_gain_linear(peak_gain_db)
    pts = []
    if pre > 0:
        pts.append((0.0, 0.0))
        pts += [(f * pre, _r(f ** gamma) * g) for f in BUILDUP_FRACTIONS_T]
        pts.append((pre, g))
    else:
        pts.append((0.0, g))
    plateau_end = pre + sustain if post > sustain else pre
    if plateau_end > pre:
        pts.append((plateau_end, g))
    end = pre + post
    if end > pts[-1][0]:
        if decay_shape == "natural":
            tail = pts[-1][0]
            span = end - tail
            pts += [(tail + f * span, _r((1.0 - f) ** 2) * g) for f in DECAY_FRACTIONS_T]
        pts.append((end, 0.0))
    kept = []
    for t, v in pts:
        t, v = _r(t), _r(v)
        if kept and not t > kept[-1][0]:
            continue
        kept.append((t, v))
    return kept


def bed_envelope_expr(*args, **kwargs):
    pts = bed_envelope_points(*args, **kwargs)
    if len(pts) == 1:
        return _num(pts[0][1])
    expr = "0"
    for (t0, g0), (t1, g1) in reversed(list(zip(pts, pts[1:]))):
        if g1 == g0:
            seg = _num(g0)
        else:
            slope = _r((g1 - g0) / (t1 - t0))
            sign = "-" if slope < 0 else "+"
            seg = "(" + _num(g0) + sign + _num(abs(slope)) + "*(t-" + _num(t0) + "))"
        expr = "if(lt(t," + _num(t1) + ")," + seg + "," + expr + ")"
    return expr


def plan_bed_chain(lead_id, samples, total_sec, xfade_sec=0.8):
    lead = lead_id[len(USER_SAMPLE_PREFIX):] if lead_id.startswith(USER_SAMPLE_PREFIX) else lead_id
    by_id = {s.id: s for s in samples}
    lead_sample = by_id.get(lead)
    if lead_sample is None or lead_sample.duration_sec <= 0:
        return []
    if float(lead_sample.duration_sec) >= float(total_sec):
        return [lead]
    order = sorted(by_id)
    start = order.index(lead)
    rotated = order[start:] + order[:start]
    usable = [i for i in rotated if by_id[i].duration_sec > xfade_sec]
    preferred = [i for i in usable
                 if by_id[i].kind == lead_sample.kind and by_id[i].size == lead_sample.size]
    pool = preferred + [i for i in usable if i not in preferred]
    if not pool:
        return [lead]
    chain = [lead if lead in pool else pool[0]]
    covered = float(by_id[chain[0]].duration_sec)
    xfade_total = 0.0
    index = 1
    while covered - xfade_total < total_sec and len(chain) < 128:
        nxt = pool[index % len(pool)]
        index += 1
        xfade_total += pair_xfade_sec(by_id[chain[-1]].duration_sec, by_id[nxt].duration_sec)
        chain.append(nxt)
        covered += by_id[nxt].duration_sec
    return chain


def clamp_overlapping_beds(beds):
    ordered = sorted(beds, key=lambda b: b.t_drop_sec)
    pre = [min(float(b.t_drop_sec), float(b.pre_sec)) for b in ordered]
    post = [float(b.post_sec) for b in ordered]
    for i in range(len(ordered) - 1):
        left, right = ordered[i], ordered[i + 1]
        if left.t_drop_sec + post[i] > right.t_drop_sec - pre[i + 1]:
            half = max(0.0, (right.t_drop_sec - left.t_drop_sec) * 0.5)
            post[i] = min(post[i], half)
            pre[i + 1] = min(pre[i + 1], half)
    return [(b, _r(p), _r(q)) for b, p, q in zip(ordered, pre, post)]
