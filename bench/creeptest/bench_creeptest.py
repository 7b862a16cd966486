"""Benchmark of creeptest beside its numpy/scipy statement, side by side in one run.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/creeptest/bench_creeptest.py

Sections:
1. local_delays on a 1 h pair at the 48 kHz defaults (20 s windows every 60 s, 2 s lag,
   core refinement), and on a 3 h pair at 8 kHz (20 s windows every 30 s, no refinement):
   time per window and in all, identical accepted windows, and the peak memory of each side
   in a process of its own.
2. estimate_drift on the same inputs: the whole call and the fit's share.
3. Throughput with 1, 4 and 8 concurrent callers (ten-minute pairs at 48 kHz).

Inputs are synthetic: white noise inside the stretches that the windows read, zeros
elsewhere (never read), so that a 1 h pair does not need its full 2.8 GB resident; the
other signal is the reference delayed by a drifting lag.
"""
import argparse
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "backend", "tests", "shared"))
import creep_reference as peer
from vontra_ko.modules.corvane import creeptest

CASES = {
    "48k-1h": dict(sr=48000, seconds=3600, kwargs=dict()),
    "8k-3h": dict(sr=8000, seconds=3 * 3600,
                  kwargs=dict(window_sec=20.0, hop_sec=30.0, refine_core=False)),
}


def make_pair(sr, seconds, window_sec=20.0, hop_sec=60.0, seed=1, **_):
    """Noise in every window (with a margin for the lag), zeros elsewhere; `other` lags `ref`
    by 0.25 s plus 30 ppm."""
    n = sr * seconds
    rng = np.random.default_rng(seed)
    ref = np.zeros(n)
    other = np.zeros(n)
    window, hop, margin = round(window_sec * sr), round(hop_sec * sr), 3 * sr
    for start in range(0, n - window + 1, hop):
        lo, hi = max(start - margin, 0), min(start + window + margin, n)
        stretch = rng.standard_normal(hi - lo)
        ref[lo:hi] = stretch
        lag = round(0.25 * sr + 30e-6 * start)
        a, b = max(lo + lag, 0), min(hi + lag, n)
        other[a:b] = stretch[a - lag - lo:b - lag - lo]
    return ref, other


def timed(fn, *args, **kwargs):
    t = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - t, out


def section_local_delays():
    print("== 1. local_delays (and 2. estimate_drift) beside the numpy/scipy statement")
    for name, case in CASES.items():
        sr, kwargs = case["sr"], case["kwargs"]
        ref, other = make_pair(sr, case["seconds"], **kwargs)
        ours_t, ours = timed(creeptest.local_delays, ref, other, sr, **kwargs)
        peer_t, theirs = timed(peer.local_delays, ref, other, sr, **kwargs)
        windows = ours[2]
        same = ours[0] == theirs[0] and ours[2] == theirs[2]
        worst = max((abs(a - b) for a, b in zip(ours[1], theirs[1])), default=0.0)
        print(f"{name}: {windows} windows, {len(ours[0])} accepted; identical windows: {same}; "
              f"largest delay difference {worst:.2e} s")
        print(f"  creeptest {ours_t:7.2f} s ({1000 * ours_t / windows:6.1f} ms/window)   "
              f"numpy/scipy {peer_t:7.2f} s ({1000 * peer_t / windows:6.1f} ms/window)   "
              f"ratio {peer_t / ours_t:5.2f}x")
        est_kwargs = {k: v for k, v in kwargs.items() if k != "refine_core"}
        if "refine_core" in kwargs:
            continue  # estimate_drift always refines; measured on the 48 kHz case
        ours_e, _ = timed(creeptest.estimate_drift, ref, other, sr, **est_kwargs)
        measured = creeptest.local_delays
        creeptest.local_delays = lambda *a, **k: ours  # the fit alone, on the same delays
        try:
            ours_fit, _ = timed(creeptest.estimate_drift, ref, other, sr, **est_kwargs)
        finally:
            creeptest.local_delays = measured
        fit_t, _ = timed(peer.fit_drift, *theirs, min(len(ref), len(other)), sr)
        peer_e = peer_t + fit_t
        print(f"  estimate_drift: creeptest {ours_e:7.2f} s (fit {1000 * ours_fit:.2f} ms)   "
              f"statement {peer_e:7.2f} s (theilslopes fit {1000 * fit_t:.2f} ms)   "
              f"ratio {peer_e / ours_e:5.2f}x, fit alone {fit_t / ours_fit:5.1f}x")


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def rss_child(side, name):
    """Peak resident memory of one call above what the process holds before it (the high-water
    mark is reset first), in KiB."""
    case = CASES[name]
    sr, kwargs = case["sr"], case["kwargs"]
    ref, other = make_pair(sr, case["seconds"], **kwargs)
    fn = creeptest.local_delays if side == "ours" else peer.local_delays
    fn(ref[:sr * 100], other[:sr * 100], sr, **kwargs)  # plans and imports settle first
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    fn(ref, other, sr, **kwargs)
    print(f"{before} {status_kib('VmHWM')}")


def section_memory():
    print("== peak memory above the inputs (each side in a process of its own)")
    for name in CASES:
        row = []
        for side in ("ours", "peer"):
            done = subprocess.run([sys.executable, __file__, "--rss", side, name], capture_output=True,
                                  text=True, timeout=1800, check=True)
            before, after = map(int, done.stdout.split()[-2:])
            row.append(f"{'creeptest' if side == 'ours' else 'numpy/scipy'} +{(after - before) / 1024:6.0f} MiB")
        print(f"{name}: " + "   ".join(row))


def section_threads():
    print("== 3. concurrent callers: 8 ten-minute pairs at 48 kHz (defaults)")
    pairs = [make_pair(48000, 600, seed=s) for s in range(8)]
    for workers in (1, 4, 8):
        results = {}
        for label, fn in (("creeptest", creeptest.local_delays), ("numpy/scipy", peer.local_delays)):
            with ThreadPoolExecutor(workers) as pool:
                t = time.perf_counter()
                list(pool.map(lambda p: fn(p[0], p[1], 48000), pairs))
                results[label] = time.perf_counter() - t
        print(f"{workers} callers: creeptest {results['creeptest']:6.2f} s   numpy/scipy "
              f"{results['numpy/scipy']:6.2f} s   ratio {results['numpy/scipy'] / results['creeptest']:5.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rss", nargs=2, metavar=("SIDE", "CASE"))
    parser.add_argument("--skip-threads", action="store_true")
    args = parser.parse_args()
    if args.rss:
        rss_child(*args.rss)
        return
    print(f"cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    section_local_delays()
    section_memory()
    if not args.skip_threads:
        section_threads()


if __name__ == "__main__":
    main()
