"""Plain-Python statement of the downbeat grid: the clean test and the gap filling, step by
step as the module evaluates them (constants read from the given namespace at each call)."""

GAP_FACTOR = 1.75
MIN_BAR_SEC = 0.8
MAX_BAR_SEC = 6.0
CLEAN_TOL_BAR = 0.12
CLEAN_TOL_SPAN = 0.03
TEMPO_EMA = 0.1


def _median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def _is_clean(delta, bar, k=None):
    k = k or globals()
    if bar <= 0:
        return (False, 0)
    n = round(delta / bar)
    if n < 1:
        return (False, 0)
    tol = max(k["CLEAN_TOL_BAR"] * bar, k["CLEAN_TOL_SPAN"] * delta)
    return (abs(delta - n * bar) <= tol, n)


def fill_downbeat_gaps(downbeats, session_start, session_end, k=None):
    k = k or globals()
    certi = []
    for t in downbeats:
        t = float(t)
        if session_start <= t and t <= session_end:
            certi.append(t)
    certi.sort()
    if len(certi) < 2:
        return certi
    plausible = [b - a for a, b in zip(certi, certi[1:]) if k["MIN_BAR_SEC"] <= b - a <= k["MAX_BAR_SEC"]]
    if not plausible:
        return certi
    bar_ref = _median(plausible)
    kept = [(certi[0], bar_ref)]
    for t in certi[1:]:
        delta = t - kept[-1][0]
        clean, n = _is_clean(delta, bar_ref, k)
        if not clean:
            continue
        if n == 1:
            bar_ref = (1 - k["TEMPO_EMA"]) * bar_ref + k["TEMPO_EMA"] * delta
        kept.append((t, bar_ref))
    if len(kept) == 1:
        return [certi[0]]
    first_t, first_bar = kept[0]
    head = []
    t = first_t - first_bar
    while t >= session_start - 1e-6:
        head.append(t)
        t -= first_bar
    filled = head[::-1]
    for i, (t_i, bar_i) in enumerate(kept):
        filled.append(t_i)
        if i == len(kept) - 1:
            break
        gap = kept[i + 1][0] - t_i
        if gap <= bar_i * k["GAP_FACTOR"]:
            continue
        n = max(2, round(gap / bar_i))
        step = gap / n
        for j in range(1, n):
            filled.append(t_i + j * step)
    last_t, last_bar = kept[-1]
    t = last_t + last_bar
    while t <= session_end + 1e-6:
        filled.append(t)
        t += last_bar
    return filled
