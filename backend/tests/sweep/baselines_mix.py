"""Valid calls of the crowd and mix modules."""
import pathlib
from types import SimpleNamespace

import numpy as np

from sweep_kit import Call, baseline
import sweep_media as media

from vontra_ko.modules.audio import sound_classes
from vontra_ko.modules.audio.mix import (audiscrub, beds, categorize, crowd_library, hallsense,
                                         harvest, throngmaker, tonefit)
from vontra_ko.modules.audio.mix.crowd_library import CrowdSample
from vontra_ko.modules.audio.mix.document import CrowdBed, HighshelfBand, LowshelfBand, PeakingBand
from vontra_ko.modules.audio.mix.render import ClipPlacement

MIX = "vontra_ko.modules.audio.mix."


def _pair(seconds=2.0, sr=8000, seed=3):
    ref = media.noise(int(seconds * sr), seed)
    mic = 0.5 * np.roll(ref, 40) + 0.05 * media.noise(len(ref), seed + 1)
    return ref, mic


# ---- audiscrub ---------------------------------------------------------------------------

@baseline(MIX + "audiscrub", "clean_crowd")
def _():
    ref, mic = _pair(1.0, 16000)
    return Call(audiscrub.clean_crowd, mic.astype(np.float32), ref.astype(np.float32), 16000,
                warmup_s=0.1)


@baseline(MIX + "audiscrub", "CleanResult")
def _():
    return Call(audiscrub.CleanResult, np.zeros(4, np.float32), True, None, 3.0, 12.0, 0.1, 0.2, 0)


# ---- beds ----------------------------------------------------------------------------------

BEDS = MIX + "beds"


@baseline(BEDS, "tile_gain_db")
def _():
    return Call(beds.tile_gain_db, -30.0)


@baseline(BEDS, "pair_xfade_sec")
def _():
    return Call(beds.pair_xfade_sec, 3.0, 5.0)


@baseline(BEDS, "bare_sample_id")
def _():
    return Call(beds.bare_sample_id, "user/x")


@baseline(BEDS, "peak_gain_linear")
def _():
    return Call(beds.peak_gain_linear, -6.0)


@baseline(BEDS, "bed_envelope_points")
def _():
    return Call(beds.bed_envelope_points, 8.0, 6.0, -3.0, 2.0, 2.5, "linear")


@baseline(BEDS, "bed_envelope_expr")
def _():
    return Call(beds.bed_envelope_expr, 8.0, 6.0, -3.0, 2.0, 2.5, "exp")


@baseline(BEDS, "plan_bed_chain")
def _():
    samples = [CrowdSample("a", 4.0, "cheer", "club", -20.0), CrowdSample("b", 6.0, "roar", None)]
    return Call(beds.plan_bed_chain, "a", samples, 20.0, 0.8)


@baseline(BEDS, "clamp_overlapping_beds")
def _():
    beds_ = [CrowdBed(10.0, 8.0, 6.0, "a", -3.0), CrowdBed(20.0, 8.0, 4.0, "b"),
             CrowdBed(40.0, 2.0, 2.0, "c")]
    return Call(beds.clamp_overlapping_beds, beds_)


# ---- categorize ------------------------------------------------------------------------------

@baseline(MIX + "categorize", "categorize_sample")
def _():
    return Call(categorize.categorize_sample, media.wav("crowd.wav", 2.0, 16000))


# ---- hallsense -----------------------------------------------------------------------------

HALL = MIX + "hallsense"


@baseline(HALL, "spectral_signature")
def _():
    ref, mic = _pair(4.0)
    return Call(hallsense.spectral_signature, ref, mic, 8000.0, block_sec=0.5, loud_percentile=50.0)


@baseline(HALL, "estimate_transfer")
def _():
    ref, mic = _pair(1.0)
    return Call(hallsense.estimate_transfer, ref, mic, 8000.0, nperseg=512)


@baseline(HALL, "smooth_fractional_octave")
def _():
    freqs = np.linspace(0.0, 4000.0, 64)
    return Call(hallsense.smooth_fractional_octave, freqs, np.linspace(-6.0, 3.0, 64), 3.0)


@baseline(HALL, "estimate_decay_sec")
def _():
    ref, mic = _pair(2.0)
    return Call(hallsense.estimate_decay_sec, ref, mic, 8000.0)


@baseline(HALL, "room_features")
def _():
    ref, mic = _pair(2.0)
    return Call(hallsense.room_features, ref, mic, 8000.0)


