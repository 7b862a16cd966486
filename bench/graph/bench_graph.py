"""Speed of the graph solver, the creation-time bridge and the lane builder beside the
plain-Python model of the tests, with scipy's graph algorithms as a lower bound for the
component and spanning-tree steps.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python:build/release/testpython \
        .venv/bin/python bench/graph/bench_graph.py [--quick]

Graphs have the shape of a run without a master: every clip is paired with 6 anchor clips
and with 6 neighbours (at most 12 edges per clip), 10% of the edges are outliers lighter
than every good edge, and the solve allows 8 rejection passes. Each row gives the median
and the spread (min-max) of repeated runs, the model's time and the ratio model/module;
outputs are checked equal before timing. The last line gives the peak resident memory.
"""

import dataclasses
import random
import resource
import statistics
import sys
import timeit
from pathlib import Path

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components, minimum_spanning_tree

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

import graph_model as model
from vontra_ko.modules.corvane.anchorlink import bridge_components
from vontra_ko.modules.corvane.meshfit import (
    Placement, SolverEdge, SolverNode, solve_components)
from vontra_ko.modules.corvane.trackbunch import LaneItem, build_lanes

QUICK = "--quick" in sys.argv
rng = random.Random(11)


def timing(fn, repeat):
    runs = timeit.repeat(fn, number=1, repeat=repeat)
    return statistics.median(runs), min(runs), max(runs)


def row(what, module_fn, model_fn, repeat, model_repeat=1, lower=None):
    med, lo, hi = timing(module_fn, repeat)
    text = f"{what:<34} module {med * 1e3:9.2f} ms ({lo * 1e3:.2f}-{hi * 1e3:.2f})"
    if model_fn is not None:
        m_med = timing(model_fn, model_repeat)[0]
        text += f"   model {m_med * 1e3:10.1f} ms   {m_med / med:7.1f}x"
    if lower is not None:
        text += f"   scipy cc+mst {timing(lower, repeat)[0] * 1e3:8.2f} ms"
    print(text, flush=True)


def solver_graph(n):
    truth = [rng.uniform(0, 3600) for _ in range(n)]
    ids = [f"clip{k:05d}" for k in range(n)]
    pairs = set()
    for k in range(n):
        for a in range(min(6, n)):
            if a != k:
                pairs.add((a, k))
        for _ in range(6):
            j = rng.randrange(n)
            if j != k:
                pairs.add((k, j))
    edges = []
    for a, b in sorted(pairs):
        if rng.random() < 0.1:
            edges.append(SolverEdge(ids[a], ids[b], truth[b] - truth[a] + rng.uniform(5, 60),
                                    rng.uniform(5.0, 7.0)))
        else:
            edges.append(SolverEdge(ids[a], ids[b],
                                    truth[b] - truth[a] + rng.gauss(0, 0.001),
                                    rng.uniform(8.0, 40.0)))
    nodes = [SolverNode(i, f"dev{k % 4}", 600.0) for k, i in enumerate(ids)]
    return nodes, edges


def scipy_lower_bound(nodes, edges):
    idx = {node.node_id: k for k, node in enumerate(nodes)}
    rows = np.array([idx[e.a] for e in edges])
    cols = np.array([idx[e.b] for e in edges])
    w = np.array([e.weight for e in edges])
    n = len(nodes)

    def run():
        g = csr_matrix((np.ones(len(edges)), (rows, cols)), shape=(n, n))
        connected_components(g, directed=False)
        minimum_spanning_tree(csr_matrix((w.max() + 1 - w, (rows, cols)), shape=(n, n)))
    return run


def bench_solver():
    sizes = [200, 1000] if QUICK else [200, 1000, 5000]
    for n in sizes:
        nodes, edges = solver_graph(n)
        kw = dict(consensus_tol=0.1, min_agree=2, max_loop_iters=8)
        ours = solve_components(nodes, edges, **kw)
        want = model.solve_components(nodes, edges, **kw)
        assert [dataclasses.astuple(p) for p in ours] == [dataclasses.astuple(p) for p in want]
        row(f"solve_components N={n} E={len(edges)}",
            lambda: solve_components(nodes, edges, **kw),
            lambda: model.solve_components(nodes, edges, **kw),
            repeat=7, lower=scipy_lower_bound(nodes, edges))


def bridge_case(n_comps, per_comp=40, n_dev=6):
    clocks = [rng.uniform(-1e5, 1e5) for _ in range(n_dev)]
    placements, nodes = [], []
    for c in range(n_comps):
        truth = [rng.uniform(0, 7200) for _ in range(per_comp)]
        low = min(truth)
        for k, t in enumerate(truth):
            i = f"c{c}_{k}"
            dev = rng.randrange(n_dev)
            placements.append(Placement(i, c, t - low, "auto_accepted", 2))
            ct = round(t + clocks[dev]) if rng.random() < 0.8 else None
            nodes.append(SolverNode(i, f"dev{dev}", 300.0, ct))
    return placements, nodes


def bench_bridge():
    for n_comps in ([5, 50] if QUICK else [5, 20, 50]):
        placements, nodes = bridge_case(n_comps)
        assert bridge_components(placements, nodes, agree_tol_sec=2.0) == \
            model.bridge_components(placements, nodes, agree_tol_sec=2.0)
        row(f"bridge_components comps={n_comps} N={len(placements)}",
            lambda: bridge_components(placements, nodes, agree_tol_sec=2.0),
            lambda: model.bridge_components(placements, nodes, agree_tol_sec=2.0),
            repeat=7, model_repeat=3)


def bench_lanes():
    items, start = [], 0
    for k in range(10_000):
        start += rng.randrange(0, 400)
        items.append(LaneItem(f"k{k}", start + rng.randrange(-5, 6), rng.randrange(200, 2000),
                              rng.choice([None, "board", "room"])))
    assert build_lanes(items) == model.build_lanes(items)
    row("build_lanes 10k items", lambda: build_lanes(items), lambda: model.build_lanes(items),
        repeat=7, model_repeat=3)


if __name__ == "__main__":
    bench_solver()
    bench_bridge()
    bench_lanes()
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
