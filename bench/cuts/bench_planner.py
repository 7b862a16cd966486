"""Speed and peak memory of cut planning on a long synthetic scope.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/cuts/bench_planner.py [--quick]

The scope imitates a three-hour set: downbeats at 128 bpm with a little jitter, a drop about
every three minutes, track starts between them, an energy envelope of one million samples,
and 20 cameras of every role whose footage comes in pieces (battery swaps, card changes).
There is no peer to run beside it: a plain statement of the planner would restate the module.
Each row gives the median time of repeated plans (weighted and share mode) and the peak memory
of one plan: Python allocations by tracemalloc, the whole process by its resident-set peak.
The goal is under one second per plan.
"""

import math
import random
import resource
import statistics
import sys
import time
import tracemalloc

from vontra_ko.modules.cuts import planner

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7
HOURS = 3.0
CAMERAS = 20
SAMPLES = 1_000_000
ROLES = ["stage", "wide", "crowd", "drone", "dj", "close", "other"]


def make_scope(seed=7):
    rng = random.Random(seed)
    length = HOURS * 3600.0
    bar = 4 * 60.0 / 128.0
    downbeats = [k * bar + rng.uniform(-0.01, 0.01) for k in range(int(length / bar))]
    drops = sorted(rng.uniform(60.0, length - 60.0) for _ in range(int(length / 180.0)))
    track_starts = sorted(rng.uniform(0.0, length) for _ in range(int(length / 300.0)))
    rate = SAMPLES / length
    energy = [0.5 + 0.4 * math.sin(i / (rate * 40.0)) + rng.uniform(-0.1, 0.1) for i in range(SAMPLES)]
    coverage, roles, weights = {}, {}, {}
    for c in range(CAMERAS):
        dev = f"cam{c:02d}"
        spans, t = [], rng.uniform(0.0, 120.0)
        while t < length:
            piece = rng.uniform(300.0, 1800.0)
            spans.append((t, min(t + piece, length)))
            t += piece + rng.uniform(5.0, 90.0)
        coverage[dev] = tuple(spans)
        roles[dev] = ROLES[c % len(ROLES)]
        weights[dev] = rng.randint(40, 100)
    inp = planner.PlannerInput(
        downbeats=downbeats, drops=drops, energy=energy, energy_rate_hz=rate, coverage=coverage,
        roles=roles, weights=weights, pace="dynamic", track_starts=tuple(track_starts))
    keep = [planner.Cut(t_start_sec=rng.uniform(0.0, length), device_id=f"cam{rng.randrange(CAMERAS):02d}",
                        user_touched=True) for _ in range(30)]
    return inp, keep, length


def measure(name, inp, keep, length):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        cuts = planner.plan_cuts(inp, 0.0, length, keep)
        times.append(time.perf_counter() - t0)
    tracemalloc.start()
    planner.plan_cuts(inp, 0.0, length, keep)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"{name:<40} {len(cuts):6d} cuts   median {statistics.median(times) * 1e3:9.1f} ms   "
          f"python peak {peak / 2**20:7.2f} MiB   process peak {rss:8.1f} MiB")


def main():
    inp, keep, length = make_scope()
    print(f"{HOURS:.0f} h scope, {len(inp.downbeats)} downbeats, {len(inp.drops)} drops, {CAMERAS} cameras, "
          f"{len(inp.energy)} energy samples")
    measure("plan_cuts, weighted", inp, keep, length)
    shares = {dev: 1 + i % 3 for i, dev in enumerate(inp.coverage)}
    measure("plan_cuts, shares", planner.PlannerInput(**{**inp.__dict__, "shares": shares}), keep, length)


if __name__ == "__main__":
    main()
