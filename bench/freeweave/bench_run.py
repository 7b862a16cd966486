"""The whole run without a master on a generated multi-device event: its time per hour of
material beside a numpy/scipy statement of its heavy stages, and how long it holds the
event loop.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python:build/release/testpython \\
        .venv/bin/python bench/freeweave/bench_run.py

The event is the test suite's (a split two-channel recorder, two cameras on one timecode
clock, a phone, a truncated file, a clip from elsewhere): 240 s, 17 clips, about 12.5
minutes of material. Every round starts from empty caches (a new project folder).

- Module: `run_freeweave`, with a 10 ms heartbeat task on the same loop: the largest lag
  of a beat and the profiler phase open when it ends (stages outside any phase are named
  after the last one closed), the wall time of each phase and of the run.
- Peer: the same probe, decode and graph work stated with numpy/scipy: ffprobe durations on
  8 threads, ffmpeg decodes to mono at the coarse rate with a scipy Butterworth high-pass
  and pyloudnorm loudness, on the loading pool's size; the candidate pairs of the test
  suite's plain-Python statement; the pair measurement of bench_freeweave's peer; the same
  solver and bridge calls. It is compared with the module's probe, loading, graph, solve
  and bridge phases; the later passes (gates, recovery, raw refinement, timecode) have no
  peer and are reported on their own.
"""

import asyncio
import concurrent.futures
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyloudnorm
from scipy import signal

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "bench" / "freeweave"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "corvane" / "freeweave"))

import reference as ref
from bench_freeweave import peer_measure
from masterless_event import make_event
from vontra_ko.exec import get_ffmpeg_path, get_ffprobe_path
from vontra_ko.modules.corvane import anchorlink, config, freeweave as fw, meshfit, pipeline
from vontra_ko.modules.corvane.meshfit import SolverNode

FS = config.FS_COARSE_HZ
GRAPH_PHASES = ("masterless.probe", "masterless.load_waveforms", "masterless.build_graph", "masterless.solve",
                "masterless.bridge")


class Phases:
    """A profiler that times each phase and knows which one is open."""

    def __init__(self):
        self.open, self.times, self.last = [], {}, "(start)"

    def phase(self, name, **meta):
        prof = self

        class Phase:
            async def __aenter__(self):
                prof.open.append((name, time.perf_counter()))

            async def __aexit__(self, *exc):
                opened, t0 = prof.open.pop()
                prof.times[opened] = prof.times.get(opened, 0.0) + time.perf_counter() - t0
                prof.last = opened

        return Phase()

    def where(self):
        return self.open[-1][0] if self.open else f"after {self.last}"


def module_round(ev, folder):
    req = fw.MasterlessRequest("bench", [pipeline.ClipTask(c.device_id, str(c.path)) for c in ev.clips], 25.0,
                               camera_ids={"CAM_A", "CAM_B", "CAM_C"}, project_path=str(folder))
    prof = Phases()

    async def main():
        loop = asyncio.get_running_loop()
        worst = [0.0, ""]

        async def heartbeat():
            while True:
                t0 = loop.time()
                await asyncio.sleep(0.01)
                lag = loop.time() - t0 - 0.01
                if lag > worst[0]:
                    worst[:] = [lag, prof.where()]

        beat = loop.create_task(heartbeat())
        t0 = time.perf_counter()
        res = await fw.run_freeweave(req, lambda kind, data: None, prof)
        wall = time.perf_counter() - t0
        beat.cancel()
        return res, wall, worst

    res, wall, worst = asyncio.run(main())
    return res, wall, worst, prof.times


# ---- the peer ------------------------------------------------------------------------------------

def probe(path):
    out = subprocess.run([get_ffprobe_path(), "-v", "error", "-show_entries", "format=duration:format_tags=creation_time",
                          "-of", "json", str(path)], capture_output=True, text=True, timeout=30)
    fmt = json.loads(out.stdout).get("format", {})
    ct = fmt.get("tags", {}).get("creation_time")
    epoch = None
    if ct:
        epoch = datetime.datetime.fromisoformat(ct.replace("Z", "+00:00")).timestamp()
    return float(fmt.get("duration", 0.0)), epoch


