"""Benchmark of the stopwatch placement beside its plain-Python statement (and scipy for the
line fit), side by side in one run.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/stopwatch/bench_stopwatch.py

Sections:
1. read_frames on 10 000 texts (2 500 frames: a running counter, a static label, two words).
2. rank_sources: 500 clips against 10 sources of 20 recordings each (200 files in all).
3. fine: a cache hit (key, SHA-1, one small file) beside the same in Python; the Theil-Sen
   line through n = 100, 1000 and 5000 pooled windows beside scipy.stats.theilslopes and
   numpy's medians, with the peak memory of each side in a process of its own.
"""
import hashlib
import json
import math
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import types

import numpy as np

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "backend", "tests", "shared"))
import stopwatch_reference as peer
from side_by_side import alternating, row
from vontra_ko.modules.corvane.stopwatch import fine, linking, reading


def frames(n_frames=2500):
    out = []
    for i in range(n_frames):
        t = i * 0.28
        v = 83.45 + t
        counter = f"{int(v // 60):02d}:{int(v % 60):02d}.{int(v * 10) % 10}"
        out.append((t, [(counter, (60 + i % 3, 60, 290, 54)), ("12:00", (386, 250, 136, 37)),
                        ("LIVE", (20, 300, 80, 30)), ("stage", (500, 20, 90, 30))]))
    return out


def camera(module, n_clips=500, n_sources=10, files_per_source=20, seed=3):
    rnd = random.Random(seed)
    by_source = {}
    for s in range(n_sources):
        by_source[f"src{s}"] = [module.RecordingFile(f"src{s}", f"r{s}-{j}", j * 700.0, 650.0,
                                                     10_000.0 + j * 700.0 + rnd.uniform(-30, 30))
                                for j in range(files_per_source)]
    clips = []
    t = 9_000.0
    for i in range(n_clips):
        duration = rnd.uniform(5, 40)
        c = (t - 9_000.0) % 700.0 if rnd.random() < 0.6 else None
        clips.append(module.MuteClip(f"c{i}", t, duration, c))
        t += duration + rnd.uniform(0.5, 5)
    return clips, by_source


def cached_fine_statement(recording, references, project_path):
    """cached_fine in plain Python (the hit path only)."""
    def ident(r):
        s = round(float(r.start_sec), 3)
        return [r.source, r.name, 0.0 if s == 0 else s, float(r.duration_sec)]
    key = json.dumps([ident(recording), sorted(ident(r) for r in references)], separators=(",", ":"),
                     ensure_ascii=False, allow_nan=False)
    path = fine.ocr.cache_folder(project_path) / ("fine-" + hashlib.sha1(key.encode("utf-8")).hexdigest() + ".json")
    value = json.loads(path.read_text(encoding="utf-8"))
    return value["fit"]


def line_peer(t, v):
    from scipy import stats
    slope = stats.theilslopes(v, t)[0]
    ic = np.median(v - slope * t)
    return slope, ic, 1000 * np.median(np.abs(v - (ic + slope * t)))


def windows(n, seed=7):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0, 36_000, n))
    v = 1e-5 * t + 0.003 + rng.normal(0, 1e-4, n)
    return t, v


def line_module(t, v):
    """measure_fine over one reference chunk that yields all the windows at once."""
    creeptest = types.ModuleType("vontra_ko.modules.corvane.creeptest")
    creeptest.local_delays = lambda reference, other, sr, **kw: (t.tolist(), v.tolist(), len(t))
    sys.modules["vontra_ko.modules.corvane.creeptest"] = creeptest
    stored = []
    fine.ocr = types.SimpleNamespace(cache_folder=lambda p: pathlib.Path("/nonexistent"),
                                     _atomic_write=lambda path, data: stored.append(data))
    rec = linking.RecordingFile("r", "r.wav", 0.0, 100.0)
    fine.measure_fine("r.wav", rec, [("c", linking.RecordingFile("c", "c", 0.0, 100.0))], project_path="p",
                      decode=lambda *a, **k: (None, 8000))
    return stored


def peak_rss_mb(side, n):
    out = subprocess.run([sys.executable, __file__, "--rss", side, str(n)], capture_output=True, text=True,
                         timeout=600)
    return float(out.stdout.strip().splitlines()[-1]) if out.returncode == 0 else math.nan


def high_water_kb():
    """The process's peak resident size (VmHWM: unlike ru_maxrss, not inherited from the
    parent across exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def rss_child(side, n):
    t, v = windows(n)
    if side == "peer":
        line_peer(t[:10], v[:10])  # scipy loaded before the baseline
    before = high_water_kb()
    line_module(t, v) if side == "module" else line_peer(t, v)
    print((high_water_kb() - before) / 1024)


def main():
    print("1. read_frames, 10 000 texts")
    f = frames()
    assert reading.read_frames(f).c_sec == peer.read_frames(f).c_sec
    row("read_frames 2500 frames x 4 texts", *alternating(lambda: reading.read_frames(f),
                                                          lambda: peer.read_frames(f), repeat=5))

    print("2. rank_sources")
    clips, by_source = camera(linking)
    pclips, pby = camera(peer)
    got = linking.rank_sources(clips, by_source, fps=25)
    want = peer.rank_sources(pclips, pby, fps=25)
    assert [s for s, _ in got] == [s for s, _ in want]
    row("rank_sources 500 clips x 10 sources x 20 files",
        *alternating(lambda: linking.rank_sources(clips, by_source, fps=25),
                     lambda: peer.rank_sources(pclips, pby, fps=25), repeat=3))

    print("3. fine")
    with tempfile.TemporaryDirectory() as project:
        rec = linking.RecordingFile("rec", "r.wav", 12.3456, 3600.0)
        refs = [linking.RecordingFile(f"cam{i}", f"c{i}.mp4", 100.0 * i, 1800.5) for i in range(4)]
        path = fine._cache_path(rec, refs, project)
        path.write_text('{"version": 2, "reliable": true, "fit": {"start_delta_sec": -0.0125, '
                        '"end_delta_sec": 0.034, "residual_ms": 1.5, "n_used": 12}}')
        row("cached_fine hit (4 references)",
            *alternating(lambda: fine.cached_fine(rec, refs, project_path=project),
                         lambda: cached_fine_statement(rec, refs, project), repeat=7, number=200))
    real_ocr = fine.ocr
    try:
        for n in (100, 1000, 5000):
            t, v = windows(n)
            stored = json.loads(line_module(t, v)[0])
            slope, ic, res = line_peer(t, v)
            assert stored["fit"]["start_delta_sec"] == float(-ic), (stored, ic)
            assert stored["fit"]["residual_ms"] == float(res)
            row(f"Theil-Sen line, n = {n} (measure_fine vs scipy)",
                *alternating(lambda: line_module(t, v), lambda: line_peer(t, v), repeat=3 if n > 1000 else 7))
    finally:
        fine.ocr = real_ocr
        sys.modules.pop("vontra_ko.modules.corvane.creeptest", None)
    for n in (1000, 5000):
        print(f"   peak memory of the line fit, n = {n}: module {peak_rss_mb('module', n):8.1f} MB   "
              f"scipy {peak_rss_mb('peer', n):8.1f} MB")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--rss":
        rss_child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
