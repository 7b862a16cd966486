"""End-to-end check of solving, bridging and lanes on a simulated event, run by hand:

    PYTHONPATH=build/release/python .venv/bin/python bench/graph/validate_graph.py

Solving and bridging: four devices with their own clocks record 48 clips over two hours,
with gaps in the shared audio that split the offset graph into several components.
Pairwise offsets are the true ones with 1 ms of noise, plus 10% outliers weighted below
the good edges; creation times are whole seconds of each device's clock. The solved
positions must match the truth within 10 ms inside a component (the 1 ms noise adds up
along the spanning tree's chains of edges), and the bridged positions within the
creation-time resolution (1 s) across components. Two last
runs move one creation time by an hour: among several anchors of its device the median
absorbs it, while as the only anchor between two components it carries one along (one
anchor of one device suffices to bridge).

Lanes: ffmpeg writes a 25-minute recording and splits it with its segment muxer into
10-minute files; their starts in frames at 25 fps, with up to 5 frames of jitter, must
share one lane (moves of at most 15 frames), while an overlapping second recorder opens
a second lane.
"""

import json
import random
import subprocess
import sys
import tempfile
from pathlib import Path

from vontra_ko.modules.corvane import config
from vontra_ko.modules.corvane.anchorlink import bridge_components
from vontra_ko.modules.corvane.meshfit import (
    Placement, SolverEdge, SolverNode, solve_components)
from vontra_ko.modules.corvane.trackbunch import LaneItem, build_lanes

rng = random.Random(5)
COARSE = 1.0 / config.FS_COARSE_HZ


def simulate():
    clocks = {f"dev{d}": rng.uniform(-3600, 3600) for d in range(4)}
    silent = [(1500.0, 1700.0), (4200.0, 4500.0)]  # no shared audio across these gaps
    clips = []
    for k in range(48):
        dev = f"dev{k % 4}"
        start = rng.uniform(0, 7000)
        clips.append((f"clip{k:02d}", dev, start, rng.uniform(300, 900)))

    def section(t):
        return sum(t >= hi for _, hi in silent)

    nodes = []
    for cid, dev, start, dur in clips:
        ct = float(round(start + clocks[dev]))
        nodes.append(SolverNode(cid, dev, dur, ct))
    edges = []
    for a in range(len(clips)):
        for b in range(a + 1, len(clips)):
            ca, cb = clips[a], clips[b]
            overlap = min(ca[2] + ca[3], cb[2] + cb[3]) - max(ca[2], cb[2])
            if overlap <= 5 or section(ca[2]) != section(cb[2]):
                continue
            if rng.random() < 0.1:
                edges.append(SolverEdge(ca[0], cb[0], cb[2] - ca[2] + rng.uniform(2, 30),
                                        rng.uniform(5, 7)))
            else:
                edges.append(SolverEdge(ca[0], cb[0], cb[2] - ca[2] + rng.gauss(0, 0.001),
                                        rng.uniform(8, 40)))
    return clips, nodes, edges


def check_solve_and_bridge():
    clips, nodes, edges = simulate()
    truth = {c[0]: c[2] for c in clips}
    placements = solve_components(nodes, edges, consensus_tol=0.05, min_agree=2)
    by_comp = {}
    for p in placements:
        by_comp.setdefault(p.component, []).append(p)
    worst_in = 0.0
    for members in by_comp.values():
        first = min(members, key=lambda p: truth[p.node_id])
        for p in members:
            err = (p.position_sec - first.position_sec) - (truth[p.node_id] - truth[first.node_id])
            worst_in = max(worst_in, abs(err))
    glob = bridge_components(placements, nodes, agree_tol_sec=5.0)
    placed = [i for i, v in glob.items() if v is not None]
    low = min(truth[i] for i in placed)
    worst_across = max(abs(glob[i] - (truth[i] - low)) for i in placed)
    print(f"{len(edges)} edges, {len(by_comp)} components, {len(placed)}/{len(glob)} bridged")
    print(f"within components: worst error {worst_in * 1e3:.2f} ms (noise 1 ms per edge, "
          f"coarse sample {COARSE * 1e3:.2f} ms)")
    print(f"across components: worst error {worst_across:.3f} s (creation times in whole s)")

    # One clip whose creation time is an hour off.
    shifted = [SolverNode(n.node_id, n.device_id, n.duration_sec, n.creation_time + 3600.0)
               if k == 0 else n for k, n in enumerate(nodes)]
    bad = bridge_components(placements, shifted, agree_tol_sec=5.0)
    moved = sum(1 for i in bad if bad[i] is not None and glob[i] is not None
                and abs(bad[i] - glob[i]) > 1.0)
    print(f"one creation time an hour off, among several anchors: {moved} of {len(bad)} "
          "clips move by more than 1 s")
    # The same error on the only anchor between two components carries one of them along.
    pls = [Placement("a", 0, 0.0, "auto_accepted", 1), Placement("b", 0, 50.0, "auto_accepted", 1),
           Placement("c", 1, 0.0, "auto_accepted", 1)]
    ok_nodes = [SolverNode("a", "D", 60.0, 1000.0), SolverNode("b", "E", 60.0, None),
                SolverNode("c", "D", 60.0, 1100.0)]
    off_nodes = [SolverNode("a", "D", 60.0, 1000.0 + 3600.0)] + ok_nodes[1:]
    good, off = (bridge_components(pls, ns, agree_tol_sec=5.0) for ns in (ok_nodes, off_nodes))
    print(f"the only anchor an hour off: c starts {off['c'] - off['a']:.0f} s after a instead "
          f"of {good['c'] - good['a']:.0f} s")
    return worst_in <= 0.010 and worst_across <= 1.0


def probe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "quiet", "-print_format", "json", "-show_format",
                          str(path)], capture_output=True, text=True, check=True).stdout
    return float(json.loads(out)["format"]["duration"])


def check_lanes():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000:duration=1500",
                        "-f", "segment", "-segment_time", "600", "-c:a", "pcm_s16le",
                        str(tmp / "take_%03d.wav")], check=True)
        files = sorted(tmp.glob("take_*.wav"))
        items, start = [], 0.0
        for f in files:
            dur = probe_duration(f)
            jitter = rng.randint(-5, 5)
            items.append(LaneItem(f.name, round(start * 25) + jitter, round(dur * 25), "board"))
            start += dur
        items.append(LaneItem("room.wav", 9000, 15000, "room"))
        lanes = build_lanes(items)
        first = [it.key for it in lanes[0]]
        moves = [it.start_frames - orig.start_frames for it, orig in
                 zip(lanes[0], [i for i in items if i.key in first])]
        print(f"lanes: {[[it.key for it in lane] for lane in lanes]}, moves {moves}")
        return (len(lanes) == 2 and first == [f.name for f in files]
                and all(0 <= m <= 15 for m in moves))


if __name__ == "__main__":
    ok = check_solve_and_bridge() & check_lanes()
    print("OK" if ok else "FAILED")
    sys.exit(0 if ok else 1)
