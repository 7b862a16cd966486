"""run_scalestack on real media: clips cut at known sample positions from an ffmpeg-made
master of three minutes, in several formats and conditions, placed against the truth and
against the numpy/scipy pipeline of offset_reference."""
import dataclasses
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import soundfile

import offset_media as om
import offset_reference as ref
from vontra_ko.modules.corvane import earagree, manytest, scalestack

C, F = scalestack.FS_COARSE_HZ, scalestack.FS_FINE_HZ


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("media")
    master = om.make_master(d / "master.wav", 180)
    clips = {
        "wav48": om.cut(master, d / "wav48.wav", 2_345_678, 20),
        "wav44": om.cut(master, d / "wav44.wav", 4_000_001, 20, rate=44100),
        # The MP4 edit list hides the AAC encoder delay: the truth itself is expected.
        "aac_mp4": om.cut(master, d / "aac.mp4", 5_555_555, 20, codec=("-c:a", "aac", "-b:a", "192k")),
        "degraded": om.cut(master, d / "degraded.wav", 1_234_567, 20,
                           after="volume=-6dB,highpass=f=200,aecho=0.8:0.5:40:0.3", noise_db=-16),
        # 3 s of unrelated sound in front: the clip starts before its material does.
        "lead_in": om.cut(master, d / "lead_in.wav", 100_003, 20, lead_in_sec=3.0),
        "long": om.cut(master, d / "long.wav", 3_000_000, 60),
    }
    other = om.make_master(d / "other.wav", 20, seed=11, tones=(300, 700, 1500))
    coarse = scalestack._prep_waveform(master, C)
    fine = scalestack._prep_waveform(master, F)
    return master, clips, other, coarse, fine


def run(media, clip_path, **kw):
    master, _, _, coarse, fine = media
    return scalestack.run_scalestack(master, clip_path, master_mfcc_coarse=coarse,
                                     master_mfcc_fine=fine, **kw)


def assert_placed(result, clip, rate):
    assert abs(result.offset_sec - clip.truth_sec) <= 1 / rate, (result, clip.truth_sec)


def assert_like_reference(got, want, rate):
    assert (got.fine_skipped, got.consensus_quality, got.audio_consistent) == \
        (want.fine_skipped, want.consensus_quality, want.audio_consistent)
    assert got.offset_sec == pytest.approx(want.offset_sec, abs=1e-3 / rate)
    assert (got.fine_score is None) == (want.fine_score is None)
    for name in ("standard_score", "coarse_score", "fine_score"):
        if getattr(want, name) is not None:
            assert getattr(got, name) == pytest.approx(getattr(want, name), rel=1e-4), name


@pytest.mark.parametrize("name, fine", [
    ("wav48", False), ("wav44", False), ("aac_mp4", False), ("lead_in", False),
    ("degraded", True),   # its coarse score stays below the early-termination score
])
def test_clips_are_placed_at_their_truth(media, name, fine):
    master, clips, _, coarse, fine_master = media
    clip = clips[name]
    got = run(media, clip.path)
    assert got.fine_skipped is not fine and got.consensus_quality == "skipped"
    assert got.audio_consistent is (True if fine else None)
    assert_placed(got, clip, F if fine else C)
    want = ref.run_scalestack(master, clip.path, master_coarse=coarse, master_fine=fine_master)
    assert_like_reference(got, want, F if fine else C)


def test_a_float_clip_with_one_non_finite_sample_is_placed(media, tmp_path):
    """One NaN in a float WAV is silenced at decode: the clip is measured as if the sample
    were 0, not reported at offset 0.0 with score 0.0."""
    clip = media[1]["wav48"]
    samples, rate = soundfile.read(clip.path, dtype="float32")
    samples[len(samples) // 2, 0] = np.nan
    path = tmp_path / "one_nan.wav"
    soundfile.write(path, samples, rate, subtype="FLOAT")
    got = run(media, path)
    assert_placed(got, clip, C)
    assert got.standard_score > scalestack.EARLY_TERMINATION_SCORE


@pytest.mark.parametrize("name", ["wav48", "wav44", "aac_mp4"])
def test_fine_pass_is_within_a_fine_sample(media, monkeypatch, name):
    monkeypatch.setattr(scalestack, "EARLY_TERMINATION_SCORE", float("inf"))
    clip = media[1][name]
    got = run(media, clip.path)
    assert not got.fine_skipped and got.audio_consistent is True
    assert_placed(got, clip, F)


@pytest.fixture
def short_probes(monkeypatch):
    """Long clips from 30 s on, probes of 10 s: a 60 s clip gets three probes."""
    monkeypatch.setattr(scalestack, "LONG_CLIP_THRESHOLD_SEC", 30.0)
    monkeypatch.setattr(manytest, "LONG_CLIP_THRESHOLD_SEC", 30.0)
    monkeypatch.setattr(manytest, "PROBE_LENGTH_SEC", 10.0)
    return ref.Settings(long_clip_threshold_sec=30.0, probe_length_sec=10.0)


def test_long_clip_through_probe_consensus(media, short_probes):
    master, clips, _, coarse, _ = media
    clip = clips["long"]
    got = run(media, clip.path, clip_duration_sec=clip.seconds)
    assert (got.consensus_quality, got.fine_skipped, got.fine_score) == ("consensus", True, None)
    assert got.audio_consistent is True and got.coarse_score == got.standard_score
    assert_placed(got, clip, C)

    probed = manytest.find_offset_manytest(coarse, clip.path, C, clip.seconds)
    want = ref.find_offset_manytest(coarse, clip.path, C, clip.seconds, short_probes)
    assert probed.correlation_length == want.correlation_length == 3
    assert probed.peak_index == want.peak_index
    assert probed.offset_sec == pytest.approx(want.offset_sec, abs=1e-3 / C)
    assert probed.standard_score == pytest.approx(want.standard_score, rel=1e-4)


def test_stated_duration_past_the_audio_falls_back(media, short_probes):
    # One second more than the audio holds: the last probe cannot be cut, so the probe
    # search gives nothing and the standard search places the clip.
    clip = media[1]["long"]
    got = run(media, clip.path, clip_duration_sec=clip.seconds + 1.0)
    assert got.consensus_quality == "fallback"
    assert_placed(got, clip, C if got.fine_skipped else F)


def test_unrelated_audio(media):
    master, clips, other, coarse, _ = media
    got = run(media, other)
    assert got.standard_score < 8.0 and not got.fine_skipped
    assert got.audio_consistent is False
    other_coarse = scalestack._prep_waveform(other, C)
    assert earagree.weak_match_consistent(coarse, other_coarse, C, 0.0) is False
    # A real match passes the halves check whatever score it is given.
    clip_coarse = scalestack._prep_waveform(clips["degraded"].path, C)
    assert earagree.weak_match_consistent(coarse, clip_coarse, C, 0.0) is True


def test_master_signals_handed_in_change_nothing(media):
    master, clips, _, _, _ = media
    clip = clips["degraded"].path
    assert scalestack.run_scalestack(master, clip) == run(media, clip)


def test_concurrent_calls_match_serial_ones(media):
    paths = [c.path for name, c in media[1].items() if name != "long"] + [media[2]]
    paths = (paths * 2)[:8]
    serial = [run(media, p) for p in paths]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(lambda p: run(media, p), paths))
    assert [dataclasses.astuple(r) for r in parallel] == [dataclasses.astuple(r) for r in serial]
