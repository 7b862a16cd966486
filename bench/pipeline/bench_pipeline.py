"""Speed of the run against a master beside a plain Python/numpy/scipy statement of it,
measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python QUARN_BIN_DIR=build/release/bin \\
        .venv/bin/python bench/pipeline/bench_pipeline.py [--quick]

1. The narrow second pass over one suspect clip (an hour's master and a 10-minute clip at
   FS_COARSE_HZ, decoded from memory) beside its numpy/scipy statement: time, offset
   equality and the score difference.
2. The pairwise measurement (decoder faked) beside scipy, the same way.
3. Driver overhead: 400 fake clips of 25 ms each on 8 workers, the module's run beside an
   asyncio statement of the driver and its callbacks; wall time and the event loop's
   largest lag (a 10 ms heartbeat).
4. The whole run on the generated event of the tests (real modules, ffmpeg, ffprobe),
   through both drivers: wall time, and seconds per hour of material (master + clips).
"""

import asyncio
import concurrent.futures
import contextlib
import datetime
import functools
import os
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
from scipy import signal

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "tests" / "shared"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from master_event import make_event
from side_by_side import alternating, row
from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import config, pipeline as pl
from vontra_ko.modules.corvane.run_control import contextual, in_executor
from vontra_ko.modules.corvane.sync_io import map_media

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7
FS = config.FS_COARSE_HZ


# ---- the statement of the measurements ---------------------------------------------------------------

def peer_peak(excerpt, clip):
    x = excerpt / (np.linalg.norm(excerpt) + 1e-9)
    c = clip / (np.linalg.norm(clip) + 1e-9)
    cc = signal.correlate(x, c, mode="valid", method="fft")
    peak = int(np.argmax(cc))
    sd = float(np.std(cc))
    return peak, (float(cc[peak]) - float(np.mean(cc))) / sd if sd > 1e-9 else 0.0


def peer_narrow(master, clip, prior):
    half, c = int(120.0 * FS), int(prior * FS)
    start, end = max(0, c - half), min(c + len(clip) + half, len(master))
    if len(master[start:end]) <= len(clip):
        return None
    peak, score = peer_peak(master[start:end], clip)
    return (start + peak) / FS, score


def bench_narrow():
    real_decode = pl.decode_to_mono
    try:
        measurements()
    finally:
        pl.decode_to_mono = real_decode


def measurements():
    rng = np.random.default_rng(2)
    master = rng.standard_normal(3600 * FS).astype(np.float32)
    cut = int(1800.5 * FS)
    clip = master[cut:cut + 600 * FS].copy()
    results = [CorvaneResult(clip_id=f"cam/C{i:04d}.MP4", device_id="cam", clip_name=f"C{i:04d}.MP4",
                             offset_frames=0, offset_seconds=off, standard_score=score, confidence_bucket="high",
                             status="auto_accepted", duration_seconds=600.0)
               for i, off, score in [(1, 600.0, 30.0), (2, 3000.0, 8.0), (3, 3000.0, 30.0)]]
    results[1] = results[1].model_copy(update={"offset_seconds": 3000.0})
    tasks = {r.clip_id: pl.ClipTask("cam", f"/mem/{r.clip_name}") for r in results}
    pl.decode_to_mono = lambda path, target_sr, **kw: (clip, target_sr)
    got = {}

    def ours():
        got["ours"] = pl._refine_weak_clips(results, master, 3600.0, tasks, 25.0)[1]

    def peer():
        got["peer"] = peer_narrow(master, clip, 1800.0)

    mine, theirs = alternating(ours, peer, REPEAT, warm=True)
    row("narrow pass, 1 h master, 10 min clip", mine, theirs)
    r, (off, score) = got["ours"], got["peer"]
    print(f"  offsets equal: {r.offset_seconds == off} ({r.offset_seconds})   "
          f"score difference: {abs(r.standard_score - score) / score:.2e} relative")

    ref = master[: 900 * FS]
    weak = ref[int(400.25 * FS): int(400.25 * FS) + 120 * FS].copy()
    W = config.PAIRWISE_WINDOW_SEC

    def decode(path, target_sr, start_sec=None, duration_sec=None):
        if path == "/w":
            return weak, target_sr
        a = int(round(start_sec * FS))
        return ref[a:a + int(round(duration_sec * FS))], target_sr

    pl.decode_to_mono = decode

    def peer_pair():
        cstart = max(400.0 - W, 0.0)
        excerpt = ref[int(cstart * FS): int((cstart + 120.0 + 2 * W) * FS)]
        peak, score = peer_peak(excerpt, weak)
        return cstart + peak / FS, score

    mine, theirs = alternating(lambda: got.__setitem__("pair", pl._pairwise_xcorr("/w", 0.0, "/r", 400.0, 120.0)),
                               lambda: got.__setitem__("peer_pair", peer_pair()), REPEAT * 3, warm=True)
    row("pairwise measurement, 2 min clip, 6 min excerpt", mine, theirs)
    print(f"  offsets equal: {got['pair'][0] == got['peer_pair'][0]}   score difference: "
          f"{abs(got['pair'][1] - got['peer_pair'][1]) / got['peer_pair'][1]:.2e} relative")


