import math
import warnings

import numpy as np
import pytest

import beat_synth
import light_reference as ref
from vontra_ko.modules.corvane.beatgrid_engine import light

FPS = 22050 / 128


def click_envelope(bpm, bpm_end=None, seconds=40):
    y, _ = beat_synth.click_track(seconds, bpm, bpm_end, seed=int(bpm))
    return light.onset_envelope(y)


def frames_of(times):
    return np.round(np.asarray(times) * FPS).astype(int)


def tracker_cases():
    cases = []
    for bpm in (100.0, 128.0, 174.0):
        env = click_envelope(bpm)
        n = len(env)
        cases += [
            (f"clicks {bpm:g} scalar", env, bpm),
            (f"clicks {bpm:g} per frame", env, np.full(n, bpm - 1.5)),
            (f"clicks {bpm:g} float32 curve", env, np.full(n, bpm + 0.7, np.float32)),
        ]
    ramp = click_envelope(120.0, 130.0)
    cases.append(("ramp 120-130", ramp, np.linspace(120.0, 130.0, len(ramp))))
    cases.append(("ramp float32", ramp, np.linspace(120.0, 130.0, len(ramp)).astype(np.float32)))
    cases.append(("ramp float64 envelope", ramp.astype(np.float64), 125.0))
    loop = beat_synth.house_loop(bars=12, breakdown=(6, 8), seed=5)
    env = light.onset_envelope(loop["y"])
    cases.append(("loop", env, np.full(len(env), 128.0)))
    silent_ends = click_envelope(128.0).copy()
    silent_ends[:2000] = 0
    silent_ends[-1500:] = 0
    cases.append(("silent start and end", silent_ends, 128.0))
    cases.append(("integer tempo", silent_ends, 128))
    return cases


