"""Valid calls of the beat grid and stopwatch modules."""
import functools

import numpy as np
import soundfile

import beat_synth
from sweep_kit import Call, baseline
import sweep_media as media

from vontra_ko.modules.corvane.beatgrid_engine import downbeat, drops, light
from vontra_ko.modules.corvane.stopwatch import fine, linking, reading

BG = "vontra_ko.modules.corvane.beatgrid_engine."
SW = "vontra_ko.modules.corvane.stopwatch."


@functools.cache
def _loop():
    """16 bars of the house loop at 128 bpm (a breakdown in bars 8-9) and its light grid."""
    loop = beat_synth.house_loop(bars=16, breakdown=(8, 10))
    return loop, light._detect_array(loop["y"], 22050)


@functools.cache
def _loop_wav():
    path = media.work() / "house.wav"
    soundfile.write(path, _loop()[0]["y"][:22050 * 12], 22050)
    return str(path)


def _grid():
    loop, res = _loop()
    bands = {"low": np.array(res.bands["low"], copy=True), "rate_hz": float(res.bands["rate_hz"])}
    return np.asarray(res.beats, dtype=np.float64), np.asarray(res.downbeats, dtype=np.float64), bands


# ---- downbeat, drops ---------------------------------------------------------------------------

@baseline(BG + "downbeat", "probs_at_beats")
def _():
    beats, _, _ = _grid()
    logits = media.noise(1600, 4)
    return Call(downbeat.probs_at_beats, beats[:20], logits, 50.0, 1)


