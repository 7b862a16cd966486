"""The re-sync merge stated in plain Python: the oracle of the differential tests and the
peer of the benchmark. It reads the same service-layer stand-ins as the module, through
this file's own globals (a test that spies on the timing names patches both)."""

import json
import logging
import math
import statistics
from dataclasses import dataclass
from fractions import Fraction
from pathlib import PurePosixPath

from vontra_ko.config import PLACED_STATUSES
from vontra_ko.pipeline.event import emit
from vontra_ko.project.sources import PROXIES_SOURCE_ID, UnknownSource, source_dir
from vontra_ko.xml.timing import exact_frame_rate, frame_from_seconds, rescale_frame

logger = logging.getLogger("vontra_ko.modules.corvane.keenalign")

FIRM_STATUSES = frozenset({"auto_accepted", "pending_review", "manual_override", "clockmark_positioned"})
KNOWN_FPS = (Fraction(24000, 1001), Fraction(24), Fraction(25), Fraction(30000, 1001), Fraction(30),
             Fraction(48000, 1001), Fraction(48), Fraction(50), Fraction(60000, 1001), Fraction(60))
_FRAME_EPSILON = Fraction(1, 10**9)
_RATE_EPSILON = Fraction(1, 10**9)
_MAX_WITNESSES = 5


class SmartKeys(dict):
    def __init__(self, audio_devices):
        super().__init__()
        self.audio_devices = audio_devices


@dataclass
class SmartMerge:
    results: list
    new_clips: int
    kept: int
    shift_frames: int


def _drift():
    from vontra_ko.modules.corvane import drift_state
    return drift_state


def _dec(x):
    if isinstance(x, float):
        return Fraction(float.__repr__(x))
    if isinstance(x, Fraction):
        return x
    return Fraction(x)


# ---- identity keys ---------------------------------------------------------------------

def _clip_id(r):
    try:
        return r.clip_id
    except AttributeError:
        return r.device_id + "/" + r.clip_name


def _dumps(items):
    return json.dumps(items, ensure_ascii=False)


def folder_key(config, device_id):
    if device_id == PROXIES_SOURCE_ID and not any(row.id == PROXIES_SOURCE_ID for row in config.sources):
        return None
    try:
        folder = source_dir(config, device_id)
    except UnknownSource:
        return None
    folder = PurePosixPath(folder)
    try:
        rel = folder.relative_to(config.project_path)
    except ValueError:
        rel = PurePosixPath(*folder.parts[-2:])
    return str(rel)


def clip_keys(config, results):
    roots = {}
    for row in config.sources:
        if row.kind not in ("camera", "audio"):
            continue
        pf = folder_key(config, row.id)
        if pf is None:
            continue
        roots.setdefault(pf, set()).add(str(row.path))
    by_path = {}
    for row in config.sources:
        if row.kind == "camera":
            by_path.setdefault(str(row.path), []).append(row.id)
    aliases = {i for ids in by_path.values() if len(ids) >= 2 for i in ids}
    audio_ids = {row.id for row in config.sources if row.kind == "audio"}
    audio = set(audio_ids)
    for r in results:
        if r.device_id.split("__L", 1)[0] in audio_ids:
            audio.add(r.device_id)
    keys = SmartKeys(audio)
    for r in results:
        cid = _clip_id(r)
        pf = folder_key(config, r.device_id)
        if pf is None:
            key = cid
        elif r.device_id in aliases:
            key = _dumps(["smart-camera-v1", r.device_id, pf, r.clip_name])
        elif len(roots.get(pf, ())) >= 2:
            key = _dumps(["smart-root-v1", str(source_dir(config, r.device_id)), r.clip_name])
        else:
            key = _dumps([pf, r.clip_name])
        keys[cid] = key
    return keys


def collision_keys(*inventories):
    unpacked = []
    for inv in inventories:
        rows, keys = inv
        unpacked.append((rows, keys))
    audio = set()
    for _, keys in unpacked:
        audio.update(getattr(keys, "audio_devices", ()))
    owners, blocked = {}, set()
    for rows, keys in unpacked:
        current = {}
        for row in rows:
            key = keys[_clip_id(row)]
            owners.setdefault(key, set()).add(row.device_id)
            current.setdefault(key, set()).add(row.device_id)
        for key, devices in current.items():
            if len(devices) >= 2 and not devices <= audio:
                blocked.add(key)
    if blocked:
        logger.warning("Ambiguous Smart keys; no placement inherited: %s", {k: owners[k] for k in blocked})
    return blocked