# ---- the statement of the driver -----------------------------------------------------------------------

async def peer_run(req, on_event, module=pl):
    """The run of the driver and its worker callbacks, written as plain asyncio."""
    loop = asyncio.get_running_loop()
    master_duration = await in_executor(loop, None, module._master_duration_sec, req.master_path)
    on_event("run_started", {"run_id": req.run_id, "total_clips": len(req.clips), "master": str(req.master_path),
                             "master_duration_sec": master_duration})
    with concurrent.futures.ThreadPoolExecutor(1) as tp:
        artifacts = await loop.run_in_executor(tp, contextual(module._build_master_artifacts), req.master_path,
                                               req.project_path)
    coarse, fine = np.ascontiguousarray(artifacts.mfcc_coarse), np.ascontiguousarray(artifacts.mfcc_fine)
    master_start = datetime.datetime.fromtimestamp(os.stat(req.master_path).st_mtime - master_duration)

    def priors():
        out, total, impossible = [], 0, 0
        for task in req.clips:
            if task.expected_start_sec is None:
                with contextlib.suppress(Exception):
                    prior = module.build_chronology(clip_path=task.clip_path, master_start=master_start,
                                                    mode=req.chronology_mode).expected_start_sec
                    task = module.ClipTask(task.device_id, task.clip_path, prior, task.clip_name)
                    if prior is not None:
                        total += 1
                        impossible += prior > master_duration
            out.append(task)
        return out, total > 0 and impossible / total > 0.5

    enriched, unreliable = await in_executor(loop, None, priors)
    results, gate = [], {"open": True}

    def process(task):
        try:
            return module._process_clip_sync(req.master_path, task, master_duration, req.chronology_mode, coarse,
                                             fine, req.frame_rate, unreliable, req.project_path)
        except Exception:
            return None

    def progress(r):
        if r is None or not gate["open"]:
            return
        results.append(r)
        on_event("clip_progress", {"clip_id": r.clip_id, "device_id": r.device_id, "clip_name": r.clip_name,
                                   "state": "done", "score": r.standard_score, "offset_frames": r.offset_frames,
                                   "offset_seconds": r.offset_seconds, "duration_seconds": r.duration_seconds,
                                   "status": r.status, "bucket": r.confidence_bucket})

    def hand_over(o):
        with contextlib.suppress(RuntimeError):
            loop.call_soon_threadsafe(progress, o)

    workers = config.get_worker_count()
    pool = concurrent.futures.ThreadPoolExecutor(workers)
    try:
        await asyncio.wait_for(in_executor(loop, None, map_media, process, enriched, lambda t: t.clip_path, workers,
                                           pool, hand_over), config.CLIP_TIMEOUT_SEC * max(1, len(req.clips)))
    finally:
        gate["open"] = False
        pool.shutdown(wait=False, cancel_futures=True)
        await in_executor(loop, None, pool.shutdown, True)
    clip_by_id = {f"{t.device_id}/{t.clip_name}": t for t in enriched}
    results = await in_executor(loop, None, functools.partial(module._refine_weak_clips, frame_rate=req.frame_rate),
                                results, coarse, master_duration, clip_by_id)
    results = await in_executor(loop, None, functools.partial(module._recover_weak_clips, frame_rate=req.frame_rate),
                                results, clip_by_id)
    on_event("run_complete", {"run_id": req.run_id, "results_count": len(results)})
    return results


