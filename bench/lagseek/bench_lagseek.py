"""Benchmark of the offset search against the same steps in numpy/scipy, side by side.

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

import numpy as np
import scipy.signal

from vontra_ko.modules.corvane import config, lagseek


# ---- the reference: the same steps in numpy/scipy -------------------------------------------

def _unit(x):
    return x.astype(np.float32) / np.float32(np.linalg.norm(x))


def _refine(c, p):
    if p <= 0 or p >= len(c) - 1:
        return float(p)
    y1, y2, y3 = float(c[p - 1]), float(c[p]), float(c[p + 1])
    d = y1 - 2 * y2 + y3
    return float(p) if d == 0 else p + 0.5 * (y1 - y3) / d


def scipy_waveform(master, clip, sr):
    corr = scipy.signal.correlate(_unit(master), _unit(clip), mode="full", method="fft")
    p = int(np.argmax(corr))
    safe = np.where(np.isfinite(corr), corr, 0.0)
    std = float(np.std(safe))
    score = 0.0 if std < 1e-12 else (float(safe[p]) - float(np.mean(safe))) / std
    return (_refine(corr, p) - (len(clip) - 1)) / sr, score, p, len(corr)


def scipy_top_k(master, clip, sr, k):
    cc_orig = scipy.signal.correlate(_unit(master), _unit(clip), mode="full", method="fft")
    mean, std = float(np.mean(cc_orig)), float(np.std(cc_orig)) or 1e-12
    cc, w, out = cc_orig.copy(), min(len(master), len(clip)), []
    for _ in range(k):
        if not np.isfinite(cc).any() or cc.max() <= 0:
            break
        p = int(np.argmax(cc))
        score = (float(cc_orig[p]) - mean) / std
        if score <= 0:
            break
        out.append(((_refine(cc_orig, p) - (len(clip) - 1)) / sr, score, p))
        cc[max(0, p - w):min(len(cc), p + w + 1)] = 0.0
    return out


def scipy_separated(master, clip, sr, k, radius_sec):
    m, c = _unit(master), _unit(clip)
    swapped = len(c) > len(m)
    long_, short = (c, m) if swapped else (m, c)
    v = scipy.signal.correlate(long_, short, mode="valid", method="fft")
    safe = np.where(np.isfinite(v), v, 0.0)
    mean, std = float(np.mean(safe)), float(np.std(safe)) or 1e-12
    work, radius, out = safe.copy(), max(1, int(radius_sec * sr)), []
    for _ in range(k):
        i = int(np.argmax(work))
        lo = work.min()
        if work[i] == lo:
            break
        off = _refine(v, i) / sr
        out.append((-off if swapped else off, (float(v[i]) - mean) / std, i))
        work[max(i - radius, 0):min(i + radius + 1, len(work))] = lo
    return out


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
        fn = lambda: scipy_waveform(master, clip, sr)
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
                     ("scipy", lambda p: scipy_waveform(p[0], p[1], sr))):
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

    t0, ref = best_of(lambda: run(None), 1)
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
              f"identical results: {got == ref}")


# ---- 4. peak lists --------------------------------------------------------------------------

def section_peak_lists():
    sr = config.FS_COARSE_HZ
    loop = recording(60, sr, 7)
    master = np.tile(loop, 10) + 0.3 * recording(600, sr, 8)
    clip = loop[sr * 5:sr * 25].copy()
    print("4. peak lists, k = 5, 10 min looped master vs 20 s clip")
    t_ours, ours = best_of(lambda: lagseek.top_k_offsets(master, clip, sr, 5), 3)
    t_ref, ref = best_of(lambda: scipy_top_k(master, clip, sr, 5), 3)
    same = [r.peak_index for r in ours] == [p for _, _, p in ref]
    print(f"   top_k_offsets: ours {t_ours:.3f} s, numpy {t_ref:.3f} s -> {t_ref / t_ours:.2f}x; same peaks: {same}")
    t_ours, ours = best_of(lambda: lagseek.find_top_k_offsets(master, clip, sr, 5, 30.0), 3)
    t_ref, ref = best_of(lambda: scipy_separated(master, clip, sr, 5, 30.0), 3)
    same = [r.peak_index for r in ours] == [p for _, _, p in ref]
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