# ---- firmness ----------------------------------------------------------------------------

def is_firm(r):
    return r.status in FIRM_STATUSES or (r.status == "timestamp_positioned" and r.placed_by is not None)


def _unresolved(row):
    drift = _drift()
    return row.model_copy(update={
        "status": "parked", "offset_frames": 0, "offset_seconds": 0, "manual_override_frames": None,
        "auto_offset_frames": None, "auto_placement_snapshot": None, "post_sync_shift_frames": None,
        "drift": drift.stale_record(row.drift, "identity_unresolved")}, deep=True)


# ---- frame rates -------------------------------------------------------------------------

def _rate_or_none(fps):
    try:
        return exact_frame_rate(fps)
    except (TypeError, ValueError, ZeroDivisionError, OverflowError):
        return None


def _trusted_seconds(row):
    s = row.offset_seconds
    if not math.isfinite(s):
        return False
    f = row.offset_frames
    return not (row.manual_override_frames == f and f != 0 and f * s <= 0)


def _near_rate(base, rate):
    return abs(base - rate) <= abs(rate) * (Fraction(1, 500) + _RATE_EPSILON)


def infer_previous_fps(prev):
    ratios = []
    for row in prev:
        if not _trusted_seconds(row):
            continue
        s, f = row.offset_seconds, row.offset_frames
        if abs(s) >= 1 and abs(f) >= 1 and f / s > 0:
            ratios.append(Fraction(f) / _dec(s))
    if ratios:
        base = statistics.median(ratios)
        nearest = min(KNOWN_FPS, key=lambda c: abs(c - base))
        return nearest if _near_rate(base, nearest) else base
    pairs = [row for row in prev if _trusted_seconds(row)]
    candidates = [c for c in KNOWN_FPS
                  if pairs and any(r.offset_frames != 0 for r in pairs)
                  and all(abs(_dec(r.offset_seconds) * c - r.offset_frames) <= _FRAME_EPSILON for r in pairs)]
    return candidates[0] if len(candidates) == 1 else None


def _same_base(prev, fps):
    rate = _rate_or_none(fps)
    pairs = [r for r in prev if _trusted_seconds(r)]
    if rate is None:
        return False
    if prev and not pairs:
        return False
    errors = [abs(_dec(r.offset_seconds) * rate - r.offset_frames) for r in pairs]
    if all(e <= Fraction(1, 2) + _FRAME_EPSILON for e in errors):
        return True
    base = infer_previous_fps(prev)
    if base is not None:
        if abs(base - rate) <= rate * Fraction(1, 1000000000):
            return True
        return base in KNOWN_FPS and _near_rate(base, rate)
    return all(e <= 1 + _FRAME_EPSILON for e in errors)


def fps_changed(prev, fps):
    if _rate_or_none(fps) is None:
        return False
    if not prev:
        return False
    return not _same_base(prev, fps)


def _reframe_base(prev, fps):
    if _same_base(prev, fps):
        return None
    base = infer_previous_fps(prev) if _rate_or_none(fps) is not None else None
    if base is not None:
        return base
    if prev:
        emit("warning", "corvane.smart.reframe_unknown_base")
    return None


# ---- kept results and snapshots --------------------------------------------------------

def _fps_map(fps):
    rate = _dec(fps)
    return {"numerator": str(rate.numerator), "denominator": str(rate.denominator)}


def _snapshot_frame_rate(snapshot):
    if snapshot is None:
        return None
    d = snapshot["document_fps"]
    return exact_frame_rate(Fraction(int(d["numerator"]), int(d["denominator"])))


def _reframe_snapshot(snapshot, fps):
    drift = _drift()
    base = _snapshot_frame_rate(snapshot)
    if base is None or base == fps:
        return
    row = snapshot["row"]
    row["offset_frames"] = frame_from_seconds(row["offset_seconds"], fps)
    for name in ("clockmark_offset_frames", "post_sync_shift_frames", "auto_offset_frames",
                 "manual_override_frames"):
        if row.get(name) is not None:
            row[name] = rescale_frame(row[name], base, fps)
    row["drift"] = drift.translate_record(row.get("drift"), Fraction(0), offset_frames=row["offset_frames"],
                                          document_fps=_dec(fps))
    snapshot["document_fps"] = _fps_map(fps)


