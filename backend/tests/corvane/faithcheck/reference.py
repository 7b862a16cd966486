"""Plain-Python statement of the placement gates, for differential tests.

Written from the gates' definitions, step by step, with the module's two sound-behaviour
choices: a creation time that is not finite counts as absent, and an empty list of
anchor offsets gives no clock-fit candidate. `cfg` carries the four configured
thresholds (min_overlap, deviation, min_anchors, tolerance).
"""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from statistics import median
from typing import Any

GATEABLE = ("auto_accepted", "pending_review", "timestamp_positioned")
PRIOR_SKIPPED = {"manual_override", "parked", "failed", "clockmark_positioned",
                 "clock_positioned", "out_of_set", "unhooked"}


@dataclass
class Cfg:
    min_overlap: float = 5.0
    deviation: float = 2.0
    min_anchors: int = 2
    tolerance: float = 5.0


def _usable(ct: Any) -> bool:
    return ct is not None and math.isfinite(ct)


def demote(r, status, reason):
    r.status = status
    r.gate_reason = reason
    r.gate_status = status


def coverage_overlap_sec(offset, dur, master):
    return max(0.0, min(offset + dur, master) - max(offset, 0.0))


def apply_coverage_gate(results, master, cfg):
    if master <= 0:
        return []
    demoted = []
    for r in results:
        if r.status not in GATEABLE or r.duration_seconds is None:
            continue
        overlap = coverage_overlap_sec(r.offset_seconds, r.duration_seconds, master)
        if overlap <= 0.0:
            demote(r, "failed", "coverage")
            demoted.append(r)
        elif overlap < cfg.min_overlap and r.status == "auto_accepted":
            demote(r, "pending_review", "coverage")
            demoted.append(r)
    return demoted


def clock_basis(r, ct, convention):
    if convention == "start":
        return ct
    if r.duration_seconds is None or r.duration_seconds <= 0:
        return None
    return ct - r.duration_seconds


def fit_device_mapping(anchors, cfg):
    best = None
    for convention in ("start", "end"):
        offsets = []
        for r, ct in anchors:
            if not _usable(ct):
                continue
            basis = clock_basis(r, ct, convention)
            if basis is not None:
                offsets.append(r.offset_seconds - basis)
        if not offsets or len(offsets) < cfg.min_anchors:
            continue
        center = median(offsets)
        consistent = [v for v in offsets if abs(v - center) <= cfg.deviation]
        required = max(math.ceil(2 * len(offsets) / 3), cfg.min_anchors)
        if len(consistent) < required:
            continue
        if best is None or len(consistent) > best[0]:
            best = (len(consistent), convention, median(consistent))
    return None if best is None else (best[1], best[2])


def apply_clock_gate(results, creation_times, master, cfg):
    groups: dict = {}
    for r in results:
        groups.setdefault(r.device_id, []).append(r)
    demoted = []
    for members in groups.values():
        anchors = [(r, creation_times.get(r.clip_id)) for r in members
                   if r.status == "auto_accepted" and _usable(creation_times.get(r.clip_id))]
        fit = fit_device_mapping(anchors, cfg)
        if fit is None:
            continue
        convention, offset = fit
        for r in members:
            if r.status not in GATEABLE:
                continue
            ct = creation_times.get(r.clip_id)
            if not _usable(ct):
                continue
            basis = clock_basis(r, ct, convention)
            if basis is None:
                continue
            predicted = basis + offset
            delta = r.offset_seconds - predicted
            if r.status == "auto_accepted":
                if abs(delta) > cfg.tolerance:
                    demote(r, "pending_review", "clock")
                    demoted.append(r)
            elif r.status == "timestamp_positioned":
                if abs(delta) > cfg.tolerance:
                    demote(r, "failed", "clock")
                    demoted.append(r)
                elif master > 0:
                    dur = r.duration_seconds or 0.0
                    if dur > 0 and coverage_overlap_sec(predicted, dur, master) <= 0.0:
                        demote(r, "failed", "clock")
                        demoted.append(r)
    return demoted


def resolve_ct(r, creation_times):
    own = r.creation_time
    if creation_times is None:
        return own
    return creation_times.get(r.clip_id, own)


def export_clock_evidence(results, creation_times=None):
    per_device: dict = {}
    for r in results:
        ct = resolve_ct(r, creation_times)
        dur = r.duration_seconds
        if not _usable(ct) or dur is None or dur <= 0:
            continue
        per_device.setdefault(r.device_id, []).append((ct, float(dur)))
    evidence = {}
    for device, clips in per_device.items():
        if len(clips) <= 2:
            continue
        clips.sort(key=lambda c: c[0])
        overlapping = sum(1 for (ca, da), (cb, db) in zip(clips, clips[1:])
                          if cb - ca < min(da, db) - 2.0)
        evidence[device] = (overlapping, len(clips) - 1)
    return evidence


