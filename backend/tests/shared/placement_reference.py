"""Plain-Python statements of the placement recovery passes (recorder groups, creation-time
placement, per-camera recording order, raw refinement), with the module's handling of
missing and non-finite numbers: the oracles of the differential tests and the peers of the
benchmarks."""

from __future__ import annotations

import concurrent.futures
import math
import statistics
from pathlib import Path

import numpy as np
from scipy import signal

PLACED_STATUSES = frozenset({"auto_accepted", "pending_review", "manual_override", "timestamp_positioned",
                             "clockmark_positioned", "clock_positioned"})


def _num(v):
    return v is not None and isinstance(v, (int, float)) and not isinstance(v, bool)


def _finite(v):
    return _num(v) and math.isfinite(v)


# ---- recorder groups ------------------------------------------------------------------------

def apply_rigid_recorder_groups(results, clip_sizes, creation_times, frame_rate, seam_frames=15):
    tol = seam_frames / frame_rate if frame_rate > 0 else 0.6
    buckets = {}
    for r in results:
        size = clip_sizes.get(r.clip_id)
        if not (isinstance(size, int) and not isinstance(size, bool)) or size <= 0:
            continue
        if (r.duration_seconds is None or r.duration_seconds <= 0) and r.status != "parked":
            continue
        buckets.setdefault(size, []).append(r)
    moved = []
    for bucket in buckets.values():
        if len(bucket) < 2:
            continue
        groups = []
        for r in bucket:
            ct = creation_times.get(r.clip_id)
            if ct is None:
                continue
            for g in groups:
                if abs(creation_times[g[0].clip_id] - ct) <= 2.0:
                    g.append(r)
                    break
            else:
                groups.append([r])
        for g in groups:
            if len(g) < 2 or len({r.device_id for r in g}) < 2:
                continue
            durs = [r.duration_seconds for r in g if r.duration_seconds]
            if durs and max(durs) - min(durs) > 0.5:
                continue
            anchors = [r for r in g if r.status == "auto_accepted" and _finite(r.offset_seconds)
                       and _num(r.standard_score)]
            if not anchors:
                continue
            anchor = max(anchors, key=lambda r: r.standard_score)
            for r in g:
                if r is anchor or r.status == "manual_override":
                    continue
                if r.status != "parked":
                    if not _num(r.offset_seconds) or abs(r.offset_seconds - anchor.offset_seconds) <= tol:
                        continue
                r.offset_seconds = anchor.offset_seconds
                r.offset_frames = anchor.offset_frames
                r.status = "auto_accepted"
                r.confidence_bucket = anchor.confidence_bucket
                r.recovered_via = "stiffband"
                r.gate_status = None
                r.gate_reason = None
                moved.append(r)
    return moved


# ---- creation-time placement -------------------------------------------------------------------

INCONSISTENT = "audio does not match consistently"


def _is_anchor(r):
    return _finite(r.creation_time) and r.gate_reason != INCONSISTENT and _finite(r.offset_seconds)


def fit_ct_epoch(results, device_id, min_anchors=3, spread=10.0, min_span=60.0):
    anchors = [r for r in results if r.device_id == device_id and _is_anchor(r)]
    if len(anchors) < min_anchors:
        return None
    est = [r.creation_time - r.offset_seconds for r in anchors]
    best = None
    for c in range(len(anchors)):
        members = [i for i in range(len(anchors)) if abs(est[i] - est[c]) <= spread]
        s = max(est[i] for i in members) - min(est[i] for i in members)
        if best is None or len(members) > len(best[0]) or (len(members) == len(best[0]) and s < best[1]):
            best = (members, s)
    members, s = best
    if len(members) < min_anchors:
        return None
    cts = [anchors[i].creation_time for i in members]
    if max(cts) - min(cts) < min_span:
        return None
    return (device_id, statistics.median([est[i] for i in members]), len(members), s)


