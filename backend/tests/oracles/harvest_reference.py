"""The crowd detectors of the harvest module written out in plain Python, step by step as
they are described: the differential oracle of the tests and the benchmark's peer.

`find_crowd_moments` reads the series through `times`, `duration` and `max_of` as the
module does; `windowed_rms_db` streams the file with soundfile.blocks and measures each block
with numpy; `windows_from_levels` is plain Python over lists; `selected_audio_duration`
asks ffprobe the same two questions and measures with Fraction.
"""

import bisect
import json
import math
import subprocess
from fractions import Fraction
from pathlib import Path

import numpy as np
import soundfile

from vontra_ko.exec import get_ffprobe_path

CHEER = ("cheering", "screaming", "shout", "yell")
APPLAUSE = ("applause", "clapping")
CROWD = CHEER + ("crowd",) + APPLAUSE
SINGING = ("singing", "choir_singing")
KINDS = ("cheer", "singing", "applause")

RMS_FLOOR = 1e-9
RMS_FLOOR_DB = 20 * math.log10(RMS_FLOOR)
CROWD_LOUD_MARGIN_DB = 6.0


class Cancelled(Exception):
    pass


def _highest(values):
    """Index of the first largest value (Python's max over the indices)."""
    best = 0
    for i in range(1, len(values)):
        if values[i] > values[best]:
            best = i
    return best


def find_crowd_moments(amb, ctrl, *, strictness):
    if strictness not in ("normal", "strict"):
        raise ValueError("strictness non valida: " + str(strictness))
    times = [float(t) for t in amb.times]
    if not times:
        return []
    n = len(times)
    threshold = 0.6 if strictness == "strict" else 0.5
    crowd = [float(v) for v in amb.max_of(CROWD)]
    singing = [float(v) for v in amb.max_of(SINGING)]

    def control_values(names):
        if ctrl is None or len(ctrl.times) == 0:
            return [0.0] * n
        c = [float(t) for t in ctrl.times]
        values = [float(v) for v in ctrl.max_of(names)]
        half = float(amb.duration) / 2
        aligned = []
        for t in times:
            k = min(bisect.bisect_left(c, t), len(c) - 1)
            p = max(k - 1, 0)
            nearest = p if abs(c[p] - t) <= abs(c[k] - t) else k
            aligned.append(1.0 if abs(c[nearest] - t) > half else values[nearest])
        return aligned

    crowd_candidate = [v >= threshold for v in crowd]
    singing_candidate = [v >= threshold for v in singing]
    if ctrl is not None:
        cc = control_values(CROWD)
        cs = control_values(SINGING)
        crowd_candidate = [f and crowd[i] - cc[i] >= 0.099999 for i, f in enumerate(crowd_candidate)]
        singing_candidate = [f and singing[i] - cs[i] >= 0.199999 for i, f in enumerate(singing_candidate)]
    candidate = [a or b for a, b in zip(crowd_candidate, singing_candidate)]

    hits = [i for i in range(n) if candidate[i]]
    found = []
    if not hits:
        return found
    class_scores = [[float(v) for v in amb.max_of(names)] for names in (CHEER, SINGING, APPLAUSE)]
    d = float(amb.duration)

    def row_means(selected):
        return [sum(row[h] for h in selected) / len(selected) for row in class_scores]

    def column_kind(h):
        return _highest([row[h] for row in class_scores])

    def emit(selected):
        begin, end = times[selected[0]], times[selected[-1]] + d
        if end - begin < 2.25:
            return
        averages = row_means(selected)
        best = _highest(averages)
        confidence = averages[best]
        if confidence < 0.4 and end - begin < 12.0:
            return
        found.append({"start_sec": round(begin, 3), "end_sec": round(end, 3), "kind": KINDS[best],
                      "confidence": round(confidence, 3)})

    def emit_run(selected):
        n_sel = len(selected)
        first, last = selected[0], selected[-1]
        if not ((times[last] - times[first]) + d >= 2.25):
            return
        whole = row_means(selected)
        base = whole[_highest(whole)] * n_sel
        split_at, best_gain = None, 0.08 * n_sel
        for cut in range(2, n_sel - 1):
            left, right = selected[:cut], selected[cut:]
            if times[left[-1]] + d - times[left[0]] < 2.25 or times[right[-1]] + d - times[right[0]] < 2.25:
                continue
            left_mean, right_mean = row_means(left), row_means(right)
            lk, rk = _highest(left_mean), _highest(right_mean)
            if lk == rk:
                continue
            gain = left_mean[lk] * len(left) + right_mean[rk] * len(right) - base
            gap_changes_class = right[0] == left[-1] + 2 and column_kind(left[-1]) != column_kind(right[0])
            if gain > best_gain or (gap_changes_class and split_at is None):
                split_at, best_gain = cut, gain
        if split_at is None:
            emit(selected)
        else:
            emit_run(selected[:split_at])
            emit_run(selected[split_at:])

    start = previous = hits[0]
    for position in hits[1:] + [n + 2]:
        if position <= previous + 2 and position < n:
            previous = position
        else:
            emit_run([h for h in hits if start <= h <= previous])
            start = previous = position
    return found


