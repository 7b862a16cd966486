import threading
import types

import numpy as np
import pytest
import soundfile

import beat_synth
import light_reference as ref
from fpbound import U
from vontra_ko.modules.corvane import beatgrid
from vontra_ko.modules.corvane.beatgrid_engine import frontend, light, regions, result, tempo

FPS = 22050 / 128


def flat_tempo(bpm):
    """The tempo module with an exact, flat tempo curve."""
    return types.SimpleNamespace(
        tempo_curve_acf=lambda env, sr, hop: np.full(len(env), float(bpm)),
        tempo_curve_from_beats=tempo.tempo_curve_from_beats)


def assert_on_frame_grid(times, shift=0.0):
    frames = np.round((np.asarray(times) + shift) * FPS).astype(int)
    np.testing.assert_array_equal(np.asarray(times), frames * 128 / 22050.0 - shift)


# ---- decoding ---------------------------------------------------------------------------

@pytest.fixture
def wavs(tmp_path):
    rng = np.random.default_rng(2)
    paths = []
    for i, n in enumerate((3000, 5000)):
        p = tmp_path / f"part{i}.wav"
        soundfile.write(p, (0.1 * rng.standard_normal(n)).astype(np.float32), 22050, subtype="FLOAT")
        paths.append(p)
    return paths


def test_decode_joins_files_in_order(wavs, monkeypatch):
    one, two = (beatgrid.decode_to_mono(p, target_sr=22050)[0] for p in wavs)
    y, sr = light._decode(str(wavs[0]))
    assert sr == 22050 and y.dtype == np.float32
    np.testing.assert_array_equal(y, one)
    np.testing.assert_array_equal(light._decode([wavs[0]])[0], one)
    np.testing.assert_array_equal(light._decode(wavs)[0], np.concatenate([one, two]))
    with pytest.raises(ValueError, match="need at least one array to concatenate"):
        light._decode([])
    # A single file's signal is handed on as decoded; each path arrives as a Path by name.
    seen = []
    decoded = np.zeros(10, np.float32)
    monkeypatch.setattr(beatgrid, "decode_to_mono", lambda p, *, target_sr: seen.append((p, target_sr)) or (decoded, 7))
    assert light._decode(wavs[1])[0] is decoded
    assert seen == [(wavs[1], 22050)]


# ---- the pipeline with recording services ------------------------------------------------

class Services:
    """Recording fakes of every service the pipeline calls."""

    def __init__(self, monkeypatch, bpm=128.0):
        self.calls = []
        rec = self.record
        fake_frontend = types.SimpleNamespace(
            AnalysisCancelled=frontend.AnalysisCancelled,
            band_envelopes=rec("band_envelopes", frontend.band_envelopes),
            read_cook_window=rec("read_cook_window", frontend.read_cook_window))
        fake_tempo = types.SimpleNamespace(
            tempo_curve_acf=rec("tempo_curve_acf", flat_tempo(bpm).tempo_curve_acf),
            tempo_curve_from_beats=rec("tempo_curve_from_beats", tempo.tempo_curve_from_beats))
        monkeypatch.setattr(light, "frontend", fake_frontend)
        monkeypatch.setattr(light, "tempo", fake_tempo)
        for name, fn in (("region_confidence", regions.region_confidence),
                         ("merge_regions_max", regions.merge_regions_max),
                         ("blocks_from_downbeats", regions.blocks_from_downbeats),
                         ("confidence_from_regions", regions.confidence_from_regions),
                         ("make_bands", result.make_bands), ("EngineResult", result.EngineResult)):
            monkeypatch.setattr(light, name, rec(name, fn))

    def record(self, name, fn):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return fn(*args, **kwargs)
        return call

    def names(self):
        return [c[0] for c in self.calls]


