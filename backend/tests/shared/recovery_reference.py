"""Plain Python/numpy statements of the placement recovery: the envelope correlation curve
and its searches, the envelope recovery pass, the weak-clip chains, priors and acceptance
rules, and the file-order rescue. Tests compare the modules with them; the benchmarks run
them as the peers.

The pass takes its curve operations as arguments, so that a test can compare the pass
logic alone (over the module's own curves) and a benchmark can run it on scipy curves."""

from __future__ import annotations

import math
import statistics
from operator import attrgetter

import numpy as np
from scipy import signal


# ---- Curve, peaks and searches --------------------------------------------------------

def ncc_full_curve(clip_env, ref_env):
    m, r = len(clip_env), len(ref_env)
    if m == 0 or r < m:
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.float64)
    clip = np.asarray(clip_env, dtype=np.float64)
    ref = np.asarray(ref_env, dtype=np.float64)
    c = clip - clip.mean()
    norm_c = math.sqrt(float(np.sum(c * c)))
    if norm_c == 0.0:
        return np.arange(r - m + 1, dtype=np.int64), np.zeros(r - m + 1)
    num = signal.correlate(ref, c, mode="valid", method="fft")
    s1 = np.concatenate(([0.0], np.cumsum(ref)))
    s2 = np.concatenate(([0.0], np.cumsum(ref * ref)))
    w1 = s1[m:] - s1[:-m]
    w2 = s2[m:] - s2[:-m]
    var = np.maximum(w2 - w1 * w1 / m, 0.0)
    denom = norm_c * np.sqrt(var)
    ncc = np.zeros(r - m + 1)
    ok = denom > 1e-12
    ncc[ok] = num[ok] / denom[ok]
    return np.arange(r - m + 1, dtype=np.int64), ncc


def pearson_fsum(clip, window):
    """The Pearson correlation of two equally long stretches from math.fsum sums, each
    centred on its own mean; 0.0 where the normaliser is not above 1e-12."""
    clip = [float(x) for x in clip]
    window = [float(x) for x in window]
    mc = math.fsum(clip) / len(clip)
    mw = math.fsum(window) / len(window)
    a = [x - mc for x in clip]
    b = [x - mw for x in window]
    num = math.fsum(x * y for x, y in zip(a, b))
    denom = math.sqrt(math.fsum(x * x for x in a)) * math.sqrt(math.fsum(y * y for y in b))
    return num / denom if denom > 1e-12 else 0.0


def top_ncc_peaks(clip_env, ref_env, k=2, min_sep_samples=None, curve=ncc_full_curve):
    offsets, ncc = curve(clip_env, ref_env)
    if len(ncc) == 0:
        return []
    sep = min_sep_samples if min_sep_samples is not None else max(1, len(clip_env))
    work = ncc.copy()
    peaks = []
    for _ in range(k):
        idx = int(np.argmax(work))
        val = float(work[idx])
        if not np.isfinite(val) or val <= 0.0:
            break
        peaks.append((int(offsets[idx]), val))
        work[max(0, idx - sep):min(len(work) - 1, idx + sep) + 1] = -np.inf
    return peaks


def recover_global_argmax(clip_env, ref_env, floor, margin, curve=ncc_full_curve):
    peaks = top_ncc_peaks(clip_env, ref_env, k=2, curve=curve)
    if not peaks:
        return None
    lag0, value0 = peaks[0]
    if value0 < floor:
        return None
    second = peaks[1][1] if len(peaks) > 1 else -1.0
    if value0 - second < margin:
        return None
    return lag0, value0


def recover_ct_window(clip_env, ref_env, predicted_rel_samples, window_samples, floor, curve=ncc_full_curve):
    offsets, ncc = curve(clip_env, ref_env)
    if len(ncc) == 0:
        return None
    lo = predicted_rel_samples - window_samples
    hi = predicted_rel_samples + window_samples
    mask = (offsets >= lo) & (offsets <= hi)
    if not mask.any():
        return None
    local = np.where(mask, ncc, -np.inf)
    idx = int(np.argmax(local))
    val = float(local[idx])
    if not np.isfinite(val) or val < floor:
        return None
    return int(offsets[idx]), val


# ---- The envelope recovery pass ---------------------------------------------------------

