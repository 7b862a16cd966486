"""The offset measurement written the plain way, with numpy, scipy and pyloudnorm.

It is the oracle of the tests and the peer of the benchmark: ffmpeg decoding, Butterworth
high-pass with filtfilt, BS.1770 loudness normalisation, unit-norm FFT correlation with a
parabolic peak and a standard score, the peak list, the probe consensus, the coarse-to-fine
search, the halves check and the device consensus. Sums that the system computes with
CPython 3.12's sum() use `sum312` (the interpreter here is 3.11, whose sum() is a plain
left fold).
"""

from __future__ import annotations

import math
import statistics
import subprocess
from dataclasses import dataclass, field

import numpy as np
import pyloudnorm
import scipy.signal

from vontra_ko.modules.corvane import config

from sum312 import sum312


@dataclass(frozen=True)
class Settings:
    fs_coarse_hz: int = config.FS_COARSE_HZ
    fs_fine_hz: int = config.FS_FINE_HZ
    long_clip_threshold_sec: float = config.LONG_CLIP_THRESHOLD_SEC
    early_termination_score: float = config.EARLY_TERMINATION_SCORE
    probe_count_min: int = config.PROBE_COUNT_MIN
    probe_count_max: int = config.PROBE_COUNT_MAX
    probe_length_sec: float = config.PROBE_LENGTH_SEC
    probe_top_k: int = config.PROBE_TOP_K
    probe_consensus_tolerance_sec: float = config.PROBE_CONSENSUS_TOLERANCE_SEC
    probe_consensus_min_agree: int = config.PROBE_CONSENSUS_MIN_AGREE
    hpf_cutoff_hz: float = config.HPF_CUTOFF_HZ
    hpf_order: int = config.HPF_ORDER
    target_lufs: float = config.TARGET_LUFS


STRONG_AUDIO_SCORE = 15.0


@dataclass(frozen=True)
class OffsetResult:
    offset_sec: float
    standard_score: float
    peak_index: int
    correlation_length: int


EMPTY = OffsetResult(0.0, 0.0, 0, 0)


# ---- signals -----------------------------------------------------------------------------

def decode(path, sr):
    argv = ["ffmpeg", "-y", "-loglevel", "error", "-i", str(path), "-map", "0:a:0",
            "-ac", "1", "-ar", str(sr), "-f", "f32le", "-"]
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype=np.float32)


def highpass(x, sr, s: Settings):
    b, a = scipy.signal.butter(s.hpf_order, s.hpf_cutoff_hz / (0.5 * sr), btype="highpass")
    return scipy.signal.filtfilt(b, a, x).astype(np.float32)


def normalize(x, sr, s: Settings):
    try:
        loudness = pyloudnorm.Meter(sr).integrated_loudness(x)
    except ValueError:
        return x
    if not np.isfinite(loudness):
        return x
    return pyloudnorm.normalize.loudness(x, loudness, s.target_lufs).astype(np.float32)


def prep_waveform(path, sr, s: Settings):
    return normalize(highpass(decode(path, sr), sr, s), sr, s).astype(np.float32)


# ---- correlation -------------------------------------------------------------------------

def _unit_correlation(master, clip):
    nm, nc = np.linalg.norm(master), np.linalg.norm(clip)
    if nm < 1e-9 or nc < 1e-9:
        return None
    m_n = master.astype(np.float32) / nm
    c_n = clip.astype(np.float32) / nc
    return scipy.signal.correlate(m_n, c_n, mode="full", method="fft")


def parabolic_refine(cc, i):
    if i <= 0 or i >= len(cc) - 1:
        return float(i)
    y1, y2, y3 = float(cc[i - 1]), float(cc[i]), float(cc[i + 1])
    denom = y1 - 2 * y2 + y3
    if denom == 0:
        return float(i)
    return i + 0.5 * (y1 - y3) / denom