def apply_anchorseat(results, audio_device_ids, frame_rate, export_clock_devices=None, occupies=PLACED_STATUSES):
    spans = [(r.offset_seconds, r.offset_seconds + r.duration_seconds) for r in results
             if r.device_id in audio_device_ids and r.status in ("auto_accepted", "manual_override")
             and r.duration_seconds and _finite(r.offset_seconds)]
    if not spans:
        return []
    lo, hi = min(s for s, _ in spans), max(e for _, e in spans)
    skip = set(audio_device_ids) | set(export_clock_devices or ())
    cams = [r for r in results if r.device_id not in skip]
    if not cams:
        return []
    epochs = {}
    for d in sorted({r.device_id for r in results if r.device_id not in skip}):
        e = fit_ct_epoch(results, d)
        if e is not None:
            epochs[d] = e
    if not epochs:
        return []
    changed = []
    for r in cams:
        if r.gate_reason == INCONSISTENT:
            continue
        prior_gate = r.gate_reason in ("prior_inconsistent",)
        if r.status == "pending_review":
            if not prior_gate:
                continue
        elif r.status not in ("parked", "failed"):
            continue
        if not prior_gate and r.standard_score is not None and not r.standard_score < 20.0:
            continue
        if not _finite(r.creation_time) or r.device_id not in epochs:
            continue
        _, epoch, anchors, _ = epochs[r.device_id]
        prior = r.creation_time - epoch
        dur = r.duration_seconds or 5.0
        if prior + dur <= lo or prior >= hi:
            status = "out_of_set"
        else:
            status = "clock_positioned"
            for o in cams:
                if o.clip_id == r.clip_id or o.device_id != r.device_id or o.status not in occupies:
                    continue
                if not _finite(o.offset_seconds):
                    continue
                od = o.duration_seconds or 5.0
                if min(o.offset_seconds + od, prior + dur) - max(o.offset_seconds, prior) > 2.0:
                    status = "unhooked"
                    break
        frames = round(prior * frame_rate) if status == "clock_positioned" else None
        r.ct_prior_epoch, r.ct_prior_sec, r.ct_prior_anchors = epoch, prior, anchors
        r.status, r.recovered_via = status, "ct_prior"
        if status == "clock_positioned":
            r.offset_seconds, r.offset_frames = prior, frames
        changed.append(r)
    return changed


# ---- per-camera recording order ----------------------------------------------------------------

def _pos(r):
    return r.ct_prior_sec if r.status == "unhooked" and r.ct_prior_sec is not None else r.offset_seconds


def _clock(r):
    c = r.clockmark_prior_epoch if r.clockmark_prior_epoch is not None else r.creation_time
    return c if c is not None and math.isfinite(c) else None


def _ncc(r):
    v = r.placement_ncc
    return -1 if v is None or math.isnan(v) else v


def _trust(r):
    s = r.standard_score
    score = (0, 0.0) if s is None or math.isnan(s) else (1, s)
    return (r.status == "manual_override", r.status == "auto_accepted", _ncc(r), score)


def _conflicts(a, b, tol, use_clock, pa=None, pb=None):
    a0 = _pos(a) if pa is None else pa
    b0 = _pos(b) if pb is None else pb
    if min(a0 + (a.duration_seconds or 0), b0 + (b.duration_seconds or 0)) - max(a0, b0) > tol:
        return True
    ac, bc = _clock(a), _clock(b)
    return bool(use_clock and ac is not None and bc is not None and abs(ac - bc) > tol
                and (ac - bc) * (a0 - b0) < 0)