def test_pipeline_calls_the_services_in_order(loop, monkeypatch):
    services = Services(monkeypatch)
    y = loop["y"]
    res = light._detect_array(y, 22050)
    assert services.names() == [
        "band_envelopes", "tempo_curve_acf", "region_confidence", "region_confidence", "merge_regions_max",
        "tempo_curve_from_beats", "blocks_from_downbeats", "make_bands", "confidence_from_regions", "EngineResult"]
    calls = {name: (args, kwargs) for name, args, kwargs in services.calls}
    assert calls["band_envelopes"][0][0] is y and calls["band_envelopes"][1] == {"hop_s": 0.1}
    env, sr, hop = calls["tempo_curve_acf"][0]
    assert env.dtype == np.float32 and len(env) == len(y) // 128 + 1 and (sr, hop) == (22050, 128)
    raw, env_arg, fps = services.calls[2][1]
    assert raw.dtype == np.float64 and env_arg is env and fps == FPS
    assert services.calls[3][1][1].dtype == np.float32 and services.calls[3][1][0] is raw
    beats_arg, duration = calls["tempo_curve_from_beats"][0]
    assert beats_arg.dtype == np.float64 and list(beats_arg) == res.beats and duration == len(y) / 22050
    assert calls["blocks_from_downbeats"] == ((res.downbeats,), {"bars": 16})
    assert calls["make_bands"][1] == {"rate_hz": 10.0}
    assert calls["EngineResult"][0] == () and list(calls["EngineResult"][1]) == [
        "beats", "downbeats", "duration_seconds", "tempo_curve", "regions", "blocks", "bands", "bias_ms",
        "profile", "confidence", "detector"]
    assert all(type(b) is float for b in res.beats + res.downbeats)
    assert (res.bias_ms, res.profile, res.detector) == (-24.0, "light", "librosa-2.0")


def test_inputs_under_1024_samples_give_the_empty_result(monkeypatch):
    services = Services(monkeypatch)
    cancel = threading.Event()
    cancel.set()
    res = light._detect_array(np.zeros(1023, np.float32), 22050, cancel=cancel)
    assert services.names() == ["make_bands", "EngineResult"]
    assert services.calls[0][1][0].shape == (0, 3) and services.calls[0][1][0].dtype == np.float32
    assert services.calls[0][1][1] == 10.0 and services.calls[0][2] == {}
    assert res == result.EngineResult(
        beats=[], downbeats=[], duration_seconds=1023 / 22050, tempo_curve=[], regions=[], blocks=[],
        bands=res.bands, bias_ms=-24.0, profile="light", confidence=0.0, detector="librosa-2.0")
    assert light._detect_array(np.zeros(1023), 44100.0).duration_seconds == 1023 / 44100.0
    # 1024 samples run the whole pipeline; silence has no beats.
    services.calls.clear()
    res = light._detect_array(np.zeros(1024, np.float32), 22050)
    assert "tempo_curve_acf" in services.names() and res.beats == [] and res.downbeats == []
    assert len(services.calls[services.names().index("tempo_curve_from_beats")][1][0]) == 0


def test_whole_recording_beats_are_tracker_frames_less_the_bias(loop, monkeypatch):
    monkeypatch.setattr(light, "tempo", flat_tempo(128.0))
    res = light._detect_array(loop["y"], 22050)
    assert len(res.beats) > 50
    assert_on_frame_grid(res.beats, 0.024)
    assert set(res.downbeats) <= set(res.beats)
    expected_beats, expected_down = ref.detect_array(loop["y"], 22050, flat_tempo(128.0))
    assert (res.beats, res.downbeats) == (expected_beats, expected_down)


def test_window_mode_refines_and_keeps_the_mean(loop, monkeypatch):
    monkeypatch.setattr(light, "tempo", flat_tempo(128.0))
    y = loop["y"]
    res = light._detect_array(y, 22050, window=True)
    raw = light.dp_beats(
        (lambda env, sub: (env / (np.std(env) + 1e-9) + 1.5 * sub / (np.std(sub) + 1e-9)).astype(np.float32))(
            light.onset_envelope(y), light.sub_flux_and_low(y)[0]), 128.0)
    assert raw[0] >= 0.024 and len(res.beats) == len(raw)
    # Two means of n times below max(raw) (n·u of it each, in any order), the shift by 0.024
    # and the refinement's own mean that keeps it: within 4(n + 2)·u·max(raw).
    assert abs(np.mean(np.asarray(res.beats) + 0.024) - np.mean(raw)) <= 4 * (len(raw) + 2) * U * max(raw)
    assert set(res.downbeats) <= set(res.beats) and len(res.downbeats) == len(raw[::4])
    # The reference refines on librosa's envelope, which differs from ours in the last
    # float32 bits; the parabola carries that into the times.
    expected_beats, expected_down = ref.detect_array(y, 22050, flat_tempo(128.0), window=True)
    np.testing.assert_allclose(res.beats, expected_beats, rtol=0, atol=1e-6)
    np.testing.assert_allclose(res.downbeats, expected_down, rtol=0, atol=1e-6)