class Pass:
    """The recovery pass as stated, over the given peak and window searches (each called
    as the pass calls them) and settings."""

    RECOVERABLE = ("placement", "clock")
    TOP_N = 6

    def __init__(self, placed_statuses, clock_basis, fit_device_mapping, top_ncc_peaks, recover_ct_window,
                 global_floor, global_margin):
        self.placed_statuses = placed_statuses
        self.clock_basis = clock_basis
        self.fit_device_mapping = fit_device_mapping
        self.top_ncc_peaks = top_ncc_peaks
        self.recover_ct_window = recover_ct_window
        self.global_floor = global_floor
        self.global_margin = global_margin

    def placed_intervals(self, results):
        return [r for r in results if r.status in self.placed_statuses and r.duration_seconds]

    def reference_candidates(self, target, placed):
        cands = [r for r in placed if r.clip_id != target.clip_id and r.duration_seconds]
        cands = sorted(cands, key=lambda r: r.duration_seconds or 0.0, reverse=True)
        return cands[:self.TOP_N]

    @staticmethod
    def covers(ref, global_offset_sec, dur_sec):
        r0 = ref.offset_seconds
        r1 = r0 + (ref.duration_seconds or 0.0)
        return r0 <= global_offset_sec and global_offset_sec + dur_sec <= r1

    def pick_ct_reference(self, refs, predicted_global_sec, dur_sec):
        for ref in refs:
            if self.covers(ref, predicted_global_sec, dur_sec):
                return ref
        return None

    @staticmethod
    def replace(r, new_offset_sec, ncc, frame_rate, gate):
        frames = round(new_offset_sec * frame_rate)
        r.offset_seconds = new_offset_sec
        r.offset_frames = frames
        r.placement_ncc = ncc
        r.gate_reason = gate
        r.gate_status = r.status

    def targets(self, results):
        return [r for r in results
                if r.status == "pending_review" and r.gate_reason in self.RECOVERABLE and r.duration_seconds]

    def recovery_reference_ids(self, results):
        targets = self.targets(results)
        if not targets:
            return set()
        placed = self.placed_intervals(results)
        need = {t.clip_id for t in targets}
        for t in targets:
            need |= {c.clip_id for c in self.reference_candidates(t, placed)}
        return need

    def apply(self, results, envelopes, creation_times, env_hz, floor, ct_window_sec, frame_rate=25.0):
        placed = self.placed_intervals(results)
        by_device = {}
        for r in results:
            by_device.setdefault(r.device_id, []).append(r)
        device_map = {}
        for dev, recs in by_device.items():
            anchors = []
            for r in recs:
                if r.status == "auto_accepted":
                    ct = creation_times.get(r.clip_id)
                    if ct is not None:
                        anchors.append((r, ct))
            device_map[dev] = self.fit_device_mapping(anchors)

        def env_of(cid):
            e = envelopes.get(cid)
            if e is None or len(e) == 0:
                return None
            return e

        recovered = []
        for t in self.targets(results):
            clip_env = env_of(t.clip_id)
            if clip_env is None:
                continue
            dur = t.duration_seconds or 0.0
            refs = self.reference_candidates(t, placed)
            if not refs:
                continue
            if self._creation_time_attempt(t, clip_env, dur, refs, device_map, creation_times, env_of, env_hz,
                                           floor, ct_window_sec, frame_rate):
                recovered.append(t)
                continue
            best, second_ncc = None, -1.0
            for ref in refs:
                ref_env = env_of(ref.clip_id)
                if ref_env is None:
                    continue
                for off, ncc0 in self.top_ncc_peaks(clip_env, ref_env, k=2):
                    if best is None or ncc0 > best[2]:
                        if best is not None:
                            second_ncc = max(second_ncc, best[2])
                        best = (ref, off, ncc0)
                    else:
                        second_ncc = max(second_ncc, ncc0)
            if best is None:
                continue
            ref, off, ncc = best
            if ncc < self.global_floor or ncc - second_ncc < self.global_margin:
                continue
            self.replace(t, ref.offset_seconds + off / env_hz, ncc, frame_rate, "placement_recovered_global")
            recovered.append(t)
        return recovered

    def _creation_time_attempt(self, t, clip_env, dur, refs, device_map, creation_times, env_of, env_hz, floor,
                               ct_window_sec, frame_rate):
        fit = device_map.get(t.device_id)
        ct = creation_times.get(t.clip_id)
        if fit is None or ct is None:
            return False
        convention, mapping = fit
        basis = self.clock_basis(t, ct, convention)
        if basis is None:
            return False
        predicted = basis + mapping
        ref = self.pick_ct_reference(refs, predicted, dur)
        if ref is None:
            return False
        ref_env = env_of(ref.clip_id)
        if ref_env is None:
            return False
        pred_rel = round((predicted - ref.offset_seconds) * env_hz)
        win = round(ct_window_sec * env_hz)
        got = self.recover_ct_window(clip_env, ref_env, pred_rel, win, floor)
        if got is None:
            return False
        off, ncc = got
        self.replace(t, ref.offset_seconds + off / env_hz, ncc, frame_rate, "placement_recovered_ct")
        return True


