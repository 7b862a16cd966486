"""End to end: a drift measured on sox-drifted audio, compiled over the frame grids that ffprobe
counts in ffmpeg clips at 25 and 30000/1001 frames per second."""
import json
import subprocess
from fractions import Fraction

import pytest

import creepchart_reference as ref
import drift_media
from vontra_ko.modules.corvane import creepchart as c
from vontra_ko.modules.corvane import creepgauge

SECONDS = 130


def ffprobe_grid(path):
    """(frame rate, counted frames) of the clip's video stream."""
    done = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_streams",
                           "-of", "json", str(path)], stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          check=True)
    stream = json.loads(done.stdout[:1 << 20])["streams"][0]
    return Fraction(stream["r_frame_rate"]), int(stream["nb_read_frames"])


@pytest.fixture(scope="module")
def measured(tmp_path_factory):
    d = tmp_path_factory.mktemp("media")
    reference = drift_media.pink(d / "ref.wav", 8000, SECONDS)
    copy = drift_media.sox_speed(reference, d / "fast.wav", 1.001, 0.25)
    x, sr = drift_media.samples(reference)
    y, _ = drift_media.samples(copy)
    blocks = (creepgauge.RawAudioBlock(Fraction(s, sr), Fraction(s, sr), x[s:s + 60 * sr], y[s:s + 60 * sr])
              for s in range(0, len(x), 60 * sr))
    diagnostics = creepgauge.measure_drift_blocks(
        blocks, sample_rate=sr, base_offset_sec=0, window_sec=0.5, hop_sec=2, max_lag_sec=1, max_points=1000,
        max_samples_per_block=60 * sr, max_blocks=10)
    assert diagnostics.reason == "diagnostic_fit"
    clips = {}
    for name, rate in (("pal", "25"), ("ntsc", "30000/1001")):
        clip = d / f"{name}.mp4"
        drift_media.run("ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                        f"testsrc2=size=64x36:rate={rate}:duration={SECONDS}", "-c:v", "mpeg4", "-q:v", 31, clip)
        clips[name] = ffprobe_grid(clip)
    return diagnostics, clips


@pytest.mark.parametrize("name, rate", [("pal", Fraction(25)), ("ntsc", Fraction(30000, 1001))])
def test_measured_drift_compiles_over_counted_frames(measured, name, rate):
    diagnostics, clips = measured
    counted_rate, frames = clips[name]
    assert counted_rate == rate and abs(frames - SECONDS * rate) <= 1
    fit = diagnostics.fit
    mapping = c.Creepchart(fit.anchor_sync_sec, fit.anchor_source_sec, fit.rate_ratio, 0)
    grid = c.FrameGrid(rate, rate, 0, frames, 0, True, True)
    plan = c.compile_creepchart(mapping, grid, certified_domain=c.SyncRange(*diagnostics.center_support_sec),
                                scope=c.SyncRange(0, Fraction(frames) / rate), measurement_id="sox-1.001",
                                source_identity=f"testsrc2-{name}", max_segments=100)
    a = mapping.source_per_sync
    assert abs(float(a - 1) * 1e6 - (1 / 1.001 - 1) * 1e6) < 5
    # The source runs slow: a frame repeats about every 1/|a - 1| (about 1000) output frames.
    lengths = [s.out_frame_end - s.out_frame_start for s in plan.segments]
    assert len(lengths) >= 4 and all(abs(n - 1 / abs(float(a - 1))) <= 1 for n in lengths[1:-1])
    assert plan.reasons == ("domain_clipped",)
    b = mapping.source_at(grid.origin_sync) * rate
    for s in plan.segments:
        for n in range(s.out_frame_start, s.out_frame_end):
            assert ref.source_index(a, b, n) == s.source_in_frame + n - s.out_frame_start
        wire = s.to_payload(grid)["wire_48k"]
        source_end = s.source_in_frame + s.out_frame_end - s.out_frame_start
        assert (wire["timeline_start_sample"], wire["timeline_end_sample"], wire["source_start_sample"],
                wire["source_end_sample"]) == tuple(c.round_half_even(f * 48000 / rate) for f in (
                    s.out_frame_start, s.out_frame_end, s.source_in_frame, source_end))
    assert plan.plan_hash == ref.plan_hash(plan._payload())