@baseline(HALL, "SpectralSignature")
def _():
    return Call(hallsense.SpectralSignature, (100.0, 125.0), (0.5, None), (1.0, None), 3, 4)


@baseline(HALL, "TransferEstimate")
def _():
    return Call(hallsense.TransferEstimate, np.arange(3.0), np.zeros(3), np.ones(3))


# ---- harvest -------------------------------------------------------------------------------

HARV = MIX + "harvest"


def _series(n=24, seed=5):
    rng = np.random.default_rng(seed)
    times = np.arange(n) * 0.5
    scores = {name: rng.random(n) for name in ("cheering", "applause", "singing", "music")}
    scores["cheering"][8:14] = 0.95
    return sound_classes.SoundClassSeries(times=times, duration=1.0, scores=scores)


@baseline(HARV, "HarvestCancelled")
def _():
    return Call(harvest.HarvestCancelled, "cancelled")


@baseline(HARV, "find_crowd_moments")
def _():
    return Call(harvest.find_crowd_moments, _series(), _series(seed=6), strictness="normal")


@baseline(HARV, "find_crowd_windows")
def _():
    return Call(harvest.find_crowd_windows, media.wav("primary.wav", 3.0, 8000, seed=2),
                media.wav("crowd.wav", 2.0, 16000), [0.0, 0.5, 1.0, 1.5, 2.0], 1.0, 0.5, 0.25, 6.0)


@baseline(HARV, "windowed_levels")
def _():
    return Call(harvest.windowed_levels, media.wav("primary.wav", 3.0, 8000, seed=2),
                media.wav("crowd.wav", 2.0, 16000), 0.5, 0.25)


@baseline(HARV, "windows_from_levels")
def _():
    crowd = [-40.0, -41.0, -20.0, -18.0, -19.0, -42.0, -40.0, -17.0, -16.0, -39.0]
    primary = [-10.0, -11.0, -40.0, -42.0, -41.0, -12.0, -10.0, -38.0, -39.0, -11.0]
    return Call(harvest.windows_from_levels, crowd, primary, [0.0, 1.0, 2.0, 3.0], 1.0, 1.0, 0.5, 12.0)


@baseline(HARV, "recorder_of")
def _():
    return Call(harvest.recorder_of, "rec1__in2")


@baseline(HARV, "is_comparable_primary")
def _():
    return Call(harvest.is_comparable_primary, "a__b", "c__b", "/m/a", "/m/c")


CLIPS = (ClipPlacement("/m/A.wav", 0.0, 10.0), ClipPlacement("/m/B.wav", 10.0, 5.0, source_name="cam1_B.wav"))


@baseline(HARV, "resolve_window_clip")
def _():
    return Call(harvest.resolve_window_clip, list(CLIPS), 12.0)


@baseline(HARV, "clip_local_time")
def _():
    return Call(harvest.clip_local_time, CLIPS[1], 12.5)


@baseline(HARV, "resolve_audition_clip")
def _():
    return Call(harvest.resolve_audition_clip, {"devices": {"dev": {"kind": "video", "clips": list(CLIPS)}}},
                "dev", 11.0)


@baseline(HARV, "clip_source_name")
def _():
    return Call(harvest.clip_source_name, CLIPS[1])


@baseline(HARV, "find_clip_by_source_name")
def _():
    return Call(harvest.find_clip_by_source_name, list(CLIPS), "cam1_B.wav")


@baseline(HARV, "peaks_clip_name")
def _():
    clips = [ClipPlacement("/m/C0011.MP4", 0.0, 1.0), ClipPlacement("/m/C0012.MP4", 1.0, 1.0)]
    return Call(harvest.peaks_clip_name, {"devices": {"cam2": {"kind": "video", "clips": clips}}},
                "cam2", "cam2_C0012.wav")


@baseline(HARV, "audition_frame_count")
def _():
    return Call(harvest.audition_frame_count, 1.25, 2.5, 10.0)


RAW = ("-f", "f32le", "-ar", "48000", "-ac", "2")


def _raw_clip(offset=0.0, duration=1.0):
    path = media.work() / "clip.raw"
    if not path.exists():
        path.write_bytes(b"\x01\x00" * 2 * 48000)
    return ClipPlacement(path, offset, duration, input_args=RAW)


@baseline(HARV, "cut_audio_selection")
def _():
    return Call(harvest.cut_audio_selection, _raw_clip())


