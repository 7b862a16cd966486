"""The envelope placement gate written in plain Python and numpy, statement by statement,
as the benchmark's peer. Settings come in as arguments; faithcheck's clock helpers are the
real ones, as both sides share them."""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from vontra_ko.modules.corvane.faithcheck import _clock_basis, _fit_device_mapping


def rms_envelope(waveform, sr, env_hz):
    if waveform is None or len(waveform) == 0:
        return np.zeros(0, dtype=np.float64)
    hop = max(1, int(round(sr / env_hz)))
    n = (len(waveform) // hop) * hop
    if n == 0:
        return np.zeros(0, dtype=np.float64)
    x = waveform[:n].astype(np.float64).reshape(-1, hop)
    return np.sqrt(np.mean(x ** 2, axis=1))


def _pearson(a, b):
    a = a - a.mean()
    b = b - b.mean()
    na = math.sqrt(float(np.dot(a, a)))
    nb = math.sqrt(float(np.dot(b, b)))
    if na == 0.0 or nb == 0.0:
        return 0.0
    return float(np.dot(a, b)) / (na * nb)


def _stretches(clip_env, ref_env, start, min_len):
    clip_start, ref_start = max(0, -start), max(0, start)
    length = min(len(clip_env) - clip_start, len(ref_env) - ref_start)
    if length < min_len:
        return None
    return clip_env[clip_start:clip_start + length], ref_env[ref_start:ref_start + length]


def _ncc_at(clip_env, ref_env, start, min_overlap_frac=0.5):
    pair = _stretches(clip_env, ref_env, start, max(2, math.ceil(min_overlap_frac * len(clip_env))))
    return math.nan if pair is None else _pearson(*pair)


def compute_placement_ncc(clip_env, ref_env, offset_samples, tol_samples, min_overlap_frac=0.5):
    if len(clip_env) == 0 or len(ref_env) == 0:
        return math.nan
    min_len = max(2, math.ceil(min_overlap_frac * len(clip_env)))
    best, found = -1.0, False
    for d in range(-tol_samples, tol_samples + 1):
        pair = _stretches(clip_env, ref_env, offset_samples + d, min_len)
        if pair is None:
            continue
        val = _pearson(*pair)
        if val > best:
            best, found = val, True
    return best if found else math.nan


class Gate:
    """The gate and the refinement with the module's settings passed in."""

    def __init__(self, placed_statuses, audio_extensions, tol_samples, clock_tolerance):
        self.placed_statuses = placed_statuses
        self.audio_extensions = audio_extensions
        self.tol_samples = tol_samples
        self.clock_tolerance = clock_tolerance

    def _placed_intervals(self, results):
        return [r for r in results if r.status in self.placed_statuses and r.duration_seconds]

    def _is_audio_source(self, r):
        name = r.clip_name
        return "." in name and name[name.rfind("."):].lower() in self.audio_extensions

    def select_reference(self, target, placed, audio_preferred=False):
        t0 = target.offset_seconds
        t1 = t0 + (target.duration_seconds or 0.0)

        def longest_covering(pool):
            best, best_dur = None, -1.0
            for c in pool:
                if c.clip_id == target.clip_id or c.duration_seconds is None:
                    continue
                r0 = c.offset_seconds
                r1 = r0 + c.duration_seconds
                if r0 <= t0 and r1 >= t1 and c.duration_seconds > best_dur:
                    best, best_dur = c, c.duration_seconds
            return best

        if audio_preferred:
            audio_ref = longest_covering([c for c in placed if self._is_audio_source(c)])
            if audio_ref is not None:
                return audio_ref
        return longest_covering(placed)

    def _pair(self, r, placed, envelopes):
        """The clip's envelope, its reference and the reference's envelope, or None."""
        def env_of(cid):
            e = envelopes.get(cid)
            return e if e is not None and len(e) > 0 else None

        clip_env = env_of(r.clip_id)
        if clip_env is None:
            return None
        ref = self.select_reference(r, placed, audio_preferred=True)
        if ref is None:
            return None
        ref_env = env_of(ref.clip_id)
        return None if ref_env is None else (clip_env, ref, ref_env)

    def _device_clock_maps(self, results, creation_times):
        by_device = {}
        for r in results:
            by_device.setdefault(r.device_id, []).append(r)
        device_map = {}
        for dev, rs in by_device.items():
            anchors = []
            for r in rs:
                if r.status == "auto_accepted":
                    ct = creation_times.get(r.clip_id)
                    if ct is not None:
                        anchors.append((r, ct))
            device_map[dev] = _fit_device_mapping(anchors)
        return device_map

    def _clock_agrees(self, r, fit, ct):
        convention, mapping = fit
        basis = _clock_basis(r, ct, convention)
        if basis is None:
            return False
        return abs(r.offset_seconds - (basis + mapping)) <= self.clock_tolerance

    def apply_seatcheck(self, results, envelopes, env_hz, floor, creation_times=None):
        placed = self._placed_intervals(results)
        device_map = self._device_clock_maps(results, creation_times) if creation_times else {}
        demoted = []

        def rescued_by_clock(r):
            if not creation_times:
                return False
            fit = device_map.get(r.device_id)
            ct = creation_times.get(r.clip_id)
            if fit is None or ct is None:
                return False
            return self._clock_agrees(r, fit, ct)

        for r in results:
            if r.status not in ("auto_accepted",) or not r.duration_seconds:
                continue
            pair = self._pair(r, placed, envelopes)
            if pair is None:
                continue
            clip_env, ref, ref_env = pair
            off_samples = int(round((r.offset_seconds - ref.offset_seconds) * env_hz))
            ncc = compute_placement_ncc(clip_env, ref_env, off_samples, self.tol_samples)
            if math.isnan(ncc):
                continue
            r.placement_ncc = ncc
            if ncc < floor:
                if rescued_by_clock(r):
                    r.gate_reason = "placement_rescued_clock"
                    continue
                r.status = "pending_review"
                r.gate_reason = "placement"
                r.gate_status = "pending_review"
                demoted.append(r)
        return demoted

    def refine_rescued_placements(self, results, envelopes, env_hz, fps, window_sec, min_ncc, min_gain):
        placed = self._placed_intervals(results)
        moved = []
        window = int(round(window_sec * env_hz))
        for r in results:
            if r.gate_reason != "placement_rescued_clock" or r.status != "auto_accepted":
                continue
            pair = self._pair(r, placed, envelopes)
            if pair is None:
                continue
            clip_env, ref, ref_env = pair
            predicted = int(round((r.offset_seconds - ref.offset_seconds) * env_hz))
            base = _ncc_at(clip_env, ref_env, predicted)
            best_d, best = 0, (-1.0 if math.isnan(base) else base)
            for d in range(-window, window + 1):
                if d == 0:
                    continue
                ncc = _ncc_at(clip_env, ref_env, predicted + d)
                if not math.isnan(ncc) and ncc > best:
                    best, best_d = ncc, d
            if best_d == 0 or best < min_ncc:
                continue
            if not math.isnan(base) and best - base < min_gain:
                continue
            r.offset_seconds = r.offset_seconds + best_d / env_hz
            r.offset_frames = int(round(r.offset_seconds * fps))
            r.placement_ncc = best
            r.gate_reason = "placement_rescued_clock_refined"
            moved.append(r)
        return moved


def build_placement_envelopes(clip_paths, sr, env_hz, on_tick, *, project_path, cache, audio_input,
                              decode, map_media, pool=True):
    """The batch builder over the given service-layer objects; `pool=False` runs the
    clips one after the other on the calling thread."""
    AudioInputUnknown = audio_input.AudioInputUnknown
    ids = list(clip_paths)
    if not ids:
        return {}

    def _one(path):
        try:
            identity = None
            try:
                identity = cache.placement_envelope_identity(path, sr, env_hz, project_path=project_path)
                cached = cache.read_placement_envelope(path, identity, project_path)
                if cached is not None and identity == cache.placement_envelope_identity(
                        path, sr, env_hz, project_path=project_path):
                    return cached
            except AudioInputUnknown:
                raise
            except Exception:
                pass
            record = audio_input.source_generation_record(path)
            if identity is not None:
                identity = cache.placement_envelope_identity(path, sr, env_hz, project_path=project_path)
            env = rms_envelope(decode(path, target_sr=sr)[0], sr, env_hz)
            audio_input.check_source_generation(path, record)
            if identity is None:
                return env
            try:
                if identity != cache.placement_envelope_identity(path, sr, env_hz, project_path=project_path):
                    raise AudioInputUnknown("audio source changed during selection")
                cache.write_placement_envelope(path, identity, env, project_path, source_generation=record)
            except AudioInputUnknown:
                raise
            except Exception:
                pass
            return env
        except Exception:
            return np.zeros(0, dtype=np.float64)
        finally:
            if on_tick is not None:
                try:
                    on_tick()
                except Exception:
                    pass

    paths = [clip_paths[i] for i in ids]
    if not pool:
        envs = [_one(p) for p in paths]
    else:
        executor = ThreadPoolExecutor(min(8, max(1, len(ids))))
        try:
            envs = map_media(_one, paths, lambda p: p, min(8, len(ids)), executor)
        finally:
            executor.shutdown(wait=True)
    return {ids[i]: envs[i] for i in range(len(ids))}
