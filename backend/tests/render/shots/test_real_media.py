"""End to end: an ffmpeg clip at 25 fps whose clock runs 10 ppm fast, its counted frames as the
grid, a plan from the real compiler, and its spans against an exact reference frame by frame."""
import json
import subprocess
from fractions import Fraction

import drift_media
from vontra_ko.modules.corvane import creepchart as c
from vontra_ko.modules.cuts.document import Cut, CutSequence, Zoom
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


def first_luma(clip, seconds):
    """The luma of the first pixel of the frame that ffmpeg decodes at `seconds`."""
    done = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", repr(seconds), "-i",
                           str(clip), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=True)
    return done.stdout[0]


def test_shot_source_times_decode_to_their_source_frames(tmp_path):
    rate = Fraction(30000, 1001)
    clip = tmp_path / "A002.mov"
    # Every frame carries its number in its luma: Y = 16 + frame mod 200.
    drift_media.run("ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                    "color=black:size=16x16:rate=30000/1001:duration=10,format=gray,geq=lum='16+mod(N\\,200)'",
                    "-c:v", "ffv1", clip)
    frames = 300
    # A clock 1% fast: a source frame is skipped about every 100 output frames.
    mapping = c.Creepchart(0, Fraction(3, 10) / rate, Fraction(101, 100), 0)
    grid = c.FrameGrid(rate, rate, 0, frames, 0, True, True)
    whole = c.SyncRange(0, Fraction(frames) / rate)
    plan = c.compile_creepchart(mapping, grid, certified_domain=whole, scope=whole, measurement_id="fast1",
                                source_identity="A002#sha", max_segments=10)
    spans = shots.spans_from_drift_plan(plan, Clip(clip))
    seq = CutSequence(cuts=[Cut(t_start_sec=0.0, device_id="A"), Cut(t_start_sec=2.5, device_id="B"),
                            Cut(t_start_sec=4.0, device_id="A", zoom=Zoom(dir="in", amount=10, source="auto"))])

    def to_frames(seconds):
        return round(Fraction(repr(seconds)) * rate)
    found, gaps = shots.shots_for_sequence(seq, {"A": spans}, {}, to_frames, 0.5, 9.5, rate,
                                           editorial_frame_bounds=(0, frames))
    assert len(found) >= 3 and gaps == [shots.Gap(60, 105, "B")]
    for s in found:
        assert first_luma(clip, s.src_start_s) == 16 + s.source_in_frame % 200
