"""Speed of the envelope recovery beside its plain Python/numpy/scipy statement
(backend/tests/shared/recovery_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/seatmend/bench_seatmend.py [--quick]

1. ncc_full_curve beside correlate(ref, c, "valid", method="fft") with cumsum running sums,
   for (reference, clip) lengths in envelope frames at 100 Hz: an hour against 30 s, 6 min
   and 10 min, and 6 min against 1 min. Calls alternate; each row is the median.
2. apply_seatmend over 300 records (an hour at 100 Hz, four recorders, 50 demoted clips,
   half of them with a device clock) beside the statement of the pass run on scipy curves:
   wall time of one pass and the ratio. Both must re-place the same clips.
"""

import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "tests" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import recovery_reference as peer
from fpbound import correlation_error, least_window_norm, pearson_bound_of
from side_by_side import alternating, row
from envelope_event import Rec, fresh
from vontra_ko.modules.corvane import faithcheck, seatmend as sm

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 9


def bench_curve():
    rng = np.random.default_rng(1)
    hour = rng.lognormal(0.0, 0.6, 360_000)
    for r, m in [(360_000, 3_000), (360_000, 36_000), (360_000, 60_000), (36_000, 6_000)]:
        ref = hour[:r]
        clip = ref[r // 3:r // 3 + m] * 1.5 + rng.normal(0.0, 0.05, m)
        # Both correlate through transforms: within twice correlation_error over a window's and
        # the clip's centred norms (the windows' least), and pearson_bound_of the rest.
        error = correlation_error(ref - ref.mean(), clip - clip.mean(), 2 * (r + m))
        least = least_window_norm(ref, m)
        norm_c = math.sqrt(m) * clip.std()
        bound = 4 * error / (least * norm_c) + pearson_bound_of(m, np.abs(clip).max(), norm_c, ref.max(), least)
        np.testing.assert_allclose(sm.ncc_full_curve(clip, ref)[1], peer.ncc_full_curve(clip, ref)[1],
                                   rtol=0, atol=bound)
        mod, ref_s = alternating(lambda: sm.ncc_full_curve(clip, ref), lambda: peer.ncc_full_curve(clip, ref),
                                 REPEAT, warm=True)
        row(f"1. ncc_full_curve, R = {r}, m = {m}", mod, ref_s)


def scene(seed=3, env_hz=100, seconds=3600):
    """Four recorders of 15 min to an hour, 246 camera clips of 20 s to 3 min placed right
    (half of their devices with clocks), and 50 clips demoted to review."""
    rng = np.random.default_rng(seed)
    curve = rng.lognormal(0.0, 0.6, seconds * env_hz)
    records, envelopes, cts = [], {}, {}

    def add(cid, device, true, dur, placed=None, ct=None, status="auto_accepted", gate=None):
        a, b = round(true * env_hz), round((true + dur) * env_hz)
        envelopes[cid] = curve[a:b] * rng.uniform(0.5, 2.0) + rng.normal(0.0, 0.05, b - a)
        r = Rec(cid, float(true if placed is None else placed), float(dur), device=device, status=status,
                gate_reason=gate)
        records.append(r)
        if ct is not None:
            cts[cid] = ct

    for k, dur in enumerate([3600, 2400, 1800, 900]):
        add(f"rec{k}", f"rec{k}", 0 if k < 2 else 900 * k, dur)
    for i in range(296):
        device = f"cam{i % 8}"
        dur = float(rng.integers(20, 181))
        true = float(rng.integers(0, int(seconds - dur)))
        clock = 1.7e9 + 1000.0 * (i % 8) if i % 8 < 4 else None
        ct = None if clock is None else clock + true
        if i < 50:
            add(f"c{i}", device, true, dur, placed=true + float(rng.integers(-600, 600)), ct=ct,
                status="pending_review", gate=("placement", "clock")[i % 2])
        else:
            add(f"c{i}", device, true, dur, ct=ct)
    return records, envelopes, cts


def bench_pass():
    records, envelopes, cts = scene()
    statement = peer.Pass(sm._PLACED, faithcheck._clock_basis, faithcheck._fit_device_mapping,
                          peer.top_ncc_peaks, peer.recover_ct_window, sm.GLOBAL_ARGMAX_NCC_FLOOR,
                          sm.GLOBAL_ARGMAX_MARGIN)
    mine_out, theirs_out = [], []

    def module_run():
        recs = fresh(records)
        mine_out[:] = [r.clip_id for r in sm.apply_seatmend(recs, envelopes, cts, 100)]

    def peer_run():
        recs = fresh(records)
        theirs_out[:] = [r.clip_id for r in statement.apply(recs, envelopes, cts, 100, sm.TRUST_PLACEMENT_NCC_FLOOR,
                                                            sm.CT_REPLACE_WINDOW_SEC)]

    mod, ref_s = alternating(module_run, peer_run, 1 if QUICK else 3)
    assert mine_out == theirs_out, (mine_out, theirs_out)
    row(f"2. apply_seatmend, 300 records, {len(mine_out)}/50 re-placed", mod, ref_s)


if __name__ == "__main__":
    bench_curve()
    bench_pass()