@pytest.mark.parametrize("name, mix, curve", tracker_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_tracker_equals_the_reference(name, mix, curve):
    ours = light.dp_beats(mix, curve)
    theirs = ref.dp_beats(mix, curve)
    assert ours.dtype == np.float64
    assert len(theirs) > 10
    np.testing.assert_array_equal(ours, theirs)
    np.testing.assert_array_equal(ours, frames_of(ours) * 128 / 22050.0)


def test_all_zero_envelope_has_no_beats_before_any_check():
    for curve in (128.0, 0.0, [1.0, 2.0]):
        out = light.dp_beats(np.zeros(500, np.float32), curve)
        assert out.dtype == np.float64 and len(out) == 0


@pytest.mark.parametrize("curve, message, as_reference", [
    (0.0, r"^bpm=\[0.\] must be strictly positive$", True),
    (np.array([128.0, -1.0, 128.0]), r"^bpm=\[128.  -1. 128.\] must be strictly positive$", True),
    (np.full(7, 128.0), r"^Invalid bpm shape=\(7,\) does not match onset envelope shape=\(300,\)$", True),
    # Not finite, or too fast for one frame per beat: no tempo to track.
    (math.nan, "must be finite and give at least one frame per beat", False),
    (math.inf, "must be finite and give at least one frame per beat", False),
    (20671.875, "must be finite and give at least one frame per beat", False),
])
def test_tracker_refuses_bad_tempo_curves(curve, message, as_reference):
    mix = np.random.default_rng(0).random(300).astype(np.float32)
    with pytest.raises(ValueError, match=message):
        light.dp_beats(mix, curve)
    if as_reference:
        with pytest.raises(Exception, match=message):
            ref.dp_beats(mix, curve)


@pytest.mark.parametrize("mix", [
    np.r_[1.0, np.zeros(999)],          # only frame 0 carries onsets: no positive local score
    -np.random.default_rng(1).random(800),  # negative onsets in a direct call
])
def test_tracker_without_positive_local_score_stays_in_bounds(mix):
    assert len(light.dp_beats(mix, 120.0)) == 0


# ---- refinement -----------------------------------------------------------------------

def peak_env(n=200, at=100.0, width=2.0):
    k = np.arange(n)
    return np.exp(-0.5 * ((k - at) / width) ** 2)


@pytest.mark.parametrize("beats, env, radius, expected", [
    ([], peak_env(), 3, []),
    # Beyond the usable envelope, or an envelope of fewer than 3 frames: unchanged.
    ([250 / FPS], peak_env(), 3, [250 / FPS]),
    ([0.1, 0.2], np.ones(2), 3, [0.1, 0.2]),
    # A beat at 0 s searches frames 1 ... radius only.
    ([0.0], np.r_[9.0, 1.0, 2.0, 5.0, 0.0, 7.0], 3, [(3 + 0.5 * (2 - 0) / (2 - 10 + 0)) / FPS]),
    # A flat window: the earliest frame wins and nothing moves it.
    ([100 / FPS], np.ones(200), 3, [97 / FPS]),
    # A symmetric peak stays on its frame.
    ([101 / FPS], peak_env(at=100.0), 3, [100 / FPS]),
    # A peak on the window's edge: the parabola's offset is cut to half a frame.
    ([95 / FPS], np.r_[np.zeros(97), 1.0, 3.0, 10.0, np.zeros(100)], 3, [97.5 / FPS]),
    # Radius 0: the beat's own frame and its sub-frame offset.
    ([100 / FPS], peak_env(at=100.3), 0, [None]),
    # Times that are no frame keep their value.
    ([math.nan, math.inf, -math.inf], peak_env(), 3, [math.nan, math.inf, -math.inf]),
])
def test_refine_beats_table(beats, env, radius, expected):
    out = light.refine_beats(np.asarray(beats, np.float64), env, radius)
    assert out.dtype == np.float64 and len(out) == len(beats)
    if expected == [None]:
        expected = ref.refine_beats(np.asarray(beats), env, radius)
        assert 100 / FPS < out[0] < 100.5 / FPS
    np.testing.assert_array_equal(out, np.asarray(expected, np.float64))


def test_refine_beats_matches_the_reference_on_noise():
    rng = np.random.default_rng(4)
    env = rng.random(3000).astype(np.float32)
    beats = np.sort(rng.uniform(-0.1, 3000 / FPS + 0.1, 400))
    for radius in (0, 1, 3, 7):
        np.testing.assert_array_equal(light.refine_beats(beats, env, radius), ref.refine_beats(beats, env, radius))
    with pytest.raises(TypeError):
        light.refine_beats(beats, env, 3.0)


# ---- downbeat heuristics -------------------------------------------------------------

def energies_env(values, spacing=40):
    """An envelope with the given energy around frame spacing * (i + 1), and beats there."""
    env = np.zeros(spacing * (len(values) + 2), np.float32)
    beats = []
    for i, v in enumerate(values):
        f = spacing * (i + 1)
        env[f] = v
        beats.append(f / FPS)
    return np.asarray(beats), env


def pick(fn, values):
    beats, env = energies_env(values)
    return list(np.round(fn(beats, env) * FPS).astype(int) // 40 - 1)


@pytest.mark.parametrize("fn", [light.heuristic_downbeats, light.window_downbeats])
def test_no_beats_or_a_short_envelope_give_nothing(fn):
    for beats, env in (([], np.ones(100)), (np.array([0.01, 0.02]), np.ones(4))):
        out = fn(np.asarray(beats, np.float64), env)
        assert out.dtype == np.float64 and len(out) == 0


def test_heuristic_downbeats_table():
    hd, wd = light.heuristic_downbeats, light.window_downbeats
    # One bar phase per run of 32 beats.
    assert pick(hd, [1, 0, 0, 0] * 8 + [0, 0, 5, 0] * 8) == list(range(0, 32, 4)) + list(range(34, 64, 4))
    # Equal scores: phase 0.
    assert pick(hd, [0] * 12) == [0, 4, 8]
    # Sums, not counts: one loud beat outweighs the rest.
    assert pick(hd, [1, 0, 1, 0, 1, 0, 1, 9, 1, 0, 1, 0]) == [3, 7, 11]
    # Runs of fewer than 4 beats choose nothing; a window has no minimum.
    assert pick(hd, [1, 3]) == []
    assert pick(wd, [1, 3]) == [1]
    # 33 beats: the 33rd never becomes a downbeat; 36: the second run yields one.
    assert pick(hd, [0, 1, 0, 0] * 8 + [5]) == list(range(1, 32, 4))
    assert pick(hd, [0, 1, 0, 0] * 9) == list(range(1, 32, 4)) + [33]
    # A window keeps one phase for all its beats.
    assert pick(wd, [1, 0, 0, 0] * 8 + [0, 0, 5, 0] * 8) == list(range(2, 64, 4))


def test_heuristics_clip_beat_frames_to_the_envelope():
    env = np.array([1, 2, 3, 4, 5], np.float32)  # every beat frame clips to frame 2
    beats = np.arange(9) * 0.5
    np.testing.assert_array_equal(light.heuristic_downbeats(beats, env), beats[::4])
    # Beats past the end (10 s, +inf) take the last frames' energy ...
    env = np.r_[np.zeros(50), 7.0, np.zeros(2)].astype(np.float32)
    beats = np.array([0.01, 10.0, 0.1, 0.15, 0.2, math.inf, 0.25, 0.28])
    np.testing.assert_array_equal(light.window_downbeats(beats, env), beats[1::4])
    # ... and negative or undefined times take the energy around frame 2.
    env = np.r_[np.zeros(4), 9.0, np.zeros(300)].astype(np.float32)
    beats = np.array([0.5, math.nan, 0.6, 0.7, 0.8, -math.inf, 0.9, -1.0])
    np.testing.assert_array_equal(light.window_downbeats(beats, env), beats[1::4])
    with pytest.raises(TypeError, match="can't multiply sequence"):
        light.heuristic_downbeats([0.5, 1.0, 1.5, 2.0], env)


def test_heuristics_match_the_reference_on_noise():
    rng = np.random.default_rng(9)
    for n in (5, 37, 64, 101):
        env = rng.random(n * 30).astype(np.float32)
        beats = np.sort(rng.uniform(0, n * 30 / FPS, n))
        np.testing.assert_array_equal(light.heuristic_downbeats(beats, env), ref.heuristic_downbeats(beats, env),
                                      err_msg=f"seed 9, n {n}")
        np.testing.assert_array_equal(light.window_downbeats(beats, env), ref.window_downbeats(beats, env),
                                      err_msg=f"seed 9, n {n}")


def test_loop_downbeats_fall_on_bar_starts(loop):
    _, low = light.sub_flux_and_low(loop["y"])
    beats = frames_of(loop["beats"]) / FPS
    down = light.heuristic_downbeats(beats, low)
    np.testing.assert_array_equal(down, beats[::4])
    np.testing.assert_array_equal(light.window_downbeats(beats, low), beats[::4])