def standard_score(cc, i):
    if len(cc) == 0 or not np.isfinite(cc).any():
        return 0.0
    safe = np.where(np.isfinite(cc), cc, 0.0)
    std = np.std(safe)
    if std < 1e-12:
        return 0.0
    return float((safe[i] - np.mean(safe)) / std)


def find_offset_waveform(master, clip, sr):
    if len(master) == 0 or len(clip) == 0:
        return EMPTY
    cc = _unit_correlation(master, clip)
    if cc is None:
        return EMPTY
    peak = int(np.argmax(cc))
    offset = (parabolic_refine(cc, peak) - (len(clip) - 1)) / sr
    return OffsetResult(offset, standard_score(cc, peak), peak, len(cc))


def top_k_offsets(master, clip, sr, k):
    if len(master) == 0 or len(clip) == 0:
        return []
    cc_orig = _unit_correlation(master, clip)
    if cc_orig is None:
        return []
    safe = np.where(np.isfinite(cc_orig), cc_orig, 0.0)
    mean, std = float(np.mean(safe)), float(np.std(safe))
    std = 1e-12 if std == 0 else std
    cc = cc_orig.copy()
    window = min(len(master), len(clip))
    out = []
    for _ in range(k):
        if not np.isfinite(cc).any() or np.max(cc) <= 0:
            break
        peak = int(np.argmax(cc))
        score = (float(cc_orig[peak]) - mean) / std
        if score <= 0.0:
            break
        offset = (parabolic_refine(cc_orig, peak) - (len(clip) - 1)) / sr
        out.append(OffsetResult(offset, score, peak, len(cc)))
        cc[max(0, peak - window):min(len(cc), peak + window + 1)] = 0.0
    return out


# ---- the measurements built on it -------------------------------------------------------

def weak_match_consistent(reference, clip, sr, score, find=find_offset_waveform):
    if score >= STRONG_AUDIO_SCORE:
        return True
    if len(clip) > len(reference):
        probe, searched = reference, clip
    else:
        probe, searched = clip, reference
    midpoint = len(probe) // 2
    if midpoint < 2.0 * sr:
        return False
    first = find(searched, probe[:midpoint], sr)
    second = find(searched, probe[midpoint:], sr)
    if first.correlation_length <= 0 or second.correlation_length <= 0:
        return False
    second_start = second.offset_sec - midpoint / sr
    if not (math.isfinite(first.offset_sec) and math.isfinite(second_start)):
        return False
    return abs(first.offset_sec - second_start) <= 2.0