@baseline(BG + "downbeat", "viterbi_downbeats")
def _():
    beats, _, _ = _grid()
    n = 24
    down = np.tile([0.9, 0.1, 0.2, 0.1], n // 4)
    return Call(downbeat.viterbi_downbeats, beats[:n], down, np.full(n, 0.8), 0.02)


@baseline(BG + "downbeat", "correct_downbeat_phase")
def _():
    beats, downs, bands = _grid()
    return Call(downbeat.correct_downbeat_phase, beats, downs, bands)


@baseline(BG + "drops", "detect_drops")
def _():
    beats, downs, bands = _grid()
    return Call(drops.detect_drops, bands, beats.tolist(), downs.tolist())


# ---- light ----------------------------------------------------------------------------------------

LT = BG + "light"


@baseline(LT, "onset_envelope")
def _():
    return Call(light.onset_envelope, _loop()[0]["y"][:22050].copy())


@baseline(LT, "sub_flux_and_low")
def _():
    return Call(light.sub_flux_and_low, _loop()[0]["y"][:22050].copy())


@baseline(LT, "dp_beats")
def _():
    env = light.onset_envelope(_loop()[0]["y"][:22050 * 4])
    return Call(light.dp_beats, env, np.array([128.0]))


@baseline(LT, "heuristic_downbeats")
def _():
    beats, _, bands = _grid()
    return Call(light.heuristic_downbeats, beats, bands["low"])


@baseline(LT, "window_downbeats")
def _():
    beats, _, bands = _grid()
    return Call(light.window_downbeats, beats, bands["low"])


@baseline(LT, "refine_beats")
def _():
    beats, _, _ = _grid()
    env = light.onset_envelope(_loop()[0]["y"][:22050 * 4])
    return Call(light.refine_beats, beats[:8], env, 3)


@baseline(LT, "detect_light")
def _():
    return Call(light.detect_light, _loop_wav()).using(media.failing_ffmpeg())


@baseline(LT, "detect_light_window")
def _():
    return Call(light.detect_light_window, _loop_wav(), start_sec=2.0, duration_sec=6.0).using(media.failing_ffmpeg())


# ---- stopwatch ------------------------------------------------------------------------------------

R = linking.RecordingFile


class _Decoder:
    """Windows of one noise recording at 8 kHz, the reference a copy 3 ms late."""

    def __call__(self, path, sr, *, start_sec, duration_sec):
        n = max(int(round(duration_sec * 100)), 0)
        x = media.noise(n + 8, int(start_sec) % 97 + (1 if "c" in str(path) else 0))
        return x[:n].astype(np.float32), 100


@baseline(SW + "fine", "FineFit")
def _():
    return Call(fine.FineFit, 0.25, 0.75, 1.0, 5)


@baseline(SW + "fine", "FineFit.at")
def _():
    return Call(fine.FineFit.at, fine.FineFit(0.25, 0.75, 1.0, 5), 50.0, 100.0)


@baseline(SW + "fine", "decode_to_mono")
def _():
    return Call(fine.decode_to_mono, media.wav("fine.wav", 0.5, 8000), 8000).using(media.failing_ffmpeg())


@baseline(SW + "fine", "fine_key")
def _():
    return Call(fine.fine_key, R("rec", "r.wav", 100.0, 800.0, 1000.0, 0.1, 0.2), [R("cam", "c.mp4", 50.0, 700.0)])


@baseline(SW + "fine", "cached_fine")
def _():
    return Call(fine.cached_fine, R("rec", "r.wav", 100.0, 800.0), [R("cam", "c.mp4", 50.0, 700.0)],
                project_path=str(media.work() / "fine-project"))


@baseline(SW + "fine", "measure_fine")
def _():
    rec = R("rec", "r.wav", 100.0, 800.0)
    ref = R("cam", "c.mp4", 50.0, 700.0)
    return Call(fine.measure_fine, "r.wav", rec, [("c.mp4", ref)], project_path=str(media.work() / "fine-project"),
                decode=_Decoder())


def _mute():
    M = linking.MuteClip
    return [M("a", 1000.0, 60.0, 50.0), M("b", 1070.0, 30.0, None), M("c", 1200.0, 20.0, 250.5),
            M("d", None, 10.0, None)]


def _files():
    return [R("rec", "r1.wav", 0.0, 150.0, 950.0, 0.0, 0.01), R("rec", "r2.wav", 160.0, 300.0, 1110.0)]


@baseline(SW + "linking", "RecordingFile")
def _():
    return Call(linking.RecordingFile, "rec", "r.wav", 0.0, 150.0, 950.0, 0.0, 0.01)


@baseline(SW + "linking", "MuteClip")
def _():
    return Call(linking.MuteClip, "a", 1000.0, 60.0, 50.0)


@baseline(SW + "linking", "Placed")
def _():
    return Call(linking.Placed, "a", 12.5, "stopwatch", "r1.wav", 12.0)


@baseline(SW + "linking", "CameraPlacement")
def _():
    return Call(linking.CameraPlacement, [linking.Placed("a", 12.5, "stopwatch", "r1.wav")], 1, 1, 50.0)


@baseline(SW + "linking", "placement_frame")
def _():
    return Call(linking.placement_frame, 12.5, 25.0)


@baseline(SW + "linking", "place_camera")
def _():
    return Call(linking.place_camera, _mute(), _files(), nudge_sec=0.5, fps=25.0)


@baseline(SW + "linking", "rank_sources")
def _():
    return Call(linking.rank_sources, _mute(), {"rec": _files(), "other": _files()[:1]}, nudge_sec=0.5, fps=25.0)


def _samples():
    out = []
    for i in range(12):
        t = i * 0.7
        v = float(np.floor(50.0 + t))
        out.append(reading.Sample(t, reading.TimeText(v, 1.0, f"00:{int(v):02d}"), (10.0, 20.0, 80.0, 30.0)))
    return out


@baseline(SW + "reading", "TimeText")
def _():
    return Call(reading.TimeText, 50.0, 1.0, "00:50")


@baseline(SW + "reading", "Sample")
def _():
    return Call(reading.Sample, 0.7, reading.TimeText(50.0, 1.0, "00:50"), (10.0, 20.0, 80.0, 30.0))


@baseline(SW + "reading", "Reading")
def _():
    return Call(reading.Reading, 50.0, 300.0, 12, 12, 1.0, 0.7, "00:50", (10.0, 20.0, 80.0, 30.0))


@baseline(SW + "reading", "parse_time")
def _():
    return Call(reading.parse_time, "01:02:03.45")


@baseline(SW + "reading", "fit_counter")
def _():
    return Call(reading.fit_counter, _samples())


@baseline(SW + "reading", "read_frames")
def _():
    frames = [(s.t_sec, [(s.time.text, [10.0, 20.0, 80.0, 30.0]), ("x", None)]) for s in _samples()]
    return Call(reading.read_frames, frames)
