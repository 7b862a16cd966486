"""Benchmark of the shots module beside its plain-Python statement (peer.py), side by side in one run.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/shots/bench_shots.py

Case: spans_from_drift_plan over a compiled 200-segment plan (a = 1.0001 at 30000/1001 fps over
about 18.5 h of frames), the spans checked equal field by field first.
"""
import os
import sys
from fractions import Fraction as F

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import peer  # noqa: E402
from side_by_side import alternating, row  # noqa: E402
from vontra_ko.modules.corvane import creepchart as c  # noqa: E402
from vontra_ko.modules.render import shots  # noqa: E402


class Clip:
    file_path = "/Volumes/Card/DCIM/A001.MOV"
    name = "A001"


def plan_of(segments):
    rate = F(30000, 1001)
    frames = segments * 10000 - 5000  # a seam every 10^4 frames at a = 1.0001
    seconds = F(frames) / rate
    grid = c.FrameGrid(rate, rate, 0, frames, 0, True, True)
    window = c.SyncRange(0, seconds)
    return c.compile_creepchart(c.Creepchart(0, 0, F(10001, 10000), 0), grid, certified_domain=window,
                                scope=window, measurement_id="m", source_identity="s", max_segments=10 ** 4)


def main():
    print(f"cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    plan = plan_of(200)
    ours, theirs = shots.spans_from_drift_plan(plan, Clip), peer.spans_from_drift_plan(plan, Clip)
    fields = [f for f in shots.MappedVideoSpan.__dataclass_fields__]
    assert [[getattr(s, f) for f in fields] for s in ours] == [[getattr(s, f) for f in fields] for s in theirs]
    module_s, peer_s = alternating(lambda: shots.spans_from_drift_plan(plan, Clip),
                                   lambda: peer.spans_from_drift_plan(plan, Clip), repeat=21, number=20)
    row(f"spans_from_drift_plan, {len(plan.segments)} segments", module_s, peer_s)


if __name__ == "__main__":
    main()
