"""Speed of the run without a master's graph stages beside plain statements of them.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python:build/release/testpython \\
        .venv/bin/python bench/freeweave/bench_freeweave.py [--full]

1. Edge measurement (`measure_edges`) beside a numpy/scipy statement of the same pair
   measurement (unit-norm signals, `scipy.signal.correlate(method="fft")`, parabolic peak,
   standard score, the two-halves test for weak matches) on a ThreadPoolExecutor of the
   same size, over 40 synthetic coarse signals and their candidate pairs; outputs are
   checked equal (same edges, lags within 1e-6 s) before timing. Then the module alone on
   pools of 2, 4, 6 and 16 threads (the pool follows os.cpu_count, patched here): the
   speed-up over 2 threads. Signals last 30-120 s (2-10 min with --full).
2. Graph stages at N = 2,000 and 10,000 clips beside the test suite's plain-Python
   statements: candidate pairs, readmission by device consensus (its provisional solve is
   the same meshfit call on both sides) and the result records.
"""

import concurrent.futures
import os
import random
import statistics
import sys
import time
from pathlib import Path

import numpy as np
from scipy import signal

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "corvane" / "freeweave"))

import reference as ref
from side_by_side import row
from support import Task
from vontra_ko.modules.corvane import config, freeweave as fw
from vontra_ko.modules.corvane.earagree import (
    HALF_OFFSET_TOLERANCE_SEC, MIN_HALF_DURATION_SEC, STRONG_AUDIO_SCORE)
from vontra_ko.modules.corvane.meshfit import Placement, SolverEdge, SolverNode

FULL = "--full" in sys.argv
FS = config.FS_COARSE_HZ


# ---- 1. edge measurement -------------------------------------------------------------------------

def offset(ref_sig, clip, sr):
    """(offset_sec, standard_score, correlation_length) of clip inside ref_sig."""
    if len(ref_sig) == 0 or len(clip) == 0:
        return 0.0, 0.0, 0
    na, nb = np.linalg.norm(ref_sig), np.linalg.norm(clip)
    if na < 1e-9 or nb < 1e-9:
        return 0.0, 0.0, 0
    corr = signal.correlate(ref_sig / na, clip / nb, mode="full", method="fft")
    peak = int(np.argmax(corr))
    refined = float(peak)
    if 0 < peak < len(corr) - 1:
        y0, y1, y2 = corr[peak - 1], corr[peak], corr[peak + 1]
        den = y0 - 2 * y1 + y2
        if den != 0:
            refined = peak + 0.5 * (y0 - y2) / den
    std = float(np.std(corr))
    score = 0.0 if std < 1e-12 else float((corr[peak] - np.mean(corr)) / std)
    return (refined - (len(clip) - 1)) / sr, score, len(corr)


def halves_agree(ref_sig, clip, sr, score):
    if score >= STRONG_AUDIO_SCORE:
        return True
    longer, shorter = (ref_sig, clip) if len(clip) <= len(ref_sig) else (clip, ref_sig)
    half = len(shorter) // 2
    if half < MIN_HALF_DURATION_SEC * sr:
        return False
    o1, _, n1 = offset(longer, shorter[:half], sr)
    o2, _, n2 = offset(longer, shorter[half:], sr)
    if n1 <= 0 or n2 <= 0 or not np.isfinite(o1) or not np.isfinite(o2):
        return False
    return abs(o1 - (o2 - half / sr)) <= HALF_OFFSET_TOLERANCE_SEC


def peer_measure(pairs, waves, floor, workers):
    def one(pair):
        a, b = pair
        lag, score, n = offset(waves[a], waves[b], FS)
        if score < floor or n <= 0:
            return None, None
        e = SolverEdge(a=a, b=b, lag=lag, weight=score)
        return (e, None) if halves_agree(waves[a], waves[b], FS, score) else (None, e)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        outcomes = list(pool.map(one, pairs))
    return [e for e, _ in outcomes if e is not None], [r for _, r in outcomes if r is not None]


def make_signals(rng, count):
    seconds = (120, 600) if FULL else (30, 120)
    base = rng.standard_normal(FS * (seconds[1] * 4)).astype(np.float32)
    waves, nodes = {}, []
    for k in range(count):
        n = int(rng.uniform(*seconds) * FS)
        if k % 8 == 7:   # an unrelated recording
            w = rng.standard_normal(n).astype(np.float32)
        else:
            start = int(rng.integers(0, len(base) - n))
            w = base[start:start + n] + 0.5 * rng.standard_normal(n).astype(np.float32)
        cid = f"DEV{k % 5}/clip{k:02d}"
        waves[cid] = np.ascontiguousarray(w, dtype=np.float32)
        nodes.append(SolverNode(node_id=cid, device_id=f"DEV{k % 5}", duration_sec=n / FS,
                                creation_time=None if k % 3 == 0 else 1000.0 + rng.uniform(0, 1800)))
    return waves, nodes


def with_cpus(n, fn):
    real = os.cpu_count
    os.cpu_count = lambda: n
    try:
        return fn()
    finally:
        os.cpu_count = real


