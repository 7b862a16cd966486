"""Speed of the drop detector and the downbeat decoding beside their plain numpy statement
(backend/tests/shared/beatgrid_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/beatgrid/bench_drops.py [--quick]

Rows:
1. _rolling_stat(x, 6000, np.median) over 72,000 frames (2 h at 10 Hz), against numpy's
   chunked sliding windows and median
2. _rolling_stat(x, 5, np.mean) over the same frames
3. detect_drops on a generated 2 h house envelope with a breakdown every 64 bars
4. viterbi_downbeats over 15,000 beats (2 h at 125 bpm)
5. correct_downbeat_phase on the 2 h envelope, its phase shifted after every breakdown

Each row checks that both sides answer the same, then gives the median of repeated runs,
the peer's time and the ratio peer/module.
"""

import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

import beatgrid_reference as ref
from drop_envelopes import RATE, house_envelope
from side_by_side import alternating, row
from vontra_ko.modules.corvane.beatgrid_engine import downbeat, drops

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7


def main():
    bars = 3600 if not QUICK else 900   # 2 h at 120 bpm
    breakdowns = tuple((b, b + 16) for b in range(48, bars - 32, 64))
    low, beats, downbeats = house_envelope(11, bars=bars, breakdowns=breakdowns, bpm=120.0)
    print(f"envelope: {len(low)} frames ({len(low) / RATE / 3600:.2f} h), {len(beats)} beats")

    x = np.resize(low, 72000)  # 2 h at 10 Hz
    mine = drops._rolling_stat(x, 6000, np.median)
    assert np.array_equal(mine, ref.rolling_stat(x, 6000, np.median))
    row("_rolling_stat median, w 6000, 72,000 frames",
        *alternating(lambda: drops._rolling_stat(x, 6000, np.median),
                     lambda: ref.rolling_stat(x, 6000, np.median), REPEAT))
    assert np.array_equal(drops._rolling_stat(x, 5, np.mean), ref.rolling_stat(x, 5, np.mean))
    row("_rolling_stat mean, w 5, 72,000 frames",
        *alternating(lambda: drops._rolling_stat(x, 5, np.mean),
                     lambda: ref.rolling_stat(x, 5, np.mean), REPEAT))

    bands = {"low": low, "rate_hz": RATE}
    b_list, d_list = beats.tolist(), downbeats.tolist()
    found = drops.detect_drops(bands, b_list, d_list)
    expected = ref.detect_drops(low, RATE, beats, downbeats)
    assert [(d.t_sec, d.tier, d.snapped) for d in found] == [(t, tier, s) for t, _, tier, s in expected]
    print(f"drops found: {len(found)}")
    row("detect_drops, 2 h envelope",
        *alternating(lambda: drops.detect_drops(bands, b_list, d_list),
                     lambda: ref.detect_drops(low, RATE, beats, downbeats), REPEAT))

    rng = np.random.default_rng(5)
    n = len(beats)
    down_p = np.where(np.arange(n) % 4 == 0, 0.8, 0.2) + rng.normal(0, 0.15, n)
    beat_p = rng.uniform(0.5, 1.0, n)
    assert np.array_equal(downbeat.viterbi_downbeats(beats, down_p, beat_p),
                          ref.viterbi_downbeats(beats, down_p, beat_p))
    row(f"viterbi_downbeats, {n} beats",
        *alternating(lambda: downbeat.viterbi_downbeats(beats, down_p, beat_p),
                     lambda: ref.viterbi_downbeats(beats, down_p, beat_p), REPEAT))

    shifted = np.arange(0, n, 4)
    shifted = np.where((shifted // 256) % 2 == 1, np.minimum(shifted + 2, n - 1), shifted)
    given = beats[np.unique(shifted)]
    out = downbeat.correct_downbeat_phase(beats, given, bands)

    def peer_correction():
        return ref.correct_downbeat_phase(beats, given, ref.detect_drops(low, RATE, beats, given))

    assert np.array_equal(out, peer_correction())
    print(f"phase correction: {len(given)} downbeats in, {len(out)} out")
    row("correct_downbeat_phase, 2 h (detector included)",
        *alternating(lambda: downbeat.correct_downbeat_phase(beats, given, bands), peer_correction, REPEAT))


if __name__ == "__main__":
    main()