def decode(path):
    out = subprocess.run([get_ffmpeg_path(), "-v", "error", "-nostdin", "-i", str(path), "-vn", "-ac", "1",
                          "-ar", str(FS), "-f", "f32le", "-"], capture_output=True, timeout=300)
    audio = np.frombuffer(out.stdout, dtype=np.float32)
    if out.returncode != 0 or audio.size < FS:
        return None
    sos = signal.butter(config.HPF_ORDER, config.HPF_CUTOFF_HZ, "highpass", fs=FS, output="sos")
    audio = signal.sosfiltfilt(sos, audio)
    loudness = pyloudnorm.Meter(FS).integrated_loudness(audio)
    if np.isfinite(loudness):
        audio = audio * 10 ** ((config.TARGET_LUFS - loudness) / 20)
    return np.ascontiguousarray(audio, dtype=np.float32)


def peer_round(ev):
    times = {}
    t0 = time.perf_counter()
    ids = [f"{c.device_id}/{c.path.name}" for c in ev.clips]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        probed = dict(zip(ids, pool.map(probe, [c.path for c in ev.clips])))
    t1 = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(config.get_worker_count()) as pool:
        waves = dict(zip(ids, pool.map(decode, [c.path for c in ev.clips])))
    t2 = time.perf_counter()
    live = [c for c, cid in zip(ev.clips, ids) if waves[cid] is not None]
    nodes = [SolverNode(node_id=f"{c.device_id}/{c.path.name}", device_id=c.device_id,
                        duration_sec=probed[f"{c.device_id}/{c.path.name}"][0],
                        creation_time=probed[f"{c.device_id}/{c.path.name}"][1]) for c in live]
    pairs = ref.candidate_pairs(nodes, fw.CT_WINDOW_SLACK_SEC, fw.CANDIDATE_TOP_K)
    workers = max(2, min(16, (os.cpu_count() or 4) - 2))
    edges, _ = peer_measure(pairs, waves, fw.EDGE_SCORE_FLOOR, workers)
    t3 = time.perf_counter()
    placements = meshfit.solve_components(nodes, edges, consensus_tol=config.PAIRWISE_CONSENSUS_TOL_SEC,
                                          min_agree=config.PAIRWISE_CONSENSUS_MIN_AGREE)
    positions = anchorlink.bridge_components(placements, nodes, agree_tol_sec=config.CHRONOLOGY_AGREE_TOLERANCE_SEC)
    t4 = time.perf_counter()
    times.update(probe=t1 - t0, decode=t2 - t1, graph=t3 - t2, solve=t4 - t3)
    return positions, t4 - t0, times


def main():
    seconds = 240.0
    with tempfile.TemporaryDirectory(prefix="bench-freeweave-") as tmp:
        tmp = Path(tmp)
        ev = make_event(tmp / "event", seconds)
        material = sum(probe(c.path)[0] for c in ev.clips)
        hours = material / 3600.0
        print(f"event of {seconds:.0f} s, {len(ev.clips)} clips, {material:.0f} s of material")
        rounds = 3
        mod, peer, worst, phases, peer_parts = [], [], [], [], []
        for k in range(rounds):
            res, wall, lag, times = module_round(ev, tmp / f"project{k}")
            mod.append(wall)
            worst.append(lag)
            phases.append(times)
            positions, pwall, ptimes = peer_round(ev)
            peer.append(pwall)
            peer_parts.append(ptimes)
        graph_mod = statistics.median(sum(t.get(p, 0.0) for p in GRAPH_PHASES) for t in phases)
        graph_peer = statistics.median(peer)
        run_wall = statistics.median(mod)
        print(f"{'probe, load, graph, solve, bridge':<40} module {graph_mod:8.2f} s   peer {graph_peer:8.2f} s"
              f"   peer/module {graph_peer / graph_mod:6.2f}")
        print(f"{'per hour of material':<40} module {graph_mod / hours:8.2f} s   peer {graph_peer / hours:8.2f} s")
        print(f"{'whole run (all passes)':<40} module {run_wall:8.2f} s   ({run_wall / hours:.2f} s per hour of material)")
        for name in sorted(phases[0], key=lambda n: -statistics.median(t.get(n, 0.0) for t in phases)):
            print(f"    {name:<36} {statistics.median(t.get(name, 0.0) for t in phases):8.3f} s")
        for name in ("probe", "decode", "graph", "solve"):
            print(f"    peer {name:<31} {statistics.median(t[name] for t in peer_parts):8.3f} s")
        lag, where = max(worst)
        print(f"largest event-loop stall of a 10 ms heartbeat: {lag * 1e3:.1f} ms, in {where}")
        print("    per round: " + ", ".join(f"{w[0] * 1e3:.1f} ms ({w[1]})" for w in worst))


if __name__ == "__main__":
    main()