def _kept_result(r, *, fps, old_fps, reframe_unknown=False, **ids):
    drift = _drift()
    changing = (old_fps is not None or reframe_unknown) and _rate_or_none(fps) is not None \
        and _trusted_seconds(r)
    snapshot = r.auto_placement_snapshot
    snapshot_base = _snapshot_frame_rate(snapshot)
    if changing:
        ids["offset_frames"] = frame_from_seconds(r.offset_seconds, fps)
        for name in ("auto_offset_frames", "manual_override_frames", "clockmark_offset_frames",
                     "post_sync_shift_frames"):
            value = getattr(r, name)
            if value is None:
                continue
            if snapshot is not None and (name == "auto_offset_frames" or (
                    name == "clockmark_offset_frames" and value == snapshot["row"]["offset_frames"])):
                if snapshot_base == fps:
                    ids[name] = snapshot["row"]["offset_frames"]
                else:
                    ids[name] = frame_from_seconds(snapshot["row"]["offset_seconds"], fps)
            elif name in ("manual_override_frames", "clockmark_offset_frames") and value == r.offset_frames:
                ids[name] = ids["offset_frames"]
            elif old_fps is not None:
                ids[name] = rescale_frame(value, old_fps, fps)
    current = r.model_copy(update=ids, deep=True)
    snap = current.auto_placement_snapshot
    if snap is not None and changing and snapshot_base != fps:
        _reframe_snapshot(snap, fps)
        current.auto_offset_frames = snap["row"]["offset_frames"]
    if changing and (old_fps is not None or current.offset_frames != r.offset_frames) \
            and current.drift is not None:
        current.drift = drift.translate_record(current.drift, Fraction(0), offset_frames=current.offset_frames,
                                               document_fps=_dec(fps))
    if current.device_id != r.device_id or current.clip_id != r.clip_id:
        current.drift = drift.stale_record(current.drift, "identity_unresolved")
    return current


def _witness_seconds(row, previous_fps):
    if row.manual_override_frames is None:
        return row.offset_seconds
    snapshot = row.auto_placement_snapshot
    if snapshot is not None and snapshot.get("version") == 1:
        return snapshot["row"]["offset_seconds"]
    if row.manual_override_frames == row.offset_frames and row.auto_offset_frames is not None:
        if row.auto_offset_frames == 0:
            return 0.0
        if previous_fps is not None:
            return float(Fraction(row.auto_offset_frames) / previous_fps)
    return None


# ---- the merge of a new run --------------------------------------------------------------