# ---- Weak-clip chains, priors and acceptance rules -----------------------------------------

CONFIDENT_STATUSES = ("auto_accepted", "manual_override")


def detect_gapless_chains(metas, gap_tol):
    by_dev = {}
    for m in metas:
        by_dev.setdefault(m.device_id, []).append(m)
    chains = []
    for members in by_dev.values():
        seq = [m for m in members if m.order is not None and m.creation_time is not None]
        unseq = [m for m in members if m.creation_time is not None and m.order is None]
        seq = sorted(seq, key=attrgetter("order"))
        current = []
        for m in seq:
            if not current:
                current = [m]
                continue
            prev = current[-1]
            gap = m.creation_time - (prev.creation_time + prev.duration_sec)
            if abs(gap) <= gap_tol:
                current.append(m)
            else:
                chains.append(current)
                current = [m]
        if current:
            chains.append(current)
        for m in unseq:
            chains.append([m])
    return chains


def place_chain(chain, tol):
    if len(chain) < 2:
        return {}
    positions, cum = [], 0.0
    for m in chain:
        positions.append(cum)
        cum = cum + m.duration_sec
    starts = [m.offset_sec - p for m, p in zip(chain, positions) if m.is_confident]
    if not starts:
        return {}
    if max(starts) - min(starts) > tol:
        return {}
    chain_start = statistics.median(starts)
    out = {}
    for m, p in zip(chain, positions):
        if not m.is_confident:
            out[m.clip_id] = chain_start + p
    return out


def clock_prior(weak, confident):
    if weak.creation_time is None:
        return None
    mappings = [c.offset_sec - c.creation_time for c in confident
                if c.device_id == weak.device_id and c.creation_time is not None]
    if not mappings:
        return None
    return weak.creation_time + statistics.median(mappings)


def best_prior(weak, order_prior, confident, score_floor):
    if order_prior is not None:
        return order_prior
    cp = clock_prior(weak, confident)
    if cp is not None:
        return cp
    if weak.score >= score_floor:
        return weak.offset_sec
    return None


def accept_recovery(measured_offset, measured_score, proposed_offset, agree_count, *, score_floor, tol, min_agree):
    if measured_score < score_floor:
        return True
    if abs(proposed_offset - measured_offset) <= tol:
        return True
    return agree_count >= min_agree


def recovery_is_confident(via, measured_score, measured_offset, placed_offset, *, score_floor, override_tol):
    if via == "pairwise-single":
        return False
    if not via.startswith("pairwise"):
        return True
    overrode = measured_score >= score_floor and abs(placed_offset - measured_offset) > override_tol
    return not overrode


def accept_refine(measured_off, measured_score, new_off, new_score, *, score_floor, agree_tol, order_prior=None,
                  violation_tol=None, gross_violation_tol=None, min_relocate_score=0.0):
    if measured_score < score_floor:
        return True
    if abs(new_off - measured_off) <= agree_tol:
        return True
    if new_score > measured_score:
        return True
    if order_prior is None or violation_tol is None:
        return False
    gross_tol = gross_violation_tol if gross_violation_tol is not None else violation_tol
    measured_violates = abs(measured_off - order_prior) > gross_tol
    new_in_sequence = abs(new_off - order_prior) <= violation_tol
    return measured_violates and new_in_sequence and new_score >= min_relocate_score


