"""Benchmark of the shots module beside its plain-Python statement (backend/tests/shared/shots_reference.py), side by side in one run.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/shots/bench_shots.py

Cases: spans_from_drift_plan over a compiled 200-segment plan (a = 1.0001 at 30000/1001 fps over
about 18.5 h of frames), the spans checked equal field by field first; shots_for_sequence with
5000 cuts over 4 cameras of 200 spans each, frame-exact (mapped spans, editorial bounds, an exact
callback) and legacy ((start, end, clip) triples), the results checked equal first. The
callbacks and resolve_reframe are the same Python functions on both sides.
"""
import random
import os
import sys
from fractions import Fraction as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "backend", "tests", "shared"))
import shots_reference as peer
from side_by_side import alternating, row
from vontra_ko.modules.corvane import creepchart as c
from vontra_ko.modules.cuts.document import Cut, CutSequence, Zoom
from vontra_ko.modules.render import shots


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


def edit(cut_count, span_count, devices="ABCD"):
    """Cuts every ~2 s over the devices, each device with spans of 150..450 frames and small gaps."""
    rnd = random.Random(7)
    rate = F(25)
    lanes, frame = {}, 0
    for d in devices:
        spans, frame = [], rnd.randrange(0, 20)
        for i in range(span_count):
            length = rnd.randrange(150, 450)
            spans.append(shots.MappedVideoSpan(frame, frame + length, rnd.randrange(0, 100), rate, 0,
                                               f"media/{d}{i:03}.MOV", f"{d}{i:03}", f"{d}{i}#id", f"plan-{d}{i}"))
            frame += length + rnd.randrange(0, 10)
        lanes[d] = spans
    end = min(spans[-1].out_f1 for spans in lanes.values())
    starts = sorted(rnd.uniform(0, end / 25) for _ in range(cut_count))
    zooms = [None, Zoom(dir="in", amount=20, source="auto"), Zoom(dir="out", amount=10, source="auto")]
    seq = CutSequence(cuts=[Cut(t_start_sec=t, device_id=rnd.choice(devices), zoom=rnd.choice(zooms))
                            for t in starts])
    return seq, lanes, end


def to_frames(seconds):
    """The session's frame callback: seconds times 25, rounded (which agrees with the exact grid on
    these times)."""
    return round(seconds * 25)


def main():
    print(f"cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    plan = plan_of(200)
    ours, theirs = shots.spans_from_drift_plan(plan, Clip), peer.spans_from_drift_plan(plan, Clip)
    fields = [f for f in shots.MappedVideoSpan.__dataclass_fields__]
    assert [[getattr(s, f) for f in fields] for s in ours] == [[getattr(s, f) for f in fields] for s in theirs]
    module_s, peer_s = alternating(lambda: shots.spans_from_drift_plan(plan, Clip),
                                   lambda: peer.spans_from_drift_plan(plan, Clip), repeat=21, number=20)
    row(f"spans_from_drift_plan, {len(plan.segments)} segments", module_s, peer_s)

    seq, lanes, end = edit(5000, 200)
    mapped_args = (seq, lanes, {}, to_frames, 0, end // 25, F(25))
    ours = shots.shots_for_sequence(*mapped_args, editorial_frame_bounds=(0, end // 25 * 25))
    assert ours == peer.shots_for_sequence(*mapped_args, editorial_frame_bounds=(0, end // 25 * 25)) and len(ours[0]) >= 4000
    module_s, peer_s = alternating(lambda: shots.shots_for_sequence(*mapped_args, editorial_frame_bounds=(0, end // 25 * 25)),
                                   lambda: peer.shots_for_sequence(*mapped_args, editorial_frame_bounds=(0, end // 25 * 25)),
                                   repeat=5)
    row("shots_for_sequence frame-exact, 5000 cuts x 200 spans", module_s, peer_s)

    triples = {d: [(s.out_f0, s.out_f1, Clip) for s in spans] for d, spans in lanes.items()}
    legacy_args = (seq, triples, {}, to_frames, 0.0, float(end // 25), 25.0)
    assert shots.shots_for_sequence(*legacy_args) == peer.shots_for_sequence(*legacy_args)
    module_s, peer_s = alternating(lambda: shots.shots_for_sequence(*legacy_args),
                                   lambda: peer.shots_for_sequence(*legacy_args), repeat=5)
    row("shots_for_sequence legacy, 5000 cuts x 200 spans", module_s, peer_s)


if __name__ == "__main__":
    main()