def windowed_rms_db(path, win_sec, hop_sec, cancel_token=None):
    sr = soundfile.info(str(path)).samplerate
    win_frames, hop_frames = round(win_sec * sr), round(hop_sec * sr)
    levels = []
    for block in soundfile.blocks(str(path), blocksize=win_frames, overlap=win_frames - hop_frames,
                                  dtype="float64", always_2d=True):
        if cancel_token is not None and cancel_token.is_set():
            raise Cancelled("cancelled while scanning " + Path(path).name)
        if len(block) < win_frames * 0.5:
            break
        mono = block.mean(axis=1)
        rms = float(np.sqrt(np.mean(mono ** 2)))
        levels.append(20 * math.log10(max(rms, RMS_FLOOR)))
    return levels


def windowed_levels(primary_wav, crowd_wav, win_sec=1.0, hop_sec=0.5):
    crowd = windowed_rms_db(crowd_wav, win_sec, hop_sec)
    if not crowd:
        return [], None
    primary = windowed_rms_db(primary_wav, win_sec, hop_sec) if primary_wav is not None else None
    return crowd, primary or None


def reference_median_db(values):
    values = [float(v) for v in values]
    real = [v for v in values if v > RMS_FLOOR_DB]
    data = sorted(real or values)
    mid = len(data) // 2
    return data[mid] if len(data) % 2 else (data[mid - 1] + data[mid]) / 2


def has_beat_in_window(beats, t0, t1):
    if not beats:
        return False
    i = bisect.bisect_left(beats, t0)
    return i < len(beats) and beats[i] < t1


def windows_from_levels(crowd_db, primary_db, grid_beats, min_sec=2.0, win_sec=1.0, hop_sec=0.5,
                        primary_quiet_margin_db=12.0):
    crowd_median = reference_median_db(crowd_db) if crowd_db else None
    loud_threshold = crowd_median + CROWD_LOUD_MARGIN_DB if crowd_median is not None else None
    primary_median = reference_median_db(primary_db) if primary_db else None
    n = len(crowd_db) if primary_db is None else min(len(crowd_db), len(primary_db))
    beats = sorted(grid_beats) if grid_beats else None
    candidate = [False] * n
    loud_windows = loud_in_music_gaps = 0
    for i in range(n):
        t0 = i * hop_sec
        t1 = t0 + win_sec
        if loud_threshold is None or crowd_db[i] <= loud_threshold:
            continue
        loud_windows += 1
        no_beat = not has_beat_in_window(beats, t0, t1)
        if no_beat:
            loud_in_music_gaps += 1
        if primary_median is not None:
            candidate[i] = primary_db[i] < primary_median - primary_quiet_margin_db or no_beat
        else:
            candidate[i] = no_beat
    windows = []
    i = 0
    while i < n:
        if not candidate[i]:
            i += 1
            continue
        j = i
        while j + 1 < n and candidate[j + 1]:
            j += 1
        start, end = i * hop_sec, j * hop_sec + win_sec
        if end - start >= min_sec:
            seg_crowd = crowd_db[i:j + 1]
            seg_primary = primary_db[i:j + 1] if primary_db is not None else None
            windows.append({
                "start_sec": round(start, 3), "end_sec": round(end, 3),
                "crowd_rms_db": round(sum(seg_crowd) / len(seg_crowd), 2),
                "primary_rms_db": round(sum(seg_primary) / len(seg_primary), 2) if seg_primary is not None else None,
            })
        i = j + 1
    stats = {
        "crowd_median_db": round(crowd_median, 2) if crowd_median is not None else None,
        "loud_threshold_db": round(loud_threshold, 2) if loud_threshold is not None else None,
        "crowd_max_db": round(max(crowd_db), 2) if crowd_db else None,
        "loud_windows": loud_windows,
        "loud_in_music_gaps": loud_in_music_gaps,
    }
    return windows, stats


def _probe(clip, *options):
    argv = [get_ffprobe_path(), *options, str(clip.path)]
    return json.loads(subprocess.run(argv, capture_output=True, check=True, timeout=15).stdout)


def selected_audio_duration(clip, sample_rate=48000):
    streams = _probe(clip, "-v", "error", "-select_streams", "a", "-show_streams", "-of", "json")["streams"]
    mapping = getattr(clip, "map_args", None) or ()
    if "-map" in mapping:
        ordinal = int(mapping[mapping.index("-map") + 1].rsplit(":", 1)[1])
    else:
        ordinal = max(range(len(streams)), key=lambda i: (streams[i].get("disposition", {}).get("default", 0),
                                                          streams[i].get("channels", 0), -i))
    stream = streams[ordinal]
    time_base = Fraction(stream["time_base"])
    start = int(stream.get("start_pts", 0)) * time_base
    if stream.get("duration_ts") is not None:
        declared = int(stream["duration_ts"]) * time_base
    elif stream.get("duration") not in (None, "N/A"):
        declared = Fraction(stream["duration"])
    else:
        h, m, sec = stream["tags"]["DURATION"].split(":")
        declared = int(h) * 3600 + int(m) * 60 + Fraction(sec)
    if stream["codec_name"].startswith("pcm_"):
        return float(declared)
    tail = declared - 2 if declared - 2 > 0 else 0
    frames = _probe(clip, "-v", "error", "-select_streams", f"a:{ordinal}", "-read_intervals",
                    format(float(start + tail), ".6f") + "%+3", "-show_frames", "-show_entries",
                    "frame=best_effort_timestamp,nb_samples", "-of", "json")["frames"]
    rate = int(stream["sample_rate"])
    endpoint = max(Fraction(f["best_effort_timestamp"]) * time_base + Fraction(f["nb_samples"], rate) for f in frames)
    return math.ceil((endpoint - start) * sample_rate) / sample_rate