def export_clock_device_ids(results, creation_times=None):
    return {d for d, (o, p) in export_clock_evidence(results, creation_times).items()
            if o >= 2 and 2 * o > p}


def local_anchor_deltas(results, creation_times):
    per_device: dict = {}
    for r in results:
        if r.status not in ("auto_accepted", "manual_override"):
            continue
        ct = resolve_ct(r, creation_times)
        if not _usable(ct):
            continue
        per_device.setdefault(r.device_id, []).append(ct - r.offset_seconds)
    return per_device


def apply_prior_consistency_gate(results, creation_times, device_ids=None, tolerances=None):
    export_devices = export_clock_device_ids(results, creation_times)
    deltas = local_anchor_deltas(results, creation_times)
    if sum(len(v) for v in deltas.values()) < 3:
        return []
    per_device = {d: v for d, v in deltas.items() if d not in export_devices}
    device_epoch = {d: median(v) for d, v in per_device.items() if len(v) >= 2}
    fallback = None
    if device_epoch:
        epochs = sorted(device_epoch.values())
        if epochs[-1] - epochs[0] <= 1800.0:
            fallback = median(epochs)
    changed = []
    for r in results:
        if r.status in PRIOR_SKIPPED:
            continue
        if device_ids is not None and r.device_id not in device_ids:
            continue
        if r.device_id in export_devices:
            continue
        ct = resolve_ct(r, creation_times)
        if not _usable(ct):
            continue
        local = device_epoch.get(r.device_id)
        epoch = local if local is not None else fallback
        if epoch is None:
            continue
        tol = 1800.0 if tolerances is None else tolerances.get(r.clip_id, 1800.0)
        if abs(ct - epoch - r.offset_seconds) <= tol:
            continue
        if r.status == "auto_accepted":
            if local is None and r.standard_score >= 20.0:
                r.gate_reason, r.gate_status = "prior_inconsistent", r.status
            else:
                demote(r, "pending_review", "prior_inconsistent")
                changed.append(r)
        elif r.standard_score < 20.0:
            demote(r, "parked", "prior_inconsistent")
            changed.append(r)
        else:
            r.gate_reason, r.gate_status = "prior_inconsistent", r.status
    return changed


def apply_same_device_overlap_gate(results, frame_rate, seam_frames, device_ids=None):
    tol = seam_frames / frame_rate if frame_rate > 0 else 0.6
    by_device: dict = {}
    for r in results:
        if r.status not in GATEABLE and r.status != "manual_override":
            continue
        if r.duration_seconds is None or not r.duration_seconds > 0:
            continue
        if device_ids is not None and r.device_id not in device_ids:
            continue
        by_device.setdefault(r.device_id, []).append(r)
    flagged: dict = {}
    max_partner: dict = {}
    special: set = set()
    for members in by_device.values():
        ordered = sorted(members, key=lambda r: r.offset_seconds)
        for i, a in enumerate(ordered):
            a_end = a.offset_seconds + a.duration_seconds
            for b in ordered[i + 1:]:
                if b.offset_seconds >= a_end - tol:
                    break
                flagged[a.clip_id] = a
                flagged[b.clip_id] = b
                for clip, partner in ((a, b), (b, a)):
                    if partner.status in ("manual_override", "timestamp_positioned"):
                        special.add(clip.clip_id)
                    else:
                        max_partner[clip.clip_id] = max(max_partner.get(clip.clip_id, 0.0),
                                                        partner.standard_score)
    demoted = []
    for cid, r in flagged.items():
        if r.status == "manual_override":
            continue
        if (r.status == "auto_accepted" and cid not in special and cid in max_partner
                and r.standard_score >= 3.0 * max(max_partner[cid], 1e-9)):
            if not r.gate_reason:
                r.gate_reason, r.gate_status = "same_device_overlap", r.status
            continue
        if r.status in ("auto_accepted", "timestamp_positioned"):
            demote(r, "pending_review", "same_device_overlap")
        elif not r.gate_reason:
            r.gate_reason, r.gate_status = "same_device_overlap", r.status
        demoted.append(r)
    return demoted


def apply_faithcheck(results, clip_paths, master, cfg, probe):
    coverage = apply_coverage_gate(results, master, cfg)
    per_device: dict = {}
    for r in results:
        if r.status == "auto_accepted":
            per_device[r.device_id] = per_device.get(r.device_id, 0) + 1
    eligible = {d for d, n in per_device.items() if n >= cfg.min_anchors}
    to_probe = [r.clip_id for r in results if r.device_id in eligible and r.clip_id in clip_paths]
    creation_times: dict = {}
    if to_probe:
        with ThreadPoolExecutor(max_workers=8) as ex:
            for cid, ct in zip(to_probe, ex.map(probe, [clip_paths[c] for c in to_probe])):
                creation_times[cid] = ct
    clock = apply_clock_gate(results, creation_times, master, cfg)
    return {"coverage": [r.clip_id for r in coverage], "clock": [r.clip_id for r in clock]}