def probe_count(d, s: Settings):
    q = int(d // s.long_clip_threshold_sec)
    return max(min(q, s.probe_count_max), s.probe_count_min)


def probe_positions(d, n, s: Settings):
    last = d - s.probe_length_sec
    if last <= 0 or n <= 1:
        return [0.0]
    stride = last / (n - 1)
    return [i * stride for i in range(n)]


def probe_consensus(candidates, positions, sr, s: Settings, result=OffsetResult):
    """Steps 5 and 6 of the probe search over (offset_sec, standard_score) lists."""
    best = None
    for i, anchors in enumerate(candidates):
        for a_off, a_score in anchors:
            implied = a_off - positions[i]
            inferred, scores = [implied], [a_score]
            for j, cands in enumerate(candidates):
                if j == i:
                    continue
                expected = implied + positions[j]
                for c_off, c_score in cands:
                    if abs(c_off - expected) <= s.probe_consensus_tolerance_sec:
                        inferred.append(c_off - positions[j])
                        scores.append(c_score)
                        break
            if len(inferred) < s.probe_consensus_min_agree:
                continue
            total = sum312(scores)
            if best is None or total > best[0]:
                best = (total, inferred)
    if best is None:
        return None
    final = statistics.median(best[1])
    return result(final, best[0], int(final * sr), len(best[1]))


def find_offset_manytest(master, clip_path, sr, d, s: Settings):
    n = probe_count(d, s)
    positions = probe_positions(d, n, s)
    clip = prep_waveform(clip_path, sr, s)
    probe_len = int(s.probe_length_sec * sr)
    if len(clip) < probe_len:
        return None
    candidates = []
    for p in positions:
        start = int(p * sr)
        end = start + probe_len
        if end > len(clip):
            return None
        found = top_k_offsets(master, clip[start:end], sr, s.probe_top_k)
        candidates.append([(c.offset_sec, c.standard_score) for c in found])
    return probe_consensus(candidates, positions, sr, s)


@dataclass(frozen=True)
class ScalestackResult:
    offset_sec: float
    standard_score: float
    coarse_score: float
    fine_score: float | None
    fine_skipped: bool
    consensus_quality: str = "skipped"
    audio_consistent: bool | None = None


def run_scalestack(master_path, clip_path, *, clip_duration_sec=None, master_coarse=None,
                   master_fine=None, s: Settings = Settings()):
    if master_coarse is None:
        master_coarse = prep_waveform(master_path, s.fs_coarse_hz, s)
    quality = "skipped"
    if clip_duration_sec is not None and clip_duration_sec > s.long_clip_threshold_sec:
        r = find_offset_manytest(master_coarse, clip_path, s.fs_coarse_hz, clip_duration_sec, s)
        if r is not None:
            if r.standard_score >= STRONG_AUDIO_SCORE:
                consistent = True
            else:
                clip_coarse = prep_waveform(clip_path, s.fs_coarse_hz, s)
                consistent = weak_match_consistent(master_coarse, clip_coarse, s.fs_coarse_hz,
                                                   r.standard_score)
            return ScalestackResult(r.offset_sec, r.standard_score, r.standard_score, None, True,
                                    "consensus", consistent)
        quality = "fallback"
    clip_coarse = prep_waveform(clip_path, s.fs_coarse_hz, s)
    coarse = find_offset_waveform(master_coarse, clip_coarse, s.fs_coarse_hz)
    if coarse.standard_score >= s.early_termination_score:
        return ScalestackResult(coarse.offset_sec, coarse.standard_score, coarse.standard_score,
                                None, True, quality, None)
    if master_fine is None:
        master_fine = prep_waveform(master_path, s.fs_fine_hz, s)
    clip_fine = prep_waveform(clip_path, s.fs_fine_hz, s)
    fine = find_offset_waveform(master_fine, clip_fine, s.fs_fine_hz)
    consistent = weak_match_consistent(master_coarse, clip_coarse, s.fs_coarse_hz,
                                       fine.standard_score)
    return ScalestackResult(fine.offset_sec, fine.standard_score, coarse.standard_score,
                            fine.standard_score, False, quality, consistent)


# ---- device consensus --------------------------------------------------------------------

def recorder_of(device_id):
    return device_id.split("__", 1)[0]


@dataclass(frozen=True)
class Consensus:
    anchor_sec: float
    position_sec: float
    recorders: frozenset = field(default_factory=frozenset)
    weight: float = 0.0
    tol_sec: float = 0.0


def device_consensus(votes, tol):
    items = [(float(p), recorder_of(d), float(w)) for p, d, w in votes]
    items = sorted(it for it in items if math.isfinite(it[0]) and math.isfinite(it[2]))
    best = None
    for a, _, _ in items:
        members = [it for it in items if abs(it[0] - a) <= tol]
        if not members:
            continue
        key = (len({m[1] for m in members}), sum312(m[2] for m in members))
        if best is None or key > best[0]:
            median = statistics.median(m[0] for m in members)
            best = (key, Consensus(a, median, frozenset(m[1] for m in members), key[1], tol))
    return None if best is None else best[1]


def confirmed_by_devices(votes, own_device, *, min_devices, tol):
    own = recorder_of(own_device)
    kept = [v for v in votes if recorder_of(v[1]) != own]
    c = device_consensus(kept, tol)
    if c is None or len(c.recorders) < min_devices:
        return None
    return c
