"""Valid calls of the offset measurement modules."""
from fractions import Fraction

import numpy as np

from sweep_kit import Call, baseline
import sweep_event as ev
import sweep_media as media

from vontra_ko.modules.corvane import crudepolish, lagseek, manytest, preprocess, scalestack
from vontra_ko.modules.ingest import audio_input

C = "vontra_ko.modules.corvane."


def _master_and_clip(sr=1000, seconds=8.0, at=2.5, length=2.0):
    master = media.noise(int(sr * seconds), 7).astype(np.float32)
    start = int(at * sr)
    clip = master[start:start + int(length * sr)] + 0.05 * media.noise(int(length * sr), 8).astype(np.float32)
    return master, clip.astype(np.float32)


# ---- lagseek ----------------------------------------------------------------------------------

LS = C + "lagseek"


@baseline(LS, "OffsetResult")
def _():
    return Call(lagseek.OffsetResult, 2.5, 12.0, 2500, 9999)


@baseline(LS, "find_offset_waveform")
def _():
    return Call(lagseek.find_offset_waveform, *_master_and_clip(), 1000)


@baseline(LS, "top_k_offsets")
def _():
    return Call(lagseek.top_k_offsets, *_master_and_clip(), 1000, 3)


@baseline(LS, "find_top_k_offsets")
def _():
    return Call(lagseek.find_top_k_offsets, *_master_and_clip(), 1000, 3, 1.0)


@baseline(LS, "find_offset_mfcc")
def _():
    return Call(lagseek.find_offset_mfcc, *_master_and_clip(), 1000, 512, 0)


# ---- manytest and scalestack -----------------------------------------------------------------------

@baseline(C + "manytest", "find_offset_manytest")
def _():
    master, _ = _master_and_clip(sr=4000, seconds=20.0)
    path = media.wav("long-clip.wav", 8.0, 4000, seed=7)
    small = [(manytest, "LONG_CLIP_THRESHOLD_SEC", 5.0), (manytest, "PROBE_LENGTH_SEC", 3.0),
             (manytest, "PROBE_COUNT_MIN", 2), (manytest, "PROBE_TOP_K", 3)]
    return Call(manytest.find_offset_manytest, master, path, 4000, 8.0).using(media.failing_ffmpeg(), small)


@baseline(C + "scalestack", "ScalestackResult")
def _():
    return Call(scalestack.ScalestackResult, 2.5, 21.0, 21.0, None, True, "skipped", None)


@baseline(C + "scalestack", "run_scalestack")
def _():
    master = media.wav("stack-master.wav", 6.0, 16000, seed=7)
    clip = media.wav("stack-clip.wav", 2.0, 16000, seed=7)
    return Call(scalestack.run_scalestack, master, clip, 1.0, clip_duration_sec=2.0).using(media.failing_ffmpeg())


# ---- crudepolish ------------------------------------------------------------------------------------

class _Decoder:
    """Excerpts of in-memory signals (the decode hook of the pass)."""

    def __init__(self, signals):
        self.signals = signals

    def __call__(self, path, sr, start, dur):
        sig = self.signals[path]
        a = max(int(round(start * sr)), 0)
        return sig[a:a + max(int(round(dur * sr)), 0)].copy()


@baseline(C + "crudepolish", "refine_lag")
def _():
    master, clip = _master_and_clip()
    return Call(crudepolish.refine_lag, clip[:500], master[2000:3500], 1000)


@baseline(C + "crudepolish", "apply_crudepolish")
def _():
    sig = media.noise(100 * 64, 9).astype(np.float32)
    sigs = {"mix.wav": sig, "cam.mp4": sig, "a.mp4": sig[640:768].copy(), "b.mp4": sig[1920:2048].copy()}
    mix = ev.rec("mix", "mix", 0.0, "manual_override", dur=100.0)
    mix.clip_name = "mix.wav"
    cam = ev.rec("cam", "cam", 0.0, "clock_positioned", dur=200.0)
    a = ev.rec("a", "a", 10.25, "pending_review", dur=2.0)
    b = ev.rec("b", "b", 30.0 - 0.125, "auto_accepted", dur=2.0)
    paths = {"mix": "mix.wav", "cam": "cam.mp4", "a": "a.mp4", "b": "b.mp4"}
    # max_workers stays at its default: a NaN pool size starts no worker, as Python's
    # executor does, and the call waits for ever.
    return Call(crudepolish.apply_crudepolish, [mix, cam, a, b], paths, 25.0, 64, 0.5, 1.0, 0.5, 0.001, 0.9,
                0.05, _Decoder(sigs))


# ---- preprocess -------------------------------------------------------------------------------------

PP = C + "preprocess"


@baseline(PP, "decode_to_mono")
def _():
    return Call(preprocess.decode_to_mono, media.wav("decode.wav", 1.0, 8000), 4000, 0.25, 0.5,
                for_sync=False).using(media.failing_ffmpeg())


@baseline(PP, "decode_sync_to_mono")
def _():
    return Call(preprocess.decode_sync_to_mono, media.wav("decode.wav", 1.0, 8000), 4000, 0.25,
                0.5).using(media.failing_ffmpeg())


@baseline(PP, "highpass_filter")
def _():
    return Call(preprocess.highpass_filter, media.noise(2000, 3).astype(np.float32), 4000, 80.0, 4)


@baseline(PP, "normalize_lufs")
def _():
    return Call(preprocess.normalize_lufs, media.noise(8000, 3).astype(np.float32), 4000, -23.0)


@baseline(PP, "normalize_lufs")
def _():
    # A float rate too: NaN, tiny and huge rates meet the meter's block count.
    return Call(preprocess.normalize_lufs, media.noise(8000, 3), 4000.0, -23.0)


@baseline(PP, "compute_mfcc")
def _():
    return Call(preprocess.compute_mfcc, media.noise(100, 3), 4000)


@baseline(PP, "RawWindow")
def _():
    return Call(preprocess.RawWindow, np.zeros(8, np.float32), 8000, Fraction(1, 2), Fraction(1, 1000))


@baseline(PP, "decode_raw_window")
def _():
    # The window is cut by a copying ffmpeg: the arithmetic of the window and the reading of
    # the samples run for real.
    raw = media.work() / "window.f32"
    if not raw.exists():
        raw.write_bytes(media.noise(4000, 5).astype("<f4").tobytes())
    sel = audio_input.AudioSelection(path=media.wav("decode.wav", 1.0, 8000), stream_index=0,
                                     map_args=["-map", "0:0"])
    return Call(preprocess.decode_raw_window, sel, sample_rate=8000, start_sec=0.25, duration_sec=Fraction(1, 2),
                max_samples=8000, timeout_sec=30.0).using(media.copying_ffmpeg(str(raw)))
