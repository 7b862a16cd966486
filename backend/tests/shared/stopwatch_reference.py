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


# ---- linking ------------------------------------------------------------------------------

DURATION_TOLERANCE_SEC = 1.0
MAX_CLOCK_RESIDUAL_SEC = 3.0
MAX_FOLLOW_OVERLAP_SEC = 2.0
MAX_FOLLOW_GAP_SEC = 3.5
CLOCK_GAP_ROUND_SEC = 60.0
_FRAME_LIMIT = 2**63


@dataclasses.dataclass(frozen=True)
class RecordingFile:
    source: str
    name: str
    start_sec: float
    duration_sec: float
    creation_time: float | None = None
    fine_start_sec: float = 0.0
    fine_end_sec: float = 0.0


@dataclasses.dataclass(frozen=True)
class MuteClip:
    clip_id: str
    creation_time: float | None
    duration_sec: float
    c_sec: float | None


@dataclasses.dataclass(frozen=True)
class Placed:
    clip_id: str
    offset_sec: float
    how: str
    recording: str | None
    legacy_offset_sec: float | None = dataclasses.field(default=None, compare=False, repr=False)


@dataclasses.dataclass(frozen=True)
class CameraPlacement:
    placed: list
    fits: int
    with_reading: int
    clock_gap_sec: float | None


@dataclasses.dataclass(frozen=True)
class _ClockShift:
    legacy: float
    exact: Fraction


_CAUGHT = (TypeError, ValueError, OverflowError)


def placement_frame(seconds, fps):
    if isinstance(seconds, (str, bytes, bytearray, list, tuple)) or isinstance(fps, (str, bytes, bytearray, list, tuple)):
        return None
    try:
        value = seconds * fps
        if not math.isfinite(seconds) or not math.isfinite(fps) or not fps > 0 or not math.isfinite(value):
            return None
        frame = round(value)
    except _CAUGHT:
        return None
    if -_FRAME_LIMIT <= frame < _FRAME_LIMIT:
        return frame
    return None


def _placement_seconds(value, fps):
    try:
        seconds = float(value)
    except _CAUGHT:
        return None
    if placement_frame(seconds, fps) is None:
        return None
    return seconds


def _finite_timestamp(value):
    if value is None:
        return None
    return value if math.isfinite(value) else None


def _usable_recording(file):
    try:
        for v in (file.start_sec, file.duration_sec, file.fine_start_sec, file.fine_end_sec):
            if not math.isfinite(v):
                return False
    except _CAUGHT:
        return False
    return True


def _may_hold(file, c_sec):
    try:
        if not 0 <= c_sec:
            return False
        return c_sec <= file.duration_sec + DURATION_TOLERANCE_SEC
    except _CAUGHT:
        return True


def _exact_shift(r, c):
    return Fraction(r.start_sec) + Fraction(c.c_sec) - Fraction(c.creation_time)


def _clock_shift(clips, candidates, ambiguous=None):
    anchors = []
    for i, (clip, cands) in enumerate(zip(clips, candidates, strict=True)):
        if (clip.c_sec is not None and clip.creation_time is not None and len(cands) == 1
                and not (ambiguous and ambiguous[i])):
            anchors.append((cands[0], clip))
    if anchors:
        legacy = statistics.median([(r.start_sec + c.c_sec) - c.creation_time for r, c in anchors])
        exact = statistics.median([_exact_shift(r, c) for r, c in anchors])
        return _ClockShift(legacy, exact)
    seed = None
    for i, (clip, cands) in enumerate(zip(clips, candidates)):
        if (clip.c_sec is not None and clip.creation_time is not None and cands
                and not (ambiguous and ambiguous[i])):
            seed = (clip, cands)
            break
    if seed is None:
        return None
    clip, options = seed
    trials = []
    for j, r in enumerate(options):
        k = (r.start_sec + clip.c_sec) - clip.creation_time
        total = 0
        for c, cands in zip(clips, candidates):
            if c.c_sec is not None and c.creation_time is not None and cands:
                total = total + min(abs((f.start_sec + c.c_sec) - (c.creation_time + k)) for f in cands)
        trials.append((total, r.start_sec, k, j))
    best = min(trials)
    return _ClockShift(best[2], _exact_shift(options[best[3]], clip))


def _clock_gap(files, k_sec):
    if k_sec is None:
        return None
    gaps = []
    for f in files:
        if f.creation_time is not None:
            a = abs((f.start_sec - k_sec) - f.creation_time)
            b = abs((f.start_sec - k_sec) - (f.creation_time - f.duration_sec))
            gaps.append(b if b < a else a)
    if not gaps:
        return None
    gap = statistics.median(gaps)
    return gap if math.isfinite(gap) else None


