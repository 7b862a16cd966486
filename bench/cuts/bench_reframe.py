"""Speed of the reframe geometry and of the downbeat grid beside the tests' plain-Python
statements of the same steps (backend/tests/shared/reframe_reference.py and
pulsepad_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/cuts/bench_reframe.py [--quick]

Rows: `solve` then `frame_to_source` of its framing for 10^4 random requests (per batch);
`physical_cropmove` for 10^3 clips with quarter turns and zooms; `fill_downbeat_gaps` on
10^5 jittered downbeats with missed, spurious and duplicated ones. Each row gives the median
time per batch and peer/module; the goal is at least 10x for the first and the last.
"""

import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

import pulsepad_reference
import reframe_reference as ref
from side_by_side import alternating, row
from vontra_ko.modules.cuts import pulsepad, reframe
from vontra_ko.modules.export import cropmove

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 9


def requests(n, rng):
    fields = [(rng.uniform(80, 320), rng.uniform(-110, 110), rng.uniform(-110, 110), rng.uniform(-12, 12))
              for _ in range(n)]
    aspects = [rng.choice([16 / 9, 4 / 3, 9 / 16, 1.0, 2.39]) for _ in range(n)]
    return fields, aspects


def downbeats(n, rng):
    bar = 4 * 60.0 / 126.0
    times = [k * bar + rng.gauss(0, 0.02) for k in range(n) if rng.random() > 0.05]
    times += [rng.uniform(0, n * bar) for _ in range(n // 50)]
    times += rng.sample(times, n // 100)
    rng.shuffle(times)
    return times, -3.0, n * bar + 3.0


def main():
    rng = random.Random(52)
    fields, aspects = requests(10_000, rng)
    mine_asks = [reframe.Ask(*f) for f in fields]
    ref_asks = [ref.Ask(*f) for f in fields]
    pairs = list(zip(mine_asks, aspects))
    ref_pairs = list(zip(ref_asks, aspects))
    solve, to_source = reframe.solve, reframe.frame_to_source
    ref_solve, ref_to_source = ref.solve, ref.frame_to_source
    assert [to_source(solve(a, s), s) for a, s in pairs[:200]] == [ref_to_source(ref_solve(a, s), s)
                                                                    for a, s in ref_pairs[:200]]
    mine, peer = alternating(lambda: [to_source(solve(a, s), s) for a, s in pairs],
                             lambda: [ref_to_source(ref_solve(a, s), s) for a, s in ref_pairs], REPEAT)
    row("solve + frame_to_source, 10^4 requests", mine, peer)

    clips = [(rng.choice([(1920, 1080), (3840, 2160), (1080, 1920), (1440, 1080)]), 90 * rng.randrange(4),
              rng.uniform(0.5, 3.0)) for _ in range(1000)]
    seq = (1920, 1080)
    mine, peer = alternating(
        lambda: [cropmove.physical_cropmove(a, raw, seq, intrinsic_cw=t, delta_cw=0, zoom_start=1.0, zoom_end=z)
                 for a, (raw, t, z) in zip(mine_asks, clips)],
        lambda: [ref.physical_cropmove(a, raw, seq, intrinsic_cw=t, delta_cw=0, zoom_start=1.0, zoom_end=z)
                 for a, (raw, t, z) in zip(ref_asks, clips)], REPEAT)
    row("physical_cropmove, 10^3 clips", mine, peer)

    times, start, end = downbeats(100_000, rng)
    assert pulsepad.fill_downbeat_gaps(times, start, end) == pulsepad_reference.fill_downbeat_gaps(times, start, end)
    mine, peer = alternating(lambda: pulsepad.fill_downbeat_gaps(times, start, end),
                             lambda: pulsepad_reference.fill_downbeat_gaps(times, start, end), REPEAT)
    row("fill_downbeat_gaps, 10^5 downbeats", mine, peer)


if __name__ == "__main__":
    main()
