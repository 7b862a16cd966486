"""Plain-Python statement of the stopwatch placement (reading, linking, fine), the oracle of
the differential tests. Records are plain dataclasses with the modules' field names."""
from __future__ import annotations

import dataclasses
import math
import re
import statistics
from fractions import Fraction

# ---- reading ------------------------------------------------------------------------------

MIN_KEEP = 10
MIN_KEEP_FRACTION = 0.6
MIN_GROWTH_SEC = 1.0
MIN_BOX_OVERLAP = 0.2
ENDPOINT_DIGITS = 12
_TIME = re.compile(r"(?:(?P<h>[0-9]{1,2}):)?(?P<m>[0-9]{2}):(?P<s>[0-9]{2})(?:[.,](?P<d>[0-9]{1,2}))?")


@dataclasses.dataclass(frozen=True)
class TimeText:
    value_sec: float
    resolution_sec: float
    text: str


@dataclasses.dataclass(frozen=True)
class Sample:
    t_sec: float
    time: TimeText
    box: tuple | None


@dataclasses.dataclass(frozen=True)
class Reading:
    c_sec: float
    width_ms: float
    n_read: int
    n_keep: int
    resolution_sec: float
    proof_t_sec: float
    proof_text: str
    proof_box: tuple | None


def parse_time(text):
    cleaned = text.strip().strip("., |")
    m = _TIME.fullmatch(cleaned)
    if m is None:
        return None
    h = m.group("h")
    minutes, seconds = int(m.group("m")), int(m.group("s"))
    d = m.group("d") or ""
    if seconds >= 60:
        return None
    if h is not None and (minutes >= 60 or len(d) == 2):
        return None
    res = {0: 1.0, 1: 0.1, 2: 0.01}[len(d)]
    whole = int(h or 0) * 3600 + minutes * 60 + seconds
    return TimeText(whole + (int(d) if d else 0) * res, res, text)


def _overlap(a, b):
    w = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    h = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = w * h
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0.0


def fit_counter(samples):
    if len(samples) < MIN_KEEP:
        return None
    for s in samples:
        if not math.isfinite(s.t_sec) or not math.isfinite(s.time.value_sec):
            return None
        if s.time.resolution_sec not in (1.0, 0.1, 0.01):
            return None
    intervals = []
    events = {}
    for s in samples:
        v, t, r = s.time.value_sec, s.t_sec, s.time.resolution_sec
        low = round(v - t, ENDPOINT_DIGITS)
        high = round(v - t + r, ENDPOINT_DIGITS)
        intervals.append((low, high))
        events[low] = events.get(low, 0) + 1
        events[high] = events.get(high, 0) - 1
    edges = sorted(events)
    running = best = 0
    regions = []
    for edge, nxt in zip(edges, edges[1:]):
        running += events[edge]
        if running > best:
            best, regions = running, [(edge, nxt)]
        elif running == best:
            regions.append((edge, nxt))
    if best < MIN_KEEP or best / len(samples) < MIN_KEEP_FRACTION:
        return None
    center = statistics.median([(lo + hi) / 2 for lo, hi in intervals])
    low, high = min(regions, key=lambda g: (abs((g[0] + g[1]) / 2 - center), g[0]))
    c = (low + high) / 2
    kept = [s for s, (lo, hi) in zip(samples, intervals) if lo <= c < hi]
    if not kept:
        return None
    kept.sort(key=lambda s: s.t_sec)
    if kept[-1].time.value_sec - kept[0].time.value_sec < MIN_GROWTH_SEC:
        return None
    middle = statistics.median([s.t_sec for s in kept])
    proof = min(kept, key=lambda s: (s.time.resolution_sec, abs(s.t_sec - middle), s.t_sec))
    return Reading(c, (high - low) * 1000, len(samples), len(kept), proof.time.resolution_sec,
                   proof.t_sec, proof.time.text, proof.box)


def read_frames(frames):
    tracks = []
    for t, texts in sorted(frames, key=lambda f: f[0]):
        used = set()
        for text, raw in texts:
            parsed = parse_time(text)
            if parsed is None:
                continue
            box = None if raw is None else tuple(raw)
            candidates = []
            for k, track in enumerate(tracks):
                if k in used:
                    continue
                last = track[-1].box
                if box is None and last is None:
                    score = 1.0
                elif box is None or last is None:
                    score = 0.0
                else:
                    score = _overlap(box, last)
                if score >= MIN_BOX_OVERLAP:
                    candidates.append((score, -k))
            if candidates:
                k = -max(candidates)[1]
            else:
                k = len(tracks)
                tracks.append([])
            tracks[k].append(Sample(t, parsed, box))
            used.add(k)
    readings = [r for r in (fit_counter(tr) for tr in tracks) if r is not None]
    if not readings:
        return None
    best = max(r.n_keep for r in readings)
    return next(r for r in readings if r.n_keep == best)