def test_a_beat_before_24_ms_is_dropped(monkeypatch):
    # The loop started 10 ms in: the tracker's first beat lies under the bias.
    loop = beat_synth.house_loop(bars=8, breakdown=(8, 8), offset=0.01, seed=1)
    monkeypatch.setattr(light, "tempo", flat_tempo(128.0))
    y = loop["y"]
    env, (sub, low) = light.onset_envelope(y), light.sub_flux_and_low(y)
    raw = light.dp_beats((env / (np.std(env) + 1e-9) + 1.5 * sub / (np.std(sub) + 1e-9)).astype(np.float32), 128.0)
    assert raw[0] < 0.024 and light.heuristic_downbeats(raw, low)[0] == raw[0]
    res = light._detect_array(y, 22050)
    assert res.beats == [float(b) for b in raw[1:] - 0.024]
    assert res.downbeats[0] == res.beats[3]  # the next bar's first beat


# ---- cancellation ------------------------------------------------------------------------

class CountingToken:
    """Turns set at its k-th poll."""

    def __init__(self, k):
        self.k, self.polls = k, 0

    def is_set(self):
        self.polls += 1
        return self.polls >= self.k


SERVICES_BEFORE = {1: [], 2: [], 3: [], 4: ["band_envelopes"], 5: ["band_envelopes", "tempo_curve_acf"],
                   6: ["band_envelopes", "tempo_curve_acf"]}


@pytest.mark.parametrize("k", range(1, 7))
def test_cancellation_is_polled_between_stages(loop, monkeypatch, k):
    services = Services(monkeypatch)
    token = CountingToken(k)
    with pytest.raises(frontend.AnalysisCancelled, match="^Cook cancelled$"):
        light._detect_array(loop["y"][: 22050 * 3], 22050, cancel=token)
    assert token.polls == k
    assert services.names() == SERVICES_BEFORE[k]


def test_a_token_never_set_is_polled_six_times(loop, monkeypatch):
    Services(monkeypatch)
    token = CountingToken(10 ** 9)
    light._detect_array(loop["y"][: 22050 * 3], 22050, cancel=token)
    assert token.polls == 6
    light._checkpoint(None)
    light._checkpoint(token)


def test_window_entry_reads_the_window_and_can_be_cancelled(tmp_path, loop, monkeypatch):
    path = tmp_path / "loop.wav"
    soundfile.write(path, loop["y"], 22050, subtype="FLOAT")
    monkeypatch.setattr(light, "tempo", flat_tempo(128.0))
    res = light.detect_light_window(path, start_sec=2.0, duration_sec=10.0)
    y = loop["y"][44100: 44100 + 220500]
    assert res.duration_seconds == len(y) / 22050
    expected_beats, expected_down = ref.detect_array(y, 22050, flat_tempo(128.0), window=True)
    np.testing.assert_allclose(res.beats, expected_beats, rtol=0, atol=1e-6)
    np.testing.assert_allclose(res.downbeats, expected_down, rtol=0, atol=1e-6)
    cancel = threading.Event()
    cancel.set()
    with pytest.raises(frontend.AnalysisCancelled):
        light.detect_light_window(path, start_sec=2.0, duration_sec=10.0, cancel=cancel)
    with pytest.raises(TypeError):
        light.detect_light_window(path, 2.0, 10.0)
    with pytest.raises(TypeError):
        light.detect_light_window(path, start_sec=2.0)


# ---- end to end ---------------------------------------------------------------------------