def bench_edges():
    rng = np.random.default_rng(3)
    waves, nodes = make_signals(rng, 40)
    pairs = fw.candidate_pairs(nodes, fw.CT_WINDOW_SLACK_SEC, fw.CANDIDATE_TOP_K)
    floor = fw.EDGE_SCORE_FLOOR
    pool = max(2, min(16, (os.cpu_count() or 4) - 2))
    print(f"edge measurement: 40 signals, {len(pairs)} pairs, pool of {pool}", flush=True)

    rejected = []
    mine = fw.measure_edges(pairs, waves, floor, None, set(), rejected)
    theirs, their_rejected = peer_measure(pairs, waves, floor, pool)
    assert [(e.a, e.b) for e in mine] == [(e.a, e.b) for e in theirs], "accepted edges differ"
    assert [(e.a, e.b) for e in rejected] == [(e.a, e.b) for e in their_rejected], "rejected edges differ"
    worst = max((abs(x.lag - y.lag) for x, y in zip(mine, theirs)), default=0.0)
    assert worst <= 1e-6, worst
    print(f"  equal: {len(mine)} accepted, {len(rejected)} rejected, largest lag difference {worst:.2e} s")

    times = {}
    for label, fn in (("module", lambda: fw.measure_edges(pairs, waves, floor)),
                      ("peer", lambda: peer_measure(pairs, waves, floor, pool))):
        runs = []
        for _ in range(3):
            t0 = time.perf_counter()
            fn()
            runs.append(time.perf_counter() - t0)
        times[label] = statistics.median(runs)
    row(f"measure_edges, pool {pool}", times["module"], times["peer"])

    scale = {}
    for threads in (2, 4, 6, 16):
        runs = []
        for _ in range(3):
            t0 = time.perf_counter()
            with_cpus(threads + 2, lambda: fw.measure_edges(pairs, waves, floor))
            runs.append(time.perf_counter() - t0)
        scale[threads] = statistics.median(runs)
    for threads, t in scale.items():
        print(f"  module on {threads:2d} threads {t * 1e3:10.1f} ms   speed-up over 2 threads "
              f"{scale[2] / t:5.2f}", flush=True)


# ---- 2. graph stages -----------------------------------------------------------------------------

def graph(n, rng):
    devices = [f"CAM_{k}" for k in range(6)] + ["REC__ch1", "REC__ch2", "PHONE"]
    truth = {}
    nodes = []
    for k in range(n):
        cid = f"{devices[k % len(devices)]}/clip{k:05d}"
        truth[cid] = rng.uniform(0, 7200)
        nodes.append(SolverNode(node_id=cid, device_id=devices[k % len(devices)],
                                duration_sec=rng.uniform(30, 900),
                                creation_time=None if k % 10 == 0 else truth[cid] + rng.uniform(-1, 1)))
    return nodes, truth


def stages(n):
    rng = random.Random(n)
    nodes, truth = graph(n, rng)
    t0 = time.perf_counter()
    pairs = fw.candidate_pairs(nodes, fw.CT_WINDOW_SLACK_SEC, fw.CANDIDATE_TOP_K)
    mine = time.perf_counter() - t0
    t0 = time.perf_counter()
    assert ref.candidate_pairs(nodes, fw.CT_WINDOW_SLACK_SEC, fw.CANDIDATE_TOP_K) == pairs
    row(f"candidate_pairs, N={n} ({len(pairs)} pairs)", mine, time.perf_counter() - t0)

    accepted, rejected = [], []
    for a, b in pairs:
        weak = rng.random() < 0.15
        lag = truth[b] - truth[a] + (rng.uniform(-0.05, 0.05) if not weak or rng.random() < 0.5 else 30.0)
        e = SolverEdge(a=a, b=b, lag=lag, weight=rng.uniform(6, 12) if weak else rng.uniform(15, 60))
        (rejected if weak else accepted).append(e)
    kw = dict(consensus_tol=config.PAIRWISE_CONSENSUS_TOL_SEC, min_agree=config.PAIRWISE_CONSENSUS_MIN_AGREE)
    got = fw.readmit_by_device_consensus(nodes, accepted, rejected, **kw)
    assert got == ref.readmit_by_device_consensus(nodes, accepted, rejected, **kw)
    module_s, peer_s = (min(timeit_once(lambda: f(nodes, accepted, rejected, **kw)) for _ in range(2))
                        for f in (fw.readmit_by_device_consensus, ref.readmit_by_device_consensus))
    row(f"readmission, N={n} ({len(rejected)} rejected, {len(got)} back)", module_s, peer_s)

    placements = [Placement(node_id=x.node_id, component=0, position_sec=truth[x.node_id],
                            status="auto_accepted", agree_count=3) for x in nodes]
    pos = {x.node_id: (None if i % 17 == 0 else truth[x.node_id]) for i, x in enumerate(nodes)}
    tasks = {x.node_id: Task(x.device_id, f"/m/{x.node_id}.mp4", x.node_id.split("/")[1]) for x in nodes}
    durations = {x.node_id: x.duration_sec for x in nodes}
    best = fw._best_edge_scores(nodes, accepted + got)
    args = (nodes, placements, pos, tasks, durations, 25.0, best)
    assert fw.emit_results(*args) == ref.emit_results(*args)
    module_s, peer_s = (min(timeit_once(lambda: f(*args)) for _ in range(3))
                        for f in (fw.emit_results, ref.emit_results))
    row(f"emit_results, N={n}", module_s, peer_s)
    module_s, peer_s = (min(timeit_once(lambda: f(nodes, accepted + got)) for _ in range(3))
                        for f in (fw._best_edge_scores, ref.best_edge_scores))
    row(f"_best_edge_scores, N={n}", module_s, peer_s)


def timeit_once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    bench_edges()
    for n in (2000, 10000):
        stages(n)
