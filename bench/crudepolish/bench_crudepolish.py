"""Speed of the raw refinement beside its numpy/scipy statement
(backend/tests/shared/placement_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/crudepolish/bench_crudepolish.py [--quick]

1. refine_lag beside float32 scipy.signal.correlate(..., "valid", method="fft"), argmax,
   the parabola and the NCC, at FS_COARSE_HZ, for heads of 5, 10 and 30 s in stretches of
   head + 2 x window with windows of 1 and 5 s. Calls alternate; each row is the median.
2. The whole pass over 64 jobs with an in-memory decoder at max_workers 1, 2, 4 and 8,
   beside the statement on a ThreadPoolExecutor of the same size: how far each scales shows
   whether the correlation runs without the GIL. Both must move the same clips.
"""

import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "tests" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import placement_reference as peer
from side_by_side import alternating, row
from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import crudepolish as cp

QUICK = "--quick" in sys.argv
REPEAT = 5 if QUICK else 21
SR = cp.FS_COARSE_HZ


def bench_refine_lag():
    rng = np.random.default_rng(1)
    for head_s in (5, 10, 30):
        for window in (1, 5):
            r = int((head_s + 2 * window) * SR)
            ref = rng.normal(size=r).astype(np.float32)
            k = int(window * SR * 0.7)
            head = (ref[k:k + head_s * SR] + rng.normal(0, 0.2, head_s * SR)).astype(np.float32)
            mine, theirs = cp.refine_lag(head, ref, SR), peer.refine_lag(head, ref, SR)
            assert abs(mine[0] - theirs[0]) * SR < 1e-3 and abs(mine[1] - theirs[1]) < 1e-5
            mod, ref_t = alternating(lambda: cp.refine_lag(head, ref, SR), lambda: peer.refine_lag(head, ref, SR),
                                     REPEAT, warm=True)
            row(f"1. refine_lag, head {head_s} s, window {window} s", mod, ref_t)


def rec(cid, offset, status, dur, name):
    return CorvaneResult(clip_id=cid, device_id=cid, clip_name=name, offset_frames=0, offset_seconds=offset,
                         standard_score=10.0, confidence_bucket="high", status=status, duration_seconds=dur)


def bench_pass():
    rng = np.random.default_rng(2)
    sig = rng.normal(size=700 * SR).astype(np.float32)
    signals = {"mix.wav": sig}
    base = [rec("mix", 0.0, "manual_override", 700.0, "mix.wav")]
    paths = {"mix": "mix.wav"}
    for k in range(64):
        start = 5.0 + 10.0 * k
        signals[f"c{k}.mp4"] = sig[int(start * SR):int((start + 8.0) * SR)].copy()
        base.append(rec(f"c{k}", start + 0.2, "pending_review", 8.0, f"c{k}.mp4"))
        paths[f"c{k}"] = f"c{k}.mp4"

    def decode(path, sr, start, dur):
        i = round(start * sr)
        return signals[path][i:i + round(dur * sr)]

    for workers in (1, 2, 4, 8):
        mine_t, peer_t = [], []
        for _ in range(max(3, REPEAT // 4)):
            mine = [r.model_copy() for r in base]
            t0 = time.perf_counter()
            moved = cp.apply_crudepolish(mine, paths, sr=SR, decode=decode, max_workers=workers)
            mine_t.append(time.perf_counter() - t0)
            theirs = [r.model_copy() for r in base]
            jobs = [(t, theirs[0], paths[t.clip_id], "mix.wav") for t in theirs[1:]]
            t0 = time.perf_counter()
            want = peer.apply_crudepolish(jobs, decode, SR, max_workers=workers)
            peer_t.append(time.perf_counter() - t0)
            assert [r.clip_id for r in moved] == [r.clip_id for r in want] and len(moved) == 64
        row(f"2. pass over 64 clips, {workers} workers", statistics.median(mine_t), statistics.median(peer_t))


if __name__ == "__main__":
    bench_refine_lag()
    bench_pass()