def _overlap(a0, a1, b0, b1):
    d = min(a1, b1) - max(a0, b0)
    return float(d) if d > 0 else 0.0


def select_candidates(prior, duration_sec, confident, window, max_n):
    w0 = prior - window
    w1 = prior + duration_sec + window
    scored = []
    for c in confident:
        ov = _overlap(w0, w1, c.offset_sec, c.offset_sec + c.duration_sec)
        if ov > 0.0:
            scored.append((ov, c))
    scored = sorted(scored, key=lambda x: x[0], reverse=True)
    return [c for _, c in scored[:max_n]]


def consensus(hypotheses, tol, min_agree):
    if not hypotheses:
        return None, 0
    offsets = sorted(float(h[0]) for h in hypotheses)
    best_members = []
    for anchor in offsets:
        members = [o for o in offsets if abs(o - anchor) <= tol]
        if len(members) > len(best_members):
            best_members = members
    if len(best_members) >= 2:
        return statistics.median(best_members), len(best_members)
    best = max(hypotheses, key=lambda h: h[1])
    return best[0], 1


# ---- File-order rescue ---------------------------------------------------------------------

def _is_monotone(points):
    for a, b in zip(points, points[1:]):
        if b.offset_sec < a.offset_sec:
            return False
    return True


def _violation_weight(pts):
    total = 0.0
    for a, b in zip(pts, pts[1:]):
        if b.offset_sec < a.offset_sec:
            total += a.offset_sec - b.offset_sec
    return total


def _neighbor_estimate(pts, i):
    n = len(pts)
    if n == 1:
        return pts[0].offset_sec
    if i == 0:
        return pts[1].offset_sec
    if i == n - 1:
        return pts[n - 2].offset_sec
    lo, hi = pts[i - 1], pts[i + 1]
    span = hi.order - lo.order
    if span == 0:
        return (lo.offset_sec + hi.offset_sec) / 2
    frac = (pts[i].order - lo.order) / span
    return lo.offset_sec + frac * (hi.offset_sec - lo.offset_sec)


def clean_anchors(points):
    pts = sorted(points, key=attrgetter("order"))
    if len(pts) < 2:
        return pts
    while not _is_monotone(pts):
        total_v = _violation_weight(pts)
        worst_idx, worst_reduction, worst_dev = -1, -1.0, -1.0
        for i in range(len(pts)):
            remaining = pts[:i] + pts[i + 1:]
            reduction = total_v - _violation_weight(remaining)
            dev = abs(pts[i].offset_sec - _neighbor_estimate(pts, i))
            if reduction > worst_reduction or (reduction == worst_reduction and dev > worst_dev):
                worst_idx, worst_reduction, worst_dev = i, reduction, dev
        if worst_idx == -1:
            break
        pts = pts[:worst_idx] + pts[worst_idx + 1:]
        if len(pts) < 2:
            break
    return pts


def interp_prior(order, anchors):
    if not anchors:
        return None
    anchors = sorted(anchors, key=attrgetter("order"))
    below = [a for a in anchors if a.order <= order]
    above = [a for a in anchors if a.order >= order]
    if not below:
        return above[0].offset_sec
    if not above:
        return below[-1].offset_sec
    lo, hi = below[-1], above[0]
    if lo.order == hi.order:
        return lo.offset_sec
    frac = (order - lo.order) / (hi.order - lo.order)
    return lo.offset_sec + frac * (hi.offset_sec - lo.offset_sec)


def plan_rescue(points, *, trusted_score, margin_sec, decision=tuple):
    orderable = [p for p in points if p.order is not None]
    trusted = [p for p in orderable if p.score >= trusted_score]
    anchors = clean_anchors(trusted)
    have_basis = len(anchors) >= 2
    decisions = []
    for p in points:
        if p.order is None or not have_basis:
            decisions.append(decision((p.clip_id, False, None)))
            continue
        prior = interp_prior(p.order, anchors)
        if prior is None:
            decisions.append(decision((p.clip_id, False, None)))
            continue
        decisions.append(decision((p.clip_id, abs(p.offset_sec - prior) > margin_sec, prior)))
    return decisions
