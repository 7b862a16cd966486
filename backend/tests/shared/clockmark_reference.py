"""Straight pure-Python transcription of the clockmark and chronology modules.

The differential tests compare the extension modules with it on generated inputs (so
Python's own re, int, float formatting and datetime decide every detail), and the
benchmark in bench/clockmark runs it side by side with them.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import PurePath
from statistics import median

_CLOCKMARK_RE = re.compile(r"^(\d{2}):(\d{2}):(\d{2})([:;])(\d{2})$")
_DAY_SEC = 86400
CLOCKMARK_FREERUN_TOLERANCE_SEC = 2.0
CLOCKMARK_CLUSTER_TOLERANCE_FRAMES = 3


@dataclass
class ClockmarkInfo:
    clockmark_str: str
    clockmark_frames: int
    clockmark_seconds: float
    fps: float
    drop_frame: bool


@dataclass
class ClockmarkClipMeta:
    clip_id: str
    clockmark: ClockmarkInfo | None
    creation_epoch: float | None


@dataclass
class ClockmarkDeviceMode:
    mode: str
    clockmark_epoch_by_clip: dict[str, float] = field(default_factory=dict)
    reason: str | None = None


@dataclass
class DeviceClockmarkAnchors:
    mode: str
    anchors: list[tuple[float, float]] = field(default_factory=list)


def parse_timecode(clockmark_str, fps):
    if not clockmark_str or not fps or fps <= 0:
        return None
    m = _CLOCKMARK_RE.match(clockmark_str)
    if not m:
        return None
    hh, mm, ss, ff = int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(5))
    drop = m.group(4) == ";"
    nominal = round(fps)
    if hh > 23 or mm > 59 or ss > 59 or ff >= nominal:
        return None
    total_minutes = hh * 60 + mm
    frames = (hh * 3600 + mm * 60 + ss) * nominal + ff
    if drop:
        if nominal not in (30, 60):
            return None
        drop_per_min = 2 * round(nominal / 30)
        if ss == 0 and total_minutes % 10 != 0 and ff < drop_per_min:
            return None
        frames -= drop_per_min * (total_minutes - total_minutes // 10)
        real_fps = nominal * 1000 / 1001
    else:
        real_fps = fps
    return ClockmarkInfo(clockmark_str=clockmark_str, clockmark_frames=frames,
                         clockmark_seconds=frames / real_fps, fps=real_fps, drop_frame=drop)


def clockmark_epoch(clockmark_seconds, creation_epoch):
    day_start = creation_epoch - (creation_epoch % _DAY_SEC)
    candidate = day_start + clockmark_seconds
    for shift in (-_DAY_SEC, 0, _DAY_SEC):
        if abs(candidate + shift - creation_epoch) <= 43200:
            return candidate + shift
    return candidate


def classify_clockmark_mode(clips):
    tol = CLOCKMARK_FREERUN_TOLERANCE_SEC
    valid = []
    for clip in clips:
        if clip.clockmark is not None and clip.creation_epoch is not None:
            valid.append((clip, clockmark_epoch(clip.clockmark.clockmark_seconds,
                                                clip.creation_epoch)))
    if not valid:
        return ClockmarkDeviceMode(mode="none")
    if len(valid) == 1:
        clip, te = valid[0]
        return ClockmarkDeviceMode(mode="single", clockmark_epoch_by_clip={clip.clip_id: te})
    valid.sort(key=lambda p: p[0].creation_epoch)
    first_clip, first_te = valid[0]
    last_clip = valid[-1][0]
    d_ct_total = last_clip.creation_epoch - first_clip.creation_epoch
    if d_ct_total < 1.0:
        return ClockmarkDeviceMode(
            mode="untrusted",
            reason=f"ct degenerate: {first_clip.clip_id}..{last_clip.clip_id} nello stesso "
                   f"secondo (\u0394creation_time {d_ct_total:.3f}s < 1.0s) \u2014 "
                   f"CLOCKMARK non verificabile")
    worst = None
    ref_clip, ref_te = first_clip, first_te
    skipped = []
    checkpoint_at = {0: first_te}
    for idx in range(1, len(valid)):
        clip, te = valid[idx]
        d_ct = clip.creation_epoch - ref_clip.creation_epoch
        if d_ct < 1.0:
            skipped.append((clip, te, ref_te, idx))
            continue
        delta = abs((te - ref_te) - d_ct)
        if delta > tol and (worst is None or delta > worst[0]):
            worst = (delta, ref_clip.clip_id, clip.clip_id)
        ref_clip, ref_te = clip, te
        checkpoint_at[idx] = te
    if worst is not None:
        delta, id1, id2 = worst
        return ClockmarkDeviceMode(
            mode="untrusted",
            reason=f"clockmark/creation_time discordanti tra {id1} e {id2}: scarto "
                   f"{delta:.2f}s > tolleranza {tol}s (pairwise)")
    last_cp_clip, last_cp_te = ref_clip, ref_te
    d_ct_cum = last_cp_clip.creation_epoch - first_clip.creation_epoch
    if d_ct_cum < 1.0:
        return ClockmarkDeviceMode(
            mode="untrusted",
            reason=f"span verificato insufficiente: nessun checkpoint oltre "
                   f"{first_clip.clip_id} (\u0394creation_time {d_ct_cum:.3f}s < 1.0s)")
    delta_cum = abs((last_cp_te - first_te) - d_ct_cum)
    if delta_cum > tol:
        return ClockmarkDeviceMode(
            mode="untrusted",
            reason=f"clockmark/creation_time discordanti cumulativamente tra "
                   f"{first_clip.clip_id} e {last_cp_clip.clip_id}: scarto {delta_cum:.2f}s "
                   f"> tolleranza {tol}s (cumulative)")
    result = {valid[i][0].clip_id: te for i, te in sorted(checkpoint_at.items())}
    positions = sorted(checkpoint_at)
    for clip, te, anchor_te, idx in skipped:
        next_te = None
        for p in positions:
            if p > idx:
                next_te = checkpoint_at[p]
                break
        if next_te is None:
            continue
        if anchor_te - tol <= te <= next_te + tol:
            result[clip.clip_id] = te
    return ClockmarkDeviceMode(mode="free_run", clockmark_epoch_by_clip=result)


def _cluster_bias(anchors):
    if not anchors:
        return None
    return median(sorted(float(off) - float(te) for te, off in anchors))


def compute_clockmark_clusters(devices, timeline_fps):
    if timeline_fps <= 0:
        return []
    tol = CLOCKMARK_CLUSTER_TOLERANCE_FRAMES / timeline_fps
    biases = {}
    for dev_id, rec in devices.items():
        min_anchors = 2 if rec.mode == "single" else 1
        if rec.mode not in ("free_run", "single"):
            continue
        if len(rec.anchors) < min_anchors:
            continue
        bias = _cluster_bias(rec.anchors)
        if bias is not None:
            biases[dev_id] = bias
    parent = {d: d for d in biases}

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    def union(a, b):
        ra, rb = find(a), find(b)
        if ra != rb:
            parent[ra] = rb

    devs = sorted(biases)
    for i in range(len(devs)):
        for j in range(i + 1, len(devs)):
            if abs(biases[devs[i]] - biases[devs[j]]) <= tol:
                union(devs[i], devs[j])
    groups = {}
    for d in devs:
        groups.setdefault(find(d), set()).add(d)
    return sorted((g for g in groups.values() if len(g) >= 2), key=min)


def debias_clockmark_epochs(clockmark_epoch_by_clip, creation_epoch_by_clip):
    deltas = [float(te) - float(creation_epoch_by_clip[cid])
              for cid, te in clockmark_epoch_by_clip.items()
              if creation_epoch_by_clip.get(cid) is not None]
    bias = median(sorted(deltas)) if deltas else 0.0
    return {cid: float(te) - bias for cid, te in clockmark_epoch_by_clip.items()}


_PATTERNS = [re.compile(p, re.IGNORECASE) for p in (
    r"^C(\d{4,})\.", r"^B(\d{4,})\.", r"^IMG_(\d+)\.", r"^[A-Z]\d+_(\d+)\.", r"^GX(\d+)\.",
    r"^DJI_(\d+)\.")]
_CHAPTERED = re.compile(r"^(?:G[XHP](\d{2})|GOPR)(\d{4})\.", re.IGNORECASE)
_FALLBACK = re.compile(r"(\d+)(?!.*\d)")


def parse_filename_order(name):
    if name.startswith("._"):
        return None
    m = _CHAPTERED.match(name)
    if m:
        return int(m.group(2)) * 100 + int(m.group(1) or 0)
    for pattern in _PATTERNS:
        m = pattern.match(name)
        if m:
            return int(m.group(1))
    m = _FALLBACK.search(PurePath(name).stem)
    return int(m.group(1)) if m else None


def detect_rollover(*, prev_order, prev_mtime, curr_order, curr_mtime, max_order=9999,
                    mtime_tolerance_sec=5.0):
    if not curr_order < prev_order:
        return False
    elapsed = (curr_mtime - prev_mtime).total_seconds()
    if not 0 <= elapsed <= mtime_tolerance_sec:
        return False
    return prev_order >= max_order - 5


def build_chronology_times(clip_path, master_start):
    """(mtime, file-name order, seconds from master_start to mtime as instants, or as the
    plain difference where a time has no instant, as near datetime.min or datetime.max)."""
    mtime = datetime.fromtimestamp(os.stat(clip_path).st_mtime)
    order = parse_filename_order(PurePath(clip_path).name)
    naive = mtime - master_start  # a start with a zone raises here, as a naive subtraction does
    try:
        return mtime, order, (mtime.astimezone() - master_start.astimezone()).total_seconds()
    except (ValueError, OverflowError):
        return mtime, order, naive.total_seconds()


@dataclass(frozen=True)
class ClipChronology:
    clip_path: object
    mtime: datetime
    filename_order: int | None
    expected_start_sec: float | None
    chronology_confidence: str


def build_chronology(*, clip_path, master_start, mode="smart_auto", emit=lambda *a, **k: None):
    mtime, order, delta = build_chronology_times(clip_path, master_start)

    def unavailable(reason):
        emit("warning", "corvane.chronology.prior_unavailable", clip=str(clip_path), reason=reason)
        return ClipChronology(clip_path, mtime, order, None, "low")

    if mode == "as_is":
        return unavailable("mode_as_is")
    if mode not in ("smart_auto", "by_mtime"):
        return unavailable("mtime_before_master_start")
    if delta >= 0:
        high = mode == "smart_auto" and order is not None
        return ClipChronology(clip_path, mtime, order, delta, "high" if high else "medium")
    emit("warning", "corvane.chronology.prior_outside_window", clip=str(clip_path),
         prior_offset_s=round(delta, 3), window_s=0.0)
    return unavailable("mtime_before_master_start")