@pytest.mark.parametrize("bpm_end", [None, 132.0])
def test_detect_light_on_a_house_loop(tmp_path, monkeypatch, bpm_end):
    song = beat_synth.house_loop(bars=64, bpm=128.0, bpm_end=bpm_end, breakdown=(32, 48), seed=11)
    path = tmp_path / "house.wav"
    soundfile.write(path, song["y"], 22050, subtype="FLOAT")
    truth = song["beats"]
    period = np.diff(truth)
    frames = np.arange(len(song["y"]) // 128 + 1)
    curve = np.interp(frames / FPS, truth[:-1], 60.0 / period)
    fixed = types.SimpleNamespace(tempo_curve_acf=lambda env, sr, hop: curve,
                                  tempo_curve_from_beats=tempo.tempo_curve_from_beats)
    monkeypatch.setattr(light, "tempo", fixed)
    res = light.detect_light(path)
    assert (res.beats, res.downbeats) == ref.detect_array(song["y"], 22050, fixed)
    # The grid continues past the last bar at its last period.
    grid = np.r_[truth, truth[-1] + period[-1] * np.arange(1, 4)]
    tracked = np.asarray(res.beats) + 0.024
    nearest = np.argmin(np.abs(tracked[:, None] - grid[None, :]), axis=1)
    assert np.all(np.diff(nearest) == 1)  # one beat per truth beat, none skipped or doubled
    error = (tracked - grid[nearest]) * FPS
    # Where the drums play (not the first bar, where the programme starts, nor the pad of
    # the breakdown): the tracked beats trail the kicks by the onset envelope's own lag, and
    # each lies within 2 frames of that lag.
    playing = (nearest >= 4) & ((nearest < 32 * 4) | (nearest >= 48 * 4))
    lag = np.median(error[playing])
    assert 0.0 < lag < 0.024 * FPS
    assert np.all(np.abs(error[playing] - lag) <= 2.0)
    down_index = nearest[np.searchsorted(np.asarray(res.beats), res.downbeats)]
    assert np.all(down_index[(down_index < 32 * 4) | (down_index >= 48 * 4)] % 4 == 0)


def test_detect_light_with_the_tempo_estimate(tmp_path):
    song = beat_synth.house_loop(bars=24, breakdown=(24, 24), seed=12)
    path = tmp_path / "house.wav"
    soundfile.write(path, song["y"], 22050, subtype="FLOAT")
    res = light.detect_light([path])
    assert abs(60.0 / np.median(np.diff(res.beats)) - 128.0) < 1.0
    assert res.bands["rate_hz"] == 10.0 and len(res.bands["low"]) == len(song["y"]) // 2205
    assert 0.0 < res.confidence <= 1.0 and res.blocks


def test_pipeline_envelopes_equal_the_public_ones_across_a_chunk_seam(monkeypatch):
    # The pipeline takes both envelopes from one transform per frame; over a seam they must
    # still be exactly what onset_envelope and sub_flux_and_low give.
    services = Services(monkeypatch)
    rng = np.random.default_rng(21)
    y = (0.1 * rng.standard_normal(22050 * 605)).astype(np.float32)
    y[:: 22050 // 2] += 1.0
    light._detect_array(y, 22050)
    env = services.calls[1][1][0]
    sub = services.calls[3][1][1]
    np.testing.assert_array_equal(env, light.onset_envelope(y))
    np.testing.assert_array_equal(sub, light.sub_flux_and_low(y)[0])
    assert sub[light.CHUNK_FR] == 0


def test_decoded_samples_are_freed_before_the_tempo_curve(loop, monkeypatch):
    import weakref
    seen = {}

    def decode(path, *, target_sr):
        y = loop["y"][: 22050 * 3].copy()
        seen["y"] = weakref.ref(y)
        return y, target_sr

    def curve(env, sr, hop):
        seen["alive"] = seen["y"]() is not None
        return np.full(len(env), 128.0)

    monkeypatch.setattr(beatgrid, "decode_to_mono", decode)
    monkeypatch.setattr(light, "tempo", types.SimpleNamespace(tempo_curve_acf=curve,
                                                              tempo_curve_from_beats=tempo.tempo_curve_from_beats))
    light.detect_light("loop.wav")
    assert seen["alive"] is False
