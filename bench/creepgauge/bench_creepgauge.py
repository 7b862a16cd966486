"""Benchmark of creepgauge beside its plain-Python statement, side by side in one run.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/creepgauge/bench_creepgauge.py

Sections:
1. measure_drift_blocks over 60 s blocks of a 1 h pair at 48 kHz (20 s windows every 20 s,
   no refinement), then the same blocks twice; the peer is a Python loop with hashlib around
   the same estimator (creeptest.local_delays): blocks per second, digest throughput, the
   cost of duplicate windows.
2. The exact statistics (_slope and _diagnostic) at 200, 1000 and 2000 points beside
   `fractions`: time, the longest gap between two cancellation polls, and peak memory.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import time
from fractions import Fraction

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "backend", "tests", "shared"))
import creepgauge_reference as peer
from vontra_ko.modules.corvane import creepgauge, creeptest

SR = 48000
BLOCK_SEC = 60
BLOCKS = 60
ARGS = dict(sample_rate=SR, base_offset_sec=0, window_sec=20, hop_sec=20, max_lag_sec=2)


def block(i):
    """Block i of the pair: noise, and the same noise 0.25 s + 30 ppm later."""
    rng = np.random.default_rng(i)
    n = SR * BLOCK_SEC
    lag = round(0.25 * SR + 30e-6 * i * n)
    x = rng.standard_normal(n + lag)
    return Fraction(i * BLOCK_SEC), Fraction(i * BLOCK_SEC), x[lag:], x[:n]


def blocks(repeats):
    for _ in range(repeats):
        for i in range(BLOCKS):
            yield block(i)


def section_blocks():
    print(f"== 1. measure_drift_blocks, {BLOCKS} blocks of {BLOCK_SEC} s at 48 kHz")
    window_bytes = 16 * SR * ARGS["window_sec"]
    for repeats in (1, 2):
        t = time.perf_counter()
        d = creepgauge.measure_drift_blocks(
            (creepgauge.RawAudioBlock(*b) for b in blocks(repeats)), max_points=10_000,
            max_samples_per_block=SR * BLOCK_SEC, max_blocks=BLOCKS * repeats, **ARGS)
        ours = time.perf_counter() - t
        t = time.perf_counter()
        windows, duplicates = peer.measure(blocks(repeats), creeptest.local_delays, **ARGS)
        theirs = time.perf_counter() - t
        assert [w.samples_sha256 for w in d.windows] == [windows[c][2] for c in sorted(windows)]
        assert d.duplicate_windows == duplicates
        n = BLOCKS * repeats
        print(f"{'same blocks twice' if repeats == 2 else 'each block once'}: {d.windows_attempted} windows, "
              f"{d.duplicate_windows} duplicates")
        print(f"  creepgauge {ours:7.2f} s ({n / ours:5.2f} blocks/s)   Python loop {theirs:7.2f} s "
              f"({n / theirs:5.2f} blocks/s)   ratio {theirs / ours:5.2f}x")
    # The digest alone, through both.
    r, s = block(0)[2][:SR * 20], block(0)[3][:SR * 20]
    t = time.perf_counter()
    for _ in range(20):
        hashlib.sha256(r.astype("<f8").tobytes() + s.astype("<f8").tobytes()).hexdigest()
    py = (time.perf_counter() - t) / 20
    print(f"  digest of one window ({window_bytes / 1e6:.1f} MB): hashlib {1000 * py:.1f} ms "
          f"({window_bytes / py / 1e6:.0f} MB/s)")


def points(n, seed=3):
    rng = np.random.default_rng(seed)
    sync = [Fraction(20 * i + 10) for i in range(n)]
    delay = [Fraction(round(250_000 + 30 * 20 * i + rng.integers(-50, 50)), 1_000_000) for i in range(n)]
    return sync, delay


def section_statistics(sizes):
    print("== 2. exact statistics beside fractions")
    params = creepgauge.MeasurementParameters(SR, Fraction(0), Fraction(20), Fraction(20), Fraction(2), 960000,
                                              960000, 96000, 10 ** 6, 10 ** 9, 10 ** 6)
    for n in sizes:
        sync, delay = points(n)
        windows = [creepgauge.WindowMeasurement(s, (s - 10, s + 10), (s - 10, s + 10), "0" * 64, d)
                   for s, d in zip(sync, delay)]
        stamps = []

        def poll():
            stamps.append(time.perf_counter())
            return False
        t = time.perf_counter()
        stamps.append(t)
        d = creepgauge._diagnostic(params, windows, [], 0, poll)
        ours = time.perf_counter() - t
        gap = max(b - a for a, b in zip(stamps, stamps[1:]))
        t = time.perf_counter()
        expected = peer.diagnostic(list(zip(sync, delay)), Fraction(0))
        theirs = time.perf_counter() - t
        assert d.fit.rate_ratio == expected["fit"][0]
        t = time.perf_counter()
        creepgauge._slope(d.points, None)
        slope_ours = time.perf_counter() - t
        t = time.perf_counter()
        peer.slope(list(zip(sync, delay)))
        slope_theirs = time.perf_counter() - t
        print(f"n={n}: _diagnostic {ours:7.3f} s vs fractions {theirs:7.3f} s ({theirs / ours:5.1f}x); "
              f"_slope {slope_ours:7.3f} s vs {slope_theirs:7.3f} s ({slope_theirs / slope_ours:5.1f}x); "
              f"longest gap between polls {1000 * gap:.1f} ms")


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def rss_child(side, n):
    sync, delay = points(n)
    pts = [creepgauge.DelayPoint(s, d, s + d) for s, d in zip(sync, delay)]
    pairs = list(zip(sync, delay))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    if side == "ours":
        creepgauge._slope(pts, None)
    else:
        peer.slope(pairs)
    print(before, status_kib("VmHWM"))


def section_memory(sizes):
    print("== peak memory of _slope above its inputs (a process each)")
    for n in sizes:
        row = []
        for side in ("ours", "peer"):
            done = subprocess.run([sys.executable, __file__, "--rss", side, str(n)], capture_output=True, text=True,
                                  timeout=1800, check=True)
            before, after = map(int, done.stdout.split()[-2:])
            row.append(f"{'creepgauge' if side == 'ours' else 'fractions'} +{(after - before) / 1024:6.0f} MiB")
        print(f"n={n}: " + "   ".join(row))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rss", nargs=2)
    args = parser.parse_args()
    if args.rss:
        rss_child(args.rss[0], int(args.rss[1]))
        return
    print(f"cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    section_blocks()
    section_statistics((200, 1000, 2000))
    section_memory((200, 1000, 2000))


if __name__ == "__main__":
    main()
