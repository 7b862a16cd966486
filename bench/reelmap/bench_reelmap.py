"""Benchmark of reelmap beside its plain-Python statement, side by side in one run: the canonical
digest beside json + hashlib, and the view builder beside the statement of the builder.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/reelmap/bench_reelmap.py

The value hashed is the record-to-map form of a 500-clip video view: a timing context with 500
clip facts (paths, exact rates, proxies on half of them) and 100 neutral placements, 20 device
lanes of 500 mapped spans in all (rationals, paths and identities), and the 500 physical keys.
The peer writes the same tree with json.dumps (sorted keys, compact, ASCII, a Python default
for Fractions and paths) and hashes it with hashlib; the two digests are checked equal.

The builder case is a 20-camera project of 50 clips each at 30000/1001 fps: every other clip on a
compiled drift plan of two segments, the others placed neutrally, each clip overlapping the one
before it by 100 frames. The peer is the plain-Python builder and view of
backend/tests/shared/reelmap_reference.py (asdict for the digest); the two views' spans and
digests are checked equal. The placement functions are the service layer's stand-ins, with
lane0_seconds fixed to the grid origin.
"""
import dataclasses
import os
import sys
from fractions import Fraction as F
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "backend", "tests", "shared"))
import reelmap_reference as peer
from reelmap_reference import Clip, Device
from reelmap_reference import canonical_hash as peer_hash
from side_by_side import alternating, row
from vontra_ko.config import Camera, ProjectConfig, SyncData
from vontra_ko.modules.corvane import creepchart as cc
from vontra_ko.modules.corvane import placement
from vontra_ko.modules.engine import reelmap as r

DEVICES, CLIPS = 20, 500


def view_tree():
    rate = F(30000, 1001)
    facts, neutral, lanes = [], [], {}
    for i in range(CLIPS):
        dev, clip = f"cam{i % DEVICES:02d}", f"C{i:04d}.MOV"
        proxy = dict(proxy_path=f"/proxies/{dev}/{clip}.mp4", proxy_identity=f"sha256:p{i:060d}",
                     proxy_time_equivalent=True) if i % 2 else {}
        facts.append(r.VideoClipFacts(dev, clip, f"/Volumes/Card {dev}/DCIM/{clip}", f"sha256:{i:064d}", rate,
                                      9000 + i, 0, True, True, **proxy))
        if i % 5 == 0:
            neutral.append(r.NeutralVideoSpan(dev, clip, i * 9000, i * 9000 + 4500, 0, "nearest",
                                              F(i * 1001, 100), F(1, 10**6)))
        span = dict(out_f0=i * 9000, out_f1=i * 9000 + 9000, source_in_frame=0, frame_rate=rate,
                    origin_sync=F(-1001, 30000), clip_path=Path(f"/Volumes/Card {dev}/DCIM/{clip}"),
                    clip_name=clip, source_identity=f"sha256:{i:064d}", plan_hash=f"{i:064x}")
        lanes.setdefault(dev, []).append(span)
    context = r.ReelmapContext(rate, F(-1001, 30000), "f" * 64, tuple(facts), tuple(neutral))
    return {"context": dataclasses.asdict(context), "spans": [[d, s] for d, s in lanes.items()],
            "keys": [[f.device_id, f.clip_name] for f in facts]}


def project(devices=20, clips=50):
    rate, length = F(30000, 1001), 1000
    config = ProjectConfig(cameras=[Camera(device_id=f"cam{d:02d}") for d in range(devices)],
                           sync_data=SyncData(drift_mode="linear"), timeline_rate="30000/1001")
    placements, facts, neutrals, plans = {}, [], [], {}
    for d in range(devices):
        dev, placed = f"cam{d:02d}", []
        for c in range(clips):
            name, path, f0 = f"C{c:03d}.MOV", f"/Volumes/{dev}/DCIM/C{c:03d}.MOV", c * (length - 100)
            facts.append(r.VideoClipFacts(dev, name, path, f"sha256:{dev}{c}", rate, length + 10, 0, True, True))
            offset = float(F(f0, 1) / rate)
            base = F(repr(offset))
            if c % 2:
                grid = cc.FrameGrid(rate, rate, 0, length + 10, 0, True, True)
                segments = (cc.DriftSegment(f0, f0 + 500, 0), cc.DriftSegment(f0 + 500, f0 + length, 501))
                plans[(dev, name)] = cc.DriftPlan(cc.Creepchart(0, 0, F(1000001, 1000000), base), grid,
                                                  cc.SyncRange(0, 10), cc.SyncRange(0, 10), "m", f"sha256:{dev}{c}",
                                                  segments, ())
            else:
                neutrals.append(r.NeutralVideoSpan(dev, name, f0, f0 + length, 0, "nearest", base,
                                                   F(f0, 1) / rate - base))
            placed.append(Clip(name, path, offset))
        placements[dev] = Device("video", placed)
    context = r.ReelmapContext(rate, 0, r.video_context_revision(config), tuple(facts), tuple(neutrals))
    return dict(config=config, placements=placements, context=context, plans_by_clip=plans)


def main():
    print(f"cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    tree = view_tree()
    assert r._hash(tree) == peer_hash(tree)
    mine, theirs = alternating(lambda: r._hash(tree), lambda: peer_hash(tree), repeat=30, warm=True)
    row(f"_hash, {CLIPS}-clip view tree", mine, theirs)

    placement.lane0_seconds = lambda config, placements: 0.0
    inputs = project()
    ours, theirs_view = r.build_video_view(**inputs), peer.build_video_view(**inputs)
    assert ours.device_spans == theirs_view.device_spans and ours.view_hash == theirs_view.view_hash
    mine, theirs = alternating(lambda: r.build_video_view(**inputs), lambda: peer.build_video_view(**inputs),
                               repeat=15, warm=True)
    row("build_video_view, 20 cameras x 50 clips", mine, theirs)


if __name__ == "__main__":
    main()
