"""Speed of the zoom stage on a long cut list.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/cuts/bench_zoom.py [--quick]

The list imitates the cuts of a long set: 5,000 cuts on 12 cameras in two link groups with
framings, every fiftieth with a manual zoom, over an envelope of 10^5 samples with drops every
few minutes. assign_zooms zooms the whole list (with and without an anchor);
zoom_boundary_contexts captures the edges of a stretch in its middle (it runs the first pass
and the constraints twice over the list). There is no peer to run beside it: a plain statement
of the zoom stage would restate the module. Each row gives the median time per call and per
cut; the goal is under one second per call.
"""

import random
import statistics
import sys
import time

from vontra_ko.modules.cuts import planner
from vontra_ko.modules.cuts.document import Cut, Zoom, ZoomAnchor, ZoomBoundary

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7
CUTS = 5000
FRAMINGS = ["wide", "mid", "tight", None]


def make_list(seed=5):
    rng = random.Random(seed)
    bar = 4 * 60.0 / 128.0
    length = CUTS * 4 * bar
    downbeats = [k * bar for k in range(int(length / bar) + 1)]
    drops = sorted(rng.uniform(60.0, length - 60.0) for _ in range(int(length / 240.0)))
    energy = [rng.uniform(0.0, 1.0) for _ in range(100_000)]
    inp = planner.PlannerInput(downbeats=downbeats, drops=drops, energy=energy, energy_rate_hz=100_000 / length,
                               coverage={}, roles={}, weights={}, pace="dynamic")
    cameras = [f"cam{c:02d}" for c in range(12)]
    links = {c: {"group": "stage" if k < 6 else "floor", "framing": FRAMINGS[k % 4]} for k, c in enumerate(cameras)}
    cuts = []
    for k in range(CUTS):
        zoom = Zoom(dir=rng.choice(["in", "out", "none"]), amount=15.0, source="manual") if k % 50 == 7 else None
        cuts.append(Cut(t_start_sec=k * 4 * bar, device_id=rng.choice(cameras), zoom=zoom))
    return inp, cuts, links, length


def timed(fn):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def row(name, seconds):
    print(f"{name:<52} {seconds * 1e3:9.1f} ms   {seconds / CUTS * 1e6:7.2f} us per cut")


def main():
    inp, cuts, links, length = make_list()
    print(f"{len(cuts)} cuts, {len(inp.downbeats)} downbeats, {len(inp.drops)} drops, {len(inp.energy)} samples")
    row("assign_zooms", timed(lambda: planner.assign_zooms(inp, cuts, length, True, 20, 0, links)))
    anchor = ZoomAnchor(start_sec=0.0, entry=ZoomBoundary(at_sec=0.0, manuals=["in"], first_steps=1))
    row("assign_zooms with an anchor", timed(lambda: planner.assign_zooms(inp, cuts, length, True, 20, 0, links,
                                                                          frozenset(), anchor)))
    first_pass = planner.assign_zooms(inp, cuts, length, True, 20, 0, links)
    mid = CUTS // 2
    row("zoom_boundary_contexts", timed(lambda: planner.zoom_boundary_contexts(
        inp, first_pass, length, True, 20, 0, links, frozenset(), anchor, mid, mid + 40, first_pass[mid:mid + 41])))


if __name__ == "__main__":
    main()
