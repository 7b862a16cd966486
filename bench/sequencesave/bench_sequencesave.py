"""Speed of the file-order rescue beside its plain Python statement
(backend/tests/shared/recovery_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/sequencesave/bench_sequencesave.py [--quick]

1. clean_anchors of 50, 200 and 500 points of one device, 20 % of them displaced.
2. plan_rescue of 500 points (the same, a third of them trusted).
Calls alternate; each row is the median of the repeats, with the ratio peer/module. Both
sides must give the same results.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "tests" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import recovery_reference as peer
from side_by_side import alternating, row
from vontra_ko.modules.corvane import sequencesave as ss

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7


def device_points(n, seed=1):
    """Files numbered 1 .. n about 90 s apart; a fifth displaced by up to 20 minutes."""
    rng = np.random.default_rng(seed)
    offsets = np.cumsum(rng.uniform(60, 120, n))
    moved = rng.random(n) < 0.2
    offsets[moved] += rng.uniform(-1200, 1200, moved.sum())
    scores = np.where(rng.random(n) < 0.33, 20.0, 5.0)
    return [ss.ClipPoint(f"c{i}", i + 1, float(o), float(s)) for i, (o, s) in enumerate(zip(offsets, scores))]


def bench_clean():
    for n in (50, 200, 500):
        pts = device_points(n)
        assert ss.clean_anchors(pts) == peer.clean_anchors(pts)
        mod, ref = alternating(lambda: ss.clean_anchors(pts), lambda: peer.clean_anchors(pts), REPEAT)
        row(f"1. clean_anchors, {n} points", mod, ref)


def bench_plan():
    pts = device_points(500)
    want = peer.plan_rescue(pts, trusted_score=10.0, margin_sec=120.0, decision=lambda t: ss.RescueDecision(*t))
    assert ss.plan_rescue(pts, trusted_score=10.0, margin_sec=120.0) == want
    mod, ref = alternating(lambda: ss.plan_rescue(pts, trusted_score=10.0, margin_sec=120.0),
                           lambda: peer.plan_rescue(pts, trusted_score=10.0, margin_sec=120.0), REPEAT)
    row("2. plan_rescue, 500 points", mod, ref)


if __name__ == "__main__":
    bench_clean()
    bench_plan()
