"""Speed of the per-camera recording order, the creation-time placement and the recorder
groups beside their plain Python statement (backend/tests/shared/placement_reference.py),
measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/recovery_passes/bench_recovery_passes.py [--quick]

On 1 000, 5 000 and 20 000 synthetic records of one event (20 cameras and 4 recorders; a
tenth of the camera clips misplaced onto a neighbour, parked or failed; recorder files in
groups of simultaneous takes), each pass runs on fresh copies of the same records, the
module and the statement in turn; each row is the median of the repeats. lensorder runs
without envelopes and with them (a scripted window search). Both sides must change the same
records the same way.
"""

import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "tests" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import placement_reference as peer
from side_by_side import row
from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import anchorseat, faithcheck, lensorder, seatmend, stiffband

QUICK = "--quick" in sys.argv
E = 1_700_000_000.0
CAMERAS = [f"cam{k:02d}" for k in range(20)]
RECORDERS = [f"rec{k}" for k in range(4)]


def event(n, seed=1):
    """n records: camera clips of 60 s back to back with gaps, recorder takes of 600 s."""
    rng = np.random.default_rng(seed)
    recs, sizes, cts = [], {}, {}
    n_rec = n // 10
    for k in range(n_rec):
        dev = RECORDERS[k % 4]
        take = k // 4
        start = 600.0 * take
        status = "auto_accepted" if rng.random() < 0.7 else ("parked" if rng.random() < 0.5 else "pending_review")
        off = start if status == "auto_accepted" else start + float(rng.choice([0.0, 0.3, 40.0]))
        r = CorvaneResult(clip_id=f"{dev}_{take}", device_id=dev, clip_name=f"{dev}_{take}.wav",
                          offset_frames=round(off * 25), offset_seconds=off, standard_score=float(rng.uniform(5, 30)),
                          confidence_bucket="high", status=status, duration_seconds=600.0 + float(rng.uniform(0, .4)))
        recs.append(r)
        sizes[r.clip_id] = 1000 + take
        cts[r.clip_id] = E + start + float(rng.uniform(0, 1.5))
    per_cam = (n - n_rec) // len(CAMERAS)
    for cam in CAMERAS:
        t = float(rng.uniform(0, 100))
        for k in range(per_cam):
            true = t
            t += 60.0 + float(rng.uniform(1, 30))
            u = rng.random()
            status, off = "auto_accepted", true
            if u < 0.05:
                status, off = "pending_review", true + float(rng.uniform(-50, 50))
            elif u < 0.08:
                status, off = "parked", 0.0
            elif u < 0.10:
                status, off = "failed", 0.0
            r = CorvaneResult(clip_id=f"{cam}_{k}", device_id=cam, clip_name=f"{cam}_{k}.mp4",
                              offset_frames=round(off * 25), offset_seconds=off,
                              standard_score=float(rng.uniform(2, 30)), confidence_bucket="high", status=status,
                              duration_seconds=60.0, creation_time=E + true + float(rng.normal(0, 0.5)),
                              placement_ncc=float(rng.uniform(0.3, 1.0)) if rng.random() < 0.5 else None)
            recs.append(r)
            sizes[r.clip_id] = 10_000_000 + len(recs)
    return recs, sizes, cts


def side_by_side(name, recs, mod_fn, peer_fn, repeat):
    mine_t, peer_t = [], []
    for _ in range(repeat):
        mine, theirs = [r.model_copy() for r in recs], [r.model_copy() for r in recs]
        t0 = time.perf_counter()
        got = mod_fn(mine)
        mine_t.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        want = peer_fn(theirs)
        peer_t.append(time.perf_counter() - t0)
        assert [r.clip_id for r in got] == [r.clip_id for r in want]
        assert [r.model_dump() for r in mine] == [r.model_dump() for r in theirs]
    row(f"{name} ({len(got)} changed)", statistics.median(mine_t), statistics.median(peer_t))


def scripted(env_r, env_ref, lag, window):
    return None if (len(env_r) + len(env_ref)) % 3 == 0 else (lag + 1, 0.5)


def main():
    for n in (1000, 5000, 20000):
        recs, sizes, cts = event(n)
        repeat = 3 if QUICK or n == 20000 else 7
        side_by_side(f"stiffband, {n} records", recs,
                     lambda rs: stiffband.apply_rigid_recorder_groups(rs, sizes, cts, 25.0),
                     lambda rs: peer.apply_rigid_recorder_groups(rs, sizes, cts, 25.0), repeat)
        audio = set(RECORDERS)
        side_by_side(f"anchorseat, {n} records", recs,
                     lambda rs: anchorseat.apply_anchorseat(rs, audio, 25.0),
                     lambda rs: peer.apply_anchorseat(rs, audio, 25.0), repeat)
        cams = set(CAMERAS)
        excluded = faithcheck.export_clock_device_ids(recs)
        side_by_side(f"lensorder, {n} records", recs,
                     lambda rs: lensorder.enforce_lensorder(rs, 25.0, cams),
                     lambda rs: peer.enforce_lensorder(rs, 25.0, cams, excluded=excluded), repeat)
        envs = {r.clip_id: r.clip_id for r in recs}
        seatmend.recover_ct_window = scripted
        side_by_side(f"lensorder with envelopes, {n} records", recs,
                     lambda rs: lensorder.enforce_lensorder(rs, 25.0, cams, envs, 100),
                     lambda rs: peer.enforce_lensorder(rs, 25.0, cams, envs, 100, recover=scripted,
                                                       excluded=excluded), repeat)


if __name__ == "__main__":
    main()