def merge_smart(prev, prev_keys, new, new_keys, *, fps, mixer_arrived, origin_keys=None, blocked_keys=()):
    drift = _drift()
    rate = _rate_or_none(fps)
    if rate is not None and rate != 0:
        fps = rate
    blocked = set(blocked_keys) | collision_keys((prev, prev_keys), (new, new_keys))
    previous = {}
    for r in prev:
        key = prev_keys[r.clip_id]
        if key not in blocked:
            previous[key] = r
    pairs = []
    for n in new:
        key = new_keys[n.clip_id]
        if key in previous:
            pairs.append((previous[key], n))
    if origin_keys is None:
        origin_keys = {new_keys[i] for i in getattr(new, "solver_origin_ids", ()) if i in new_keys}
    previous_fps = fps if _same_base(prev, fps) else infer_previous_fps(prev)
    positions = {}
    for p, n in pairs:
        positions[p.clip_id] = _witness_seconds(p, previous_fps) if origin_keys else p.offset_seconds
    pairs = [(p, n) for p, n in pairs if positions[p.clip_id] is not None]
    witness_pairs = [(p, n) for p, n in pairs if p.status == "auto_accepted" and n.status == "auto_accepted"]
    if not witness_pairs:
        witness_pairs = [(p, n) for p, n in pairs if is_firm(p) and n.status in PLACED_STATUSES]
    witnesses = [(n.offset_seconds, positions[p.clip_id] - n.offset_seconds) for p, n in witness_pairs]
    old_fps = _reframe_base(prev, fps)
    unknown_base = not _same_base(prev, fps) and old_fps is None

    results, kept, new_clips, warned = [], 0, 0, False
    for n in new:
        key = new_keys[n.clip_id]
        if key in blocked:
            results.append(_unresolved(n))
            continue
        p = previous.get(key)
        if p is not None and (is_firm(p) or not mixer_arrived or n.status != "auto_accepted"):
            results.append(_kept_result(p, fps=fps, old_fps=old_fps, reframe_unknown=unknown_base,
                                        device_id=n.device_id, clip_id=n.clip_id))
            kept += 1
            continue
        placed = n.status in PLACED_STATUSES
        copy = n.model_copy(deep=True)
        if placed:
            closest = sorted(witnesses, key=lambda w: abs(w[0] - n.offset_seconds))[:_MAX_WITNESSES]
            shift = statistics.median([w[1] for w in closest]) if closest else 0.0
            if not closest and not warned:
                emit("warning", "corvane.smart.no_witness")
                warned = True
            copy.offset_seconds = float(copy.offset_seconds + shift)
            copy.offset_frames = frame_from_seconds(copy.offset_seconds, fps)
            if shift != 0:
                copy.drift = drift.stale_record(copy.drift, "relative_placement_changed")
            new_clips += 1
        results.append(copy)

    placed_results = [r for r in results if r.status in PLACED_STATUSES]
    nearest = sorted(witnesses, key=lambda w: abs(w[0]))[:_MAX_WITNESSES]
    deltas = [positions[p.clip_id] - n.offset_seconds for p, n in witness_pairs
              if new_keys[n.clip_id] in origin_keys and n.offset_seconds == 0]
    if origin_keys and nearest:
        origin_seconds = statistics.median(deltas) if deltas else statistics.median([w[1] for w in nearest])
    else:
        origin_seconds = 0.0
    if not (isinstance(fps, (int, float, Fraction)) and not isinstance(fps, bool)
            and math.isfinite(fps) and fps > 0):
        raise ValueError("fps must be a positive, finite frame rate")
    origin_frame = frame_from_seconds(origin_seconds, fps)
    shift_frames = max(0, -origin_frame, math.ceil(-origin_seconds * fps))
    while origin_seconds + shift_frames / fps < 0:
        shift_frames += 1
    while shift_frames > max(0, -origin_frame) and origin_seconds + (shift_frames - 1) / fps >= 0:
        shift_frames -= 1

    if shift_frames != 0:
        for r in placed_results:
            drift.discard_unverified_auto(r)
            before = r.offset_seconds
            r.offset_frames = r.offset_frames + shift_frames
            r.offset_seconds = float(r.offset_seconds + shift_frames / fps)
            if r.post_sync_shift_frames is not None:
                r.post_sync_shift_frames = r.post_sync_shift_frames + shift_frames
            if r.clockmark_offset_frames is not None:
                r.clockmark_offset_frames = r.clockmark_offset_frames + shift_frames
            r.drift = drift.translate_record(r.drift, _dec(r.offset_seconds) - _dec(before),
                                             offset_frames=r.offset_frames, document_fps=_dec(fps),
                                             global_axis=True)
            snap = r.auto_placement_snapshot
            if snap is not None:
                _reframe_snapshot(snap, fps)
                move = Fraction(shift_frames) / _dec(fps)
                row = snap["row"]
                row["offset_seconds"] = row["offset_seconds"] + float(move)
                for name in ("offset_frames", "clockmark_offset_frames", "post_sync_shift_frames",
                             "auto_offset_frames", "manual_override_frames"):
                    if row.get(name) is not None:
                        row[name] = row[name] + shift_frames
                row["drift"] = drift.translate_record(row.get("drift"), move, offset_frames=row["offset_frames"],
                                                      document_fps=_dec(fps), global_axis=True)
                snap["document_fps"] = _fps_map(fps)
                for ref in snap["context"].get("reference_rows", {}).values():
                    ref["offset_seconds"] = ref["offset_seconds"] + float(move)
                r.auto_offset_frames = row["offset_frames"]
            elif r.auto_offset_frames is not None:
                r.auto_offset_frames = r.auto_offset_frames + shift_frames
            if r.manual_override_frames is not None:
                r.manual_override_frames = r.offset_frames
    return SmartMerge(results, new_clips, kept, shift_frames)


# ---- carrying results without a run ------------------------------------------------------

def keep_without_run(prev, prev_keys, present_keys, *, fps, blocked_keys=()):
    rate = _rate_or_none(fps)
    if rate is not None and rate != 0:
        fps = rate
    old_fps = _reframe_base(prev, fps)
    unknown_base = not _same_base(prev, fps) and old_fps is None
    blocked = set(blocked_keys) | collision_keys((prev, prev_keys))
    results = []
    for r in prev:
        key = prev_keys[r.clip_id]
        if key not in present_keys:
            continue
        if key in blocked:
            results.append(_unresolved(r))
        else:
            results.append(_kept_result(r, fps=fps, old_fps=old_fps, reframe_unknown=unknown_base))
    kept = sum(1 for r in results if prev_keys[r.clip_id] not in blocked)
    return SmartMerge(results, 0, kept, 0)