async def with_heartbeat(run):
    lag = [0.0]

    async def beat():
        last = time.perf_counter()
        while True:
            await asyncio.sleep(0.01)
            now = time.perf_counter()
            lag[0] = max(lag[0], now - last - 0.01)
            last = now

    task = asyncio.create_task(beat())
    t0 = time.perf_counter()
    out = await run
    wall = time.perf_counter() - t0
    task.cancel()
    return out, wall, lag[0]


def bench_driver_overhead():
    folder = Path(tempfile.mkdtemp())
    master = folder / "m.wav"
    master.write_bytes(b"")
    n = 100 if QUICK else 400
    fake = SimpleNamespace(
        _master_duration_sec=lambda p: 3600.0,
        _build_master_artifacts=lambda p, proj=None: SimpleNamespace(mfcc_coarse=np.zeros(8, np.float32),
                                                                     mfcc_fine=np.zeros(8, np.float32)))

    def work(master_path, task, *rest):
        time.sleep(0.025)
        return CorvaneResult(clip_id=f"{task.device_id}/{task.clip_name}", device_id=task.device_id,
                             clip_name=task.clip_name, offset_frames=0, offset_seconds=0.0, standard_score=20.0,
                             confidence_bucket="high", status="auto_accepted")

    saved = {k: getattr(pl, k) for k in ["_master_duration_sec", "_build_master_artifacts", "_process_clip_sync",
                                          "get_worker_count", "_refine_weak_clips", "_recover_weak_clips"]}
    for k in ("_master_duration_sec", "_build_master_artifacts"):
        setattr(pl, k, getattr(fake, k))
    pl._process_clip_sync = work
    pl.get_worker_count = config.get_worker_count = lambda: 8
    pl._refine_weak_clips = lambda r, *a, frame_rate: r
    pl._recover_weak_clips = lambda r, *a, frame_rate: r
    req = pl.PipelineRequest("bench", str(master), [pl.ClipTask("cam", f"/c/{i}.wav", 1.0) for i in range(n)])
    walls = {"module": [], "peer": []}
    lags = {"module": [], "peer": []}
    for _ in range(max(2, REPEAT // 2)):
        for name, fn in (("module", pl.run_pipeline), ("peer", peer_run)):
            out, wall, lag = asyncio.run(with_heartbeat(fn(req, lambda k, p: None)))
            assert len(out) == n
            walls[name].append(wall)
            lags[name].append(lag)
    for k, v in saved.items():
        setattr(pl, k, v)
    mine, theirs = min(walls["module"]), min(walls["peer"])
    row(f"driver, {n} clips x 25 ms on 8 workers", mine, theirs)
    print(f"  largest loop lag: module {max(lags['module']) * 1e3:.1f} ms, peer {max(lags['peer']) * 1e3:.1f} ms")


def bench_event():
    with tempfile.TemporaryDirectory() as folder:
        ev = make_event(Path(folder) / "event")
        material = ev.master_sec + sum(pl._master_duration_sec(c.path) if c.path.suffix.lower() == ".wav" else 30.0
                                       for c in ev.clips if c.device_id != "vid")
        req = pl.PipelineRequest("bench", str(ev.master), [pl.ClipTask(c.device_id, str(c.path)) for c in ev.clips],
                                 project_path=str(Path(folder) / "project"))
        asyncio.run(pl.run_pipeline(req, lambda k, p: None))  # the master analysis is cached from here on
        walls = {"module": [], "peer": []}
        for _ in range(max(2, REPEAT // 2)):
            for name, fn in (("module", pl.run_pipeline), ("peer", peer_run)):
                out, wall, lag = asyncio.run(with_heartbeat(fn(req, lambda k, p: None)))
                walls[name].append(wall)
        mine, theirs = min(walls["module"]), min(walls["peer"])
        row(f"whole run, generated event ({len(ev.clips)} clips)", mine, theirs)
        print(f"  material {material:.0f} s: {mine / (material / 3600.0):.1f} s of run per hour of material "
              f"(master analysis from the cache)")


if __name__ == "__main__":
    import logging
    logging.getLogger("vontra_ko").setLevel(logging.ERROR)
    os.environ.setdefault("VONTRA_CACHE_DIR", tempfile.mkdtemp())
    bench_narrow()
    bench_driver_overhead()
    bench_event()