@baseline(HARV, "clip_audio_plan")
def _():
    return Call(harvest.clip_audio_plan, [_raw_clip(), _raw_clip(1.0, 0.5)])


@baseline(HARV, "audition_source_duration")
def _():
    return Call(harvest.audition_source_duration, _raw_clip())


def _cut_tools():
    # ffmpeg's place taken by a copy of a real cut: the window arithmetic and the reading
    # back run for real, quickly.
    return media.copying_ffmpeg(media.wav("cut-result.wav", 0.75, 48000, 2, seed=4))


def _cut(fn, folder):
    clip = SimpleNamespace(path=pathlib.Path(media.wav("cut-src.wav", 2.0, 48000, 2)),
                           audition_frames=24000, input_args=())
    return Call(fn, clip, 0.5, 0.5, media.work() / folder / "out.wav").using(_cut_tools(), vary_files=False)


@baseline(HARV, "cut_sample_wav")
def _():
    return _cut(harvest.cut_sample_wav, "cut")


@baseline(HARV, "cached_sample_wav")
def _():
    return _cut(harvest.cached_sample_wav, "cache")


@baseline(HARV, "audition_cache_dir")
def _():
    return Call(harvest.audition_cache_dir, "/projects/a").using(
        {"VONTRA_CORVANE_CACHE_DIR": str(media.work() / "corvane")})


@baseline(HARV, "clean_sample_window")
def _():
    crowd = ClipPlacement(media.wav("clean-crowd.wav", 1.5, 48000, 2, seed=8), 0.0, 1.5)
    board = ClipPlacement(media.wav("clean-board.wav", 1.5, 48000, 2, seed=9), 0.0, 1.5)
    return Call(harvest.clean_sample_window, {"channels": {"board": [board]}}, crowd, 0.25, 0.75,
                "board").using(_cut_tools(), vary_files=False)


# ---- throngmaker ---------------------------------------------------------------------------

@baseline(MIX + "throngmaker", "crowd_clips_dir")
def _():
    return Call(throngmaker.crowd_clips_dir, "/projects/a")


@baseline(MIX + "throngmaker", "generate_crowd_clip")
def _():
    # A tool that fails at once: the tiles' numbers are worked into the command first.
    for sid in ("a", "b"):
        crowd_library.register(sid, media.wav(f"tile-{sid}.wav", 0.5, 8000))
    samples = [CrowdSample("a", 4.0, "cheer", "club", -20.0), CrowdSample("b", 6.0, "roar", "club", -25.0)]
    return Call(throngmaker.generate_crowd_clip, media.work() / "project", samples,
                "equalizer=f=1000:t=q:w=1:g=-3", 12.0, 1).using(media.failing_ffmpeg())


# ---- tonefit -------------------------------------------------------------------------------

CENTERS = (63.0, 80.0, 100.0, 125.0, 160.0, 200.0, 250.0, 315.0, 400.0, 500.0, 630.0, 800.0, 1000.0,
           1250.0, 1600.0, 2000.0, 2500.0, 3150.0, 4000.0, 5000.0, 6300.0)


@baseline(MIX + "tonefit", "band_response_db")
def _():
    return Call(tonefit.band_response_db, PeakingBand(250.0, 1.0, -3.0), [50.0, 250.0, 1000.0], 48000.0)


@baseline(MIX + "tonefit", "band_response_db")
def _():
    return Call(tonefit.band_response_db, LowshelfBand(90.0, -2.0), [50.0, 1000.0], 44100.0)


@baseline(MIX + "tonefit", "band_response_db")
def _():
    return Call(tonefit.band_response_db, HighshelfBand(3000.0, 2.0), [50.0, 8000.0], 44100.0)


@baseline(MIX + "tonefit", "fit_tonefit")
def _():
    curve = (-4.0,) * 2 + (4.0,) * 7 + (0.0,) * 6 + (-3.0,) * 6
    sig = SimpleNamespace(centers_hz=CENTERS, curve_db=curve, n_blocks=65, spread_db=(1.0,) * 21)
    return Call(tonefit.fit_tonefit, sig, strength=0.7, max_cut_db=6.0, max_boost_db=4.0)


@baseline(MIX + "tonefit", "Tonefit")
def _():
    return Call(tonefit.Tonefit, (PeakingBand(250.0, 1.0, -3.0),), 3.0, None, (0.5, None), "good")
