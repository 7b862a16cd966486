"""Benchmark of reelmap's canonical digest beside json + hashlib, side by side in one run.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/reelmap/bench_reelmap.py

The value hashed is the record-to-map form of a 500-clip video view: a timing context with 500
clip facts (paths, exact rates, proxies on half of them) and 100 neutral placements, 20 device
lanes of 500 mapped spans in all (rationals, paths and identities), and the 500 physical keys.
The peer writes the same tree with json.dumps (sorted keys, compact, ASCII, a Python default
for Fractions and paths) and hashes it with hashlib; the two digests are checked equal.
"""
import dataclasses
import os
import sys
from fractions import Fraction as F
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "backend", "tests", "shared"))
from reelmap_reference import canonical_hash as peer_hash  # noqa: E402
from side_by_side import alternating, row  # noqa: E402
from vontra_ko.modules.engine import reelmap as r  # noqa: E402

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


def main():
    print(f"cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    tree = view_tree()
    assert r._hash(tree) == peer_hash(tree)
    mine, theirs = alternating(lambda: r._hash(tree), lambda: peer_hash(tree), repeat=30, warm=True)
    row(f"_hash, {CLIPS}-clip view tree", mine, theirs)


if __name__ == "__main__":
    main()