def enforce_lensorder(results, fps, camera_ids, envelopes=None, env_hz=100, recover=None, excluded=frozenset()):
    tol = 3 / fps if fps > 0 else 0.12
    groups = {}
    for r in results:
        if r.device_id not in camera_ids:
            continue
        if r.status == "unhooked":
            if r.ct_prior_sec is None:
                continue
        elif r.status not in PLACED_STATUSES:
            continue
        if not r.duration_seconds or not math.isfinite(_pos(r)):
            continue
        groups.setdefault(r.device_id, []).append(r)
    changed = []
    for dev, clips in groups.items():
        use_clock = dev not in excluded
        kept = []
        for r in sorted(clips, key=_trust, reverse=True):
            if r.status == "manual_override" or not any(_conflicts(r, k, tol, use_clock) for k in kept):
                kept.append(r)
                continue
            anchors = [k for k in kept if k.status in ("auto_accepted", "manual_override") and _clock(k) is not None] \
                if use_clock and _clock(r) is not None else []
            r.gate_reason, r.gate_status = "lensorder", "pending_review"
            if not anchors:
                r.status, r.gate_status = "parked", "parked"
                changed.append(r)
                continue
            cr = _clock(r)
            anchor = min(anchors, key=lambda k: (abs(_clock(k) - cr), -_ncc(k)))
            predicted = (_pos(anchor) + cr) - _clock(anchor)
            frames = round(predicted * fps)
            r.chronology_expected_sec, r.chronology_agrees = predicted, False
            r.offset_seconds, r.offset_frames = predicted, frames
            r.status, r.ct_prior_sec, r.recovered_via = "pending_review", predicted, "lensorder_prior"
            if envelopes and envelopes.get(r.clip_id) is not None:
                best = None
                for ref in results:
                    if ref.device_id == dev or ref.status not in PLACED_STATUSES:
                        continue
                    env_ref = envelopes.get(ref.clip_id)
                    if env_ref is None or not math.isfinite(_pos(ref)):
                        continue
                    got = recover(envelopes[r.clip_id], env_ref, round((predicted - _pos(ref)) * env_hz),
                                  round(2 * env_hz))
                    if got is None or (best is not None and not got[1] > best[1]):
                        continue
                    cand = _pos(ref) + got[0] / env_hz
                    if any(_conflicts(r, k, tol, use_clock, pa=cand) for k in kept):
                        continue
                    best = (cand, got[1])
                if best is not None:
                    r.offset_seconds, r.placement_ncc = best
                    r.offset_frames = round(best[0] * fps)
                    r.chronology_agrees, r.recovered_via = True, "lensorder_audio"
            if any(_conflicts(r, k, tol, use_clock) for k in kept):
                r.status, r.gate_status = "parked", "parked"
            else:
                kept.append(r)
            changed.append(r)
    return changed


# ---- raw refinement ----------------------------------------------------------------------------

def ncc_at(clip, ref, idx):
    clip, ref = np.asarray(clip, np.float32), np.asarray(ref, np.float32)
    m = len(clip)
    if m < 1 or idx < 0 or idx + m > len(ref):
        return 0.0
    w = ref[idx:idx + m]
    cn, wn = float(np.linalg.norm(clip)), float(np.linalg.norm(w))
    if cn <= 1e-9 or wn <= 1e-9:
        return 0.0
    return float(np.dot(clip, w)) / (cn * wn)


def refine_lag(head, ref, sr):
    head, ref = np.asarray(head, np.float32), np.asarray(ref, np.float32)
    if len(head) < 2 or len(ref) < len(head):
        return None
    cc = signal.correlate(ref, head, mode="valid", method="fft")
    p = int(np.argmax(cc))
    refined = float(p)
    if 0 < p < len(cc) - 1:
        d = cc[p - 1] - 2 * cc[p] + cc[p + 1]
        if d != 0:
            refined = p + 0.5 * (cc[p - 1] - cc[p + 1]) / d
    return refined / sr, ncc_at(head, ref, p)


def propose(target, ref, cpath, rpath, decode, sr, window, head_sec, floor, min_delta, settled, margin):
    dur = target.duration_seconds or 0.0
    head = head_sec if head_sec < dur else dur
    if head < 2.0 / sr:
        return None
    rel = target.offset_seconds - ref.offset_seconds
    try:
        clip_head = decode(cpath, sr, 0.0, head)
        lo = max(0.0, rel - window)
        ref_slice = decode(rpath, sr, lo, head + 2.0 * window)
    except Exception:
        return None
    got = refine_lag(clip_head, ref_slice, sr)
    if got is None:
        return None
    lag, ncc = got
    new_rel = lo + lag
    delta = new_rel - rel
    if abs(delta) > window or abs(delta) < min_delta or ncc < floor:
        return None
    cur = ncc_at(clip_head, ref_slice, round((rel - lo) * sr))
    if cur >= settled and ncc - cur < margin:
        return None
    return ref.offset_seconds + new_rel


def apply_crudepolish(jobs, decode, sr, frame_rate=25.0, max_workers=8, window=0.5, head_sec=30.0, floor=0.5,
                      min_delta=0.001, settled=0.9, margin=0.05):
    """The pass from its jobs on: (target, ref, clip path, ref path) each."""
    def run(job):
        t, r, c, p = job
        return t, propose(t, r, c, p, decode, sr, window, head_sec, floor, min_delta, settled, margin)

    with concurrent.futures.ThreadPoolExecutor(min(max_workers, max(1, len(jobs)))) as pool:
        outcomes = list(pool.map(run, jobs))
    moved = []
    for t, new in outcomes:
        if new is not None:
            t.offset_seconds, t.offset_frames = new, round(new * frame_rate)
            moved.append(t)
    return moved


def media_key(job):
    return Path(job[2])
