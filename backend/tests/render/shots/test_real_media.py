"""End to end: an ffmpeg clip at 25 fps whose clock runs 10 ppm fast, its counted frames as the
grid, a plan from the real compiler, and its spans against an exact reference frame by frame."""
import json
import subprocess
from fractions import Fraction

import drift_media
from vontra_ko.modules.corvane import creepchart as c
from vontra_ko.modules.render import shots

RATE = Fraction(25)
PPM10 = Fraction(100001, 100000)


class Clip:
    def __init__(self, path):
        self.file_path, self.name = path, path.name


def test_spans_of_a_compiled_plan_follow_the_exact_clock(tmp_path):
    clip = tmp_path / "A001.mp4"
    drift_media.run("ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                    "testsrc2=size=32x18:rate=25:duration=8", "-c:v", "mpeg4", "-q:v", 31, clip)
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_streams",
                            "-of", "json", str(clip)], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                           check=True)
    stream = json.loads(probe.stdout[:1 << 20])["streams"][0]
    frames = int(stream["nb_read_frames"])
    assert Fraction(stream["r_frame_rate"]) == RATE and frames == 200
    # Source frame 0 lies 0.4989 frames after output frame 0, so the 10 ppm slip falls inside the clip.
    anchor_source = Fraction(4989, 10000) / RATE
    mapping = c.Creepchart(0, anchor_source, PPM10, 0)
    grid = c.FrameGrid(RATE, RATE, 0, frames, 0, True, True)
    plan = c.compile_creepchart(mapping, grid, certified_domain=c.SyncRange(0, 8), scope=c.SyncRange(0, 8),
                                measurement_id="ppm10", source_identity="A001#sha", max_segments=10)
    spans = shots.spans_from_drift_plan(plan, Clip(clip))
    assert len(spans) == len(plan.segments) >= 2
    shown = {}
    for s in spans:
        assert (s.frame_rate, s.origin_sync, s.clip_path, s.plan_hash) == (RATE, 0, clip, plan.plan_hash)
        for n in range(s.out_f0, s.out_f1):
            shown[n] = s.source_in_frame + n - s.out_f0
    b = anchor_source * RATE
    assert shown == {n: round(b + PPM10 * n) for n in shown}
    assert min(shown) == 0 and max(shown.values()) == frames - 1
