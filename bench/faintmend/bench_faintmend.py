"""Speed of the weak-clip rules beside their plain Python statement
(backend/tests/shared/recovery_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/faintmend/bench_faintmend.py [--quick]

1. consensus of 10, 100 and 1000 hypotheses (offsets around three positions, a few
   outliers), tol 0.1 s.
2. detect_gapless_chains over 600 clips of 8 devices, then place_chain on every chain.
Calls alternate; each row is the median of the repeats, with the ratio peer/module.
Both sides must give the same results.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "tests" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import recovery_reference as peer
from side_by_side import alternating, row
from vontra_ko.modules.corvane import faintmend as fm

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 9


def bench_consensus():
    rng = np.random.default_rng(1)
    for n in (10, 100, 1000):
        centres = rng.choice([12.0, 30.5, 31.0], n)
        offsets = centres + rng.normal(0.0, 0.04, n)
        offsets[rng.random(n) < 0.1] += rng.uniform(-100, 100)
        hyps = [(float(o), float(s)) for o, s in zip(offsets, rng.uniform(3, 20, n))]
        assert fm.consensus(hyps, 0.1, 2) == peer.consensus(hyps, 0.1, 2)
        mod, ref = alternating(lambda: fm.consensus(hyps, 0.1, 2), lambda: peer.consensus(hyps, 0.1, 2), REPEAT,
                               number=max(1, 2000 // n))
        row(f"1. consensus, {n} hypotheses", mod, ref)


def bench_chains():
    rng = np.random.default_rng(2)
    metas = []
    for d in range(8):
        t = 1.7e9 + 1000.0 * d
        for k in range(75):
            dur = float(rng.integers(30, 300))
            status = "auto_accepted" if rng.random() < 0.6 else "pending_review"
            metas.append(fm.ClipMeta(f"d{d}_{k}", f"dev{d}", k, dur, t, t - 1.7e9 + rng.normal(0, 0.3), 9.0, status))
            t += dur + (0.5 if rng.random() < 0.8 else 30.0)

    def run(mod):
        return [mod.place_chain(c, 1.0) for c in mod.detect_gapless_chains(metas, 1.0)]

    assert run(fm) == run(peer)
    mod, ref = alternating(lambda: run(fm), lambda: run(peer), REPEAT, number=20)
    row("2. chains of 600 clips, then their placement", mod, ref)


if __name__ == "__main__":
    bench_consensus()
    bench_chains()