def place_camera(clips, files, *, nudge_sec=0.0, fps=1.0):
    replace = dataclasses.replace
    clips = [replace(c, creation_time=_finite_timestamp(c.creation_time)) for c in clips]
    blocked = [f for f in files if not _usable_recording(f)]
    files = [replace(f, creation_time=_finite_timestamp(f.creation_time)) for f in files if _usable_recording(f)]
    with_reading = sum(1 for c in clips if c.c_sec is not None)
    if with_reading == 0:
        return CameraPlacement([], 0, 0, None)
    candidates = [[] if c.c_sec is None else
                  [f for f in files if 0 <= c.c_sec <= f.duration_sec + DURATION_TOLERANCE_SEC] for c in clips]
    ambiguous = [c.c_sec is not None and any(_may_hold(f, c.c_sec) for f in blocked) for c in clips]
    k_sec = _clock_shift(clips, candidates, ambiguous)
    placed = {}
    used_files = set()
    for i, (clip, cands) in enumerate(zip(clips, candidates)):
        if clip.c_sec is None or not cands:
            continue
        if clip.creation_time is None:
            if len(cands) != 1 or ambiguous[i]:
                continue
            recording = cands[0]
        else:
            if k_sec is None:
                continue
            if len(cands) == 1 and not ambiguous[i]:
                recording = cands[0]
                if not isinstance(clip.creation_time, int):
                    legacy_expected = clip.creation_time + k_sec.legacy
                    if (not math.isfinite(legacy_expected)
                            or abs(recording.start_sec + clip.c_sec - legacy_expected) > MAX_CLOCK_RESIDUAL_SEC):
                        continue
                expected = _placement_seconds(Fraction(clip.creation_time) + k_sec.exact, fps)
                if expected is None:
                    continue
            else:
                expected = clip.creation_time + k_sec.legacy
                recording = min(cands, key=lambda f: (abs(f.start_sec + clip.c_sec - expected), f.start_sec))
            if abs(recording.start_sec + clip.c_sec - expected) > MAX_CLOCK_RESIDUAL_SEC:
                continue
        if recording.duration_sec > 0:
            q = clip.c_sec / recording.duration_sec
            fraction = 0.0 if not 0 < q else (1.0 if not q < 1 else q)
        else:
            fraction = 0.0
        correction = recording.fine_start_sec + fraction * (recording.fine_end_sec - recording.fine_start_sec)
        offset = _placement_seconds(recording.start_sec + clip.c_sec + correction + nudge_sec, fps)
        if offset is None:
            continue
        placed[i] = Placed(clip.clip_id, offset, "stopwatch", recording.name)
        used_files.add(recording)
    fits = len(placed)
    if fits == 0:
        return CameraPlacement([], 0, with_reading, None)
    chronological = sorted((i for i, c in enumerate(clips) if c.creation_time is not None),
                           key=lambda i: clips[i].creation_time)
    previous = None
    for i in chronological:
        clip = clips[i]
        if clip.c_sec is not None:
            previous = i
            continue
        if previous is not None and previous in placed:
            prev_clip, prev_placed = clips[previous], placed[previous]
            gap = clip.creation_time - (prev_clip.creation_time + prev_clip.duration_sec)
            if prev_placed.how in ("stopwatch", "follows") and -MAX_FOLLOW_OVERLAP_SEC < gap < MAX_FOLLOW_GAP_SEC:
                offset = _placement_seconds(prev_placed.offset_sec + prev_clip.duration_sec, fps)
                if offset is not None:
                    placed[i] = Placed(clip.clip_id, offset, "follows", None)
        if i not in placed and k_sec is not None:
            offset = _placement_seconds(Fraction(clip.creation_time) + k_sec.exact, fps)
            if offset is not None:
                placed[i] = Placed(clip.clip_id, offset, "clock", None,
                                   _placement_seconds(clip.creation_time + k_sec.legacy, fps))
        previous = i
    gap = _clock_gap(used_files, k_sec.legacy if k_sec is not None else None)
    return CameraPlacement([placed[i] for i in sorted(placed)], fits, with_reading, gap)


def rank_sources(clips, files_by_source, *, nudge_sec=0.0, fps=1.0):
    ranked = [(source, place_camera(clips, files, nudge_sec=nudge_sec, fps=fps))
              for source, files in files_by_source.items()]
    ranked.sort(key=lambda e: (-e[1].fits, e[1].clock_gap_sec is None,
                               round(e[1].clock_gap_sec / CLOCK_GAP_ROUND_SEC) if e[1].clock_gap_sec is not None else 0))
    return ranked
