"""Benchmark of the offset search against the tests' numpy/scipy transcriptions of its steps
(backend/tests/corvane/lagseek/reference.py), side by side.

Run by hand from the repository root after a release build:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/release/python \\
        .venv/bin/python bench/lagseek/bench_lagseek.py [--fine]

Sections:
1. find_offset_waveform, 1 h master against a 10 min clip at the coarse rate (and with
   --fine at the fine rate): time, peak memory of each side in its own process, same peak.
2. 1/2/4/8 threads x 32 pairs in a ThreadPoolExecutor: throughput and scaling per core.
3. All ordered pairs of 12 signals: no cache, a planned cache, a cache without spectra.
4. top_k_offsets and find_top_k_offsets (k = 5) against their numpy transcriptions.
"""
import argparse
import itertools
import json
import logging
import resource
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "corvane" / "lagseek"))

import reference as ref
from vontra_ko.modules.corvane import config, lagseek


# ---- signals -------------------------------------------------------------------------------

def recording(seconds, sr, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(int(seconds * sr)).astype(np.float32)


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


# ---- 1. one long pair, each side in its own process --------------------------------------------

def one_pair(side, sr, repeats):
    master = recording(3600, sr, 1)
    start = int(1234.5 * sr)
    clip = master[start:start + 600 * sr] + 0.5 * recording(600, sr, 2)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if side == "ours":
        fn = lambda: lagseek.find_offset_waveform(master, clip, sr)
    else:
        fn = lambda: ref.oracle_waveform(master, clip, sr)
    first, _ = best_of(fn, 1)
    t, r = best_of(fn, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    idx = r.peak_index if side == "ours" else r[2]
    off = r.offset_sec if side == "ours" else r[0]
    print(json.dumps({"first": first, "best": t, "peak_index": idx, "offset": off, "rss_mib": peak / 1024}))


def section_long(rates):
    print("1. find_offset_waveform, 1 h master vs 10 min clip")
    for name, sr in rates:
        res = {}
        for side in ("ours", "scipy"):
            out = subprocess.run([sys.executable, __file__, "--one", side, str(sr)], capture_output=True,
                                 text=True, check=True).stdout
            res[side] = json.loads(out.strip().splitlines()[-1])
        o, s = res["ours"], res["scipy"]
        same = o["peak_index"] == s["peak_index"] and abs(o["offset"] - s["offset"]) < 1e-3 / sr
        print(f"   {name} {sr} Hz: ours {o['best']:.3f} s (first call {o['first']:.3f} s), "
              f"scipy {s['best']:.3f} s -> {s['best'] / o['best']:.2f}x; "
              f"peak memory ours {o['rss_mib']:.0f} MiB, scipy {s['rss_mib']:.0f} MiB; same peak: {same}")


# ---- 2. threads -----------------------------------------------------------------------------

def section_threads():
    sr = config.FS_COARSE_HZ
    masters = [recording(180, sr, 10 + i) for i in range(4)]
    clips = [m[sr * (5 + 20 * j):sr * (25 + 20 * j)].copy() for m in masters for j in range(8)]
    pairs = [(masters[i // 8], clips[i]) for i in range(32)]
    print("2. 32 pairs (3 min master, 20 s clip, coarse rate) on 1/2/4/8 threads")
    for name, fn in (("ours", lambda p: lagseek.find_offset_waveform(p[0], p[1], sr)),
                     ("scipy", lambda p: ref.oracle_waveform(p[0], p[1], sr))):
        base = None
        row = []
        for threads in (1, 2, 4, 8):
            with ThreadPoolExecutor(threads) as pool:
                list(pool.map(fn, pairs[:threads]))  # warm plans and pools
                t, _ = best_of(lambda: list(pool.map(fn, pairs)), 2)
            base = base or t
            row.append(f"{threads}T {t:.3f} s (x{base / t:.2f}, {base / t / threads:.0%}/core)")
        print(f"   {name}: " + ", ".join(row))
        if name == "ours":
            ours_1 = base
        else:
            print(f"   single-thread ratio scipy/ours: {base / ours_1:.2f}x")


# ---- 3. a run cache over all ordered pairs ---------------------------------------------------

def section_cache():
    sr = config.FS_COARSE_HZ
    sig = [recording(60 + 7 * i, sr, 100 + i) for i in range(12)]
    wf = dict(enumerate(sig))
    pairs = list(itertools.product(range(12), repeat=2))
    print("3. all 144 ordered pairs of 12 signals (60-137 s at the coarse rate)")

    def run(cache):
        out = []
        for a, b in pairs:
            if cache is None:
                out.append(lagseek.find_offset_waveform(wf[a], wf[b], sr))
            else:
                with lagseek._xcorr_scope(cache):
                    out.append(lagseek.find_offset_waveform(wf[a], wf[b], sr))
        return out

    t0, baseline = best_of(lambda: run(None), 1)
    print(f"   no cache: {t0:.3f} s")
    for label, make in (("planned cache", lambda: lagseek._XcorrRunCache()),
                        ("cache without spectra", lambda: lagseek._XcorrRunCache(fft_enabled=False))):
        cache = make()
        cache.plan(pairs, wf)
        t, got = best_of(lambda: run(cache), 1)
        stats = cache.stats()
        cache.close()
        print(f"   {label}: {t:.3f} s ({t0 / t:.2f}x), peak_bytes {stats['peak_bytes']} "
              f"<= budget {cache.budget_bytes}: {stats['peak_bytes'] <= cache.budget_bytes}, "
              f"identical results: {got == baseline}")


# ---- 4. peak lists --------------------------------------------------------------------------

def section_peak_lists():
    sr = config.FS_COARSE_HZ
    loop = recording(60, sr, 7)
    master = np.tile(loop, 10) + 0.3 * recording(600, sr, 8)
    clip = loop[sr * 5:sr * 25].copy()
    print("4. peak lists, k = 5, 10 min looped master vs 20 s clip")
    t_ours, ours = best_of(lambda: lagseek.top_k_offsets(master, clip, sr, 5), 3)
    t_ref, expected = best_of(lambda: ref.oracle_top_k(master, clip, sr, 5), 3)
    same = [r.peak_index for r in ours] == [p for _, _, p, _ in expected]
    print(f"   top_k_offsets: ours {t_ours:.3f} s, numpy {t_ref:.3f} s -> {t_ref / t_ours:.2f}x; same peaks: {same}")
    t_ours, ours = best_of(lambda: lagseek.find_top_k_offsets(master, clip, sr, 5, 30.0), 3)
    t_ref, expected = best_of(lambda: ref.oracle_separated(master, clip, sr, 5, 30.0), 3)
    same = [r.peak_index for r in ours] == [p for _, _, p, _ in expected]
    print(f"   find_top_k_offsets: ours {t_ours:.3f} s, numpy {t_ref:.3f} s -> {t_ref / t_ours:.2f}x; same peaks: {same}")


def main():
    logging.getLogger("vontra_ko.pipeline.event").setLevel(logging.ERROR)  # weak-peak events
    ap = argparse.ArgumentParser()
    ap.add_argument("--one", nargs=2, metavar=("SIDE", "SR"))
    ap.add_argument("--fine", action="store_true", help="also measure the fine rate (needs several GiB)")
    args = ap.parse_args()
    if args.one:
        one_pair(args.one[0], int(args.one[1]), 3)
        return
    rates = [("coarse", config.FS_COARSE_HZ)] + ([("fine", config.FS_FINE_HZ)] if args.fine else [])
    section_long(rates)
    section_threads()
    section_cache()
    section_peak_lists()


if __name__ == "__main__":
    main()
