import math
import subprocess
import sys

import numpy as np
import pytest

import beatgrid_reference as ref
from concurrency import assert_threads_agree
from drop_envelopes import RATE, grid, house_envelope
from fpbound import U
from vontra_ko.modules.corvane.beatgrid_engine import drops
from vontra_ko.modules.corvane.beatgrid_engine.result import Drop

def as_tuples(found):
    return [(d.t_sec, d.score, d.tier, d.snapped) for d in found]


def score_bound(frames):
    """How far a drop's score may lie from the transcription's for an envelope of `frames`
    frames: its energy ratio and its level against the whole are quotients of mean squares of
    at most that many terms, each within (frames + 2)·u of itself in any order of summing
    (weighed 0.2/12 per dB and 0.15 per unit), its jump a quotient of two envelope values (4u
    in a level, 0.15/9 per dB), and the weighted sum of six factors 8u more."""
    return (0.2 / 12 * 10 / math.log(10) * 2 * (frames + 2) * U + 0.15 * (frames + 5) * U
            + 0.15 / 9 * 20 / math.log(10) * 4 * U + 8 * U)


def assert_same(found, expected, frames):
    got = as_tuples(found)
    assert [(t, tier, s) for t, _, tier, s in got] == [(t, tier, s) for t, _, tier, s in expected]
    for (_, a, _, _), (_, b, _, _) in zip(got, expected):
        assert abs(a - b) <= score_bound(frames)


# ---- suppression, powers, beat periods and positioning ---------------------------------

def test_nms_keeps_the_better_of_close_candidates_and_orders_by_time():
    a, b, c = Drop(10.0, 0.5, "strict", True), Drop(35.0, 0.9, "strict", True), Drop(65.0, 0.8, "loose", False)
    calls = []

    def thirty(x, y):
        calls.append((x, y))
        return 30.0

    kept = drops._nms([a, b, c], thirty)
    assert kept == [b, c] and kept[0] is b and kept[1] is c
    assert calls[0] == (65.0, 35.0)  # never called for the first, candidate's time first
    assert drops._nms([], lambda x, y: 1 / 0) == []
    first, second = Drop(1.0, 0.7, "strict", True), Drop(2.0, 0.7, "slow", False)
    assert drops._nms([first, second], lambda x, y: 5.0) == [first]
    assert drops._nms([second, first], lambda x, y: 5.0) == [second]


def test_local_power_rounds_half_to_even_and_floors_empty_windows():
    low = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    assert drops._local_power(low, 1.0, 2.5, 3.5) == (9 + 16) / 2 + 1e-10
    assert drops._local_power(low, 1.0, 7.0, 9.0) == 1e-10
    assert drops._local_power(low, 1.0, 3.0, 3.0) == 1e-10
    assert drops._local_power(low, 1.0, 4.0, 2.0) == 1e-10
    assert drops._local_power(low, 1.0, -math.inf, math.inf) == np.mean(low ** 2) + 1e-10
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        drops._local_power(low, 1.0, math.nan, 2.0)


@pytest.mark.parametrize("beats, index, expected", [
    (grid(5), 0, -math.inf),
    (grid(5), 4, -math.inf),
    ([0.0, 0.3, 1.0], 1, "measured"),       # 0.3 s and 0.7 s intervals count
    ([0.0, 0.29, 0.79], 1, -math.inf),
    ([100.0, 100.5, 101.0], 1, 0.0),        # both windows past the end: 0 dB
])
def test_beat_jump_db_edges(beats, index, expected):
    low = np.ones(20)
    got = drops._beat_jump_db(low, RATE, np.asarray(beats), index)
    if expected == "measured":
        assert got == 0.0
    else:
        assert got == expected


def test_local_beat_period_window_and_plausible_intervals():
    assert drops._local_beat_period(grid(40), 10.0) == 0.5
    sentinel = object()
    assert drops._local_beat_period(np.array([]), 1.0, sentinel) is sentinel
    # beats exactly 30 s away are outside: 7 left inside
    seven = np.concatenate([[0.0], 30.0 + grid(7, 0.5, -1.5), [60.0]])
    assert drops._local_beat_period(seven, 30.0, sentinel) is sentinel
    # only three intervals strictly inside (0.3, 0.7); 0.3 itself does not count
    mixed = np.array([-0.3, 0.0, 0.5, 1.0, 1.5, 2.25, 3.0, 3.75, 4.5])
    assert drops._local_beat_period(mixed, 1.0, sentinel) is sentinel
    assert drops._local_beat_period(grid(12), 2.0, 9.0) == 0.5
    assert drops._local_beat_period(np.array([1.0]), 1.0) == drops.DEFAULT_BEAT_PERIOD_S


def stepped_low(beats, jumps_db, rate=RATE):
    """An envelope whose level changes at each beat by the given dB (power), from 1."""
    n = int((beats[-1] + 1.0) * rate)
    low = np.ones(n)
    level = 1.0
    for k in range(1, len(beats)):
        level *= 10 ** (jumps_db.get(k, 0.0) / 20)
        low[int(round(beats[k] * rate)):] = level
    return low


@pytest.mark.parametrize("drop_beat, jumps, moved_to", [
    (10, {10: 2.0, 13: 20.0}, 13),            # small base, big jump three beats later
    (10, {10: 2.0, 13: 16.0}, None),          # margin 14 dB < 15
    (10, {10: 6.0, 13: 30.0}, None),          # base at or over 5 dB stays
    (10, {10: 4.0, 13: 30.0}, None),          # 3-5 dB: only the previous beat, no build
    (10, {8: 12.0, 9: 25.0, 10: 4.0}, 9),     # build two beats before lets the previous win
])
def test_position_drop_moves_onto_the_strongest_rise(drop_beat, jumps, moved_to):
    beats = grid(30)
    low = stepped_low(beats, jumps)
    drop = Drop(float(beats[drop_beat]) + 0.05, 0.7, "loose", False)
    out = drops._position_drop(drop, low, RATE, beats)
    if moved_to is None:
        assert out is drop
    else:
        assert out == Drop(float(beats[moved_to]), 0.7, "loose", True)
    expected = ref.position_drop((drop.t_sec, 0.7, "loose", False), low, RATE, beats)
    assert (out.t_sec, out.snapped) == (expected[0], expected[3])


@pytest.mark.parametrize("beats, t", [
    (grid(11), 2.0),                          # fewer than 12 beats
    (grid(30), 5.2),                          # 0.2 s from the nearest beat
    (grid(30), 1.0),                          # nearest beat index 2
])
def test_position_drop_leaves_unplaceable_drops(beats, t):
    low = stepped_low(beats, {5: 2.0, 6: 30.0})
    drop = Drop(t, 0.5, "strict", False)
    assert drops._position_drop(drop, low, RATE, beats) is drop


# ---- rolling statistic, clip and breakdown candidates ----------------------------------

@pytest.mark.parametrize("window", [1, 2, 5, 6, 7.9, 1200, 5000])
@pytest.mark.parametrize("func", [np.median, np.mean, np.max])
def test_rolling_stat_equals_numpy_windows(window, func):
    rng = np.random.default_rng(3)
    x = rng.random(4500) ** 3
    assert np.array_equal(drops._rolling_stat(x, window, func), ref.rolling_stat(x, window, func))


def test_rolling_stat_small_inputs():
    assert drops._rolling_stat([], 5, np.median).shape == (0,)
    assert drops._rolling_stat([3, 1], 0, np.median).tolist() == [3.0, 1.0]
    # even window: the extra frame lies before the position
    assert drops._rolling_stat([0.0, 0.0, 4.0, 8.0], 2, np.mean).tolist() == [0.0, 0.0, 2.0, 6.0]


@pytest.mark.parametrize("v, expected", [(-0.5, 0.0), (2, 1.0), (0.25, 0.25)])
def test_clip01(v, expected):
    assert drops._clip01(v) == expected
    assert math.isnan(drops._clip01(math.nan))


def test_breakdown_rise_length_sets_the_tier():
    tiers = {}
    for rise in (1, 3, 6, 9):
        low, beats, downbeats = house_envelope(1, rise_beats=rise, bpm=120.0, jitter=0.0)
        found = drops._breakdown_candidates({"low": low, "rate_hz": RATE}, beats, [])
        tiers[rise] = [d.tier for d in found]
        assert_same(found, ref.breakdown_candidates(low, RATE, beats, []), len(low))
    assert tiers == {1: ["strict"], 3: ["loose"], 6: ["slow"], 9: []}


def test_breakdown_without_downbeats_rounds_to_the_millisecond_and_snaps_within_0_7_s():
    low, beats, downbeats = house_envelope(2, jitter=0.0)
    (free,) = drops._breakdown_candidates({"low": low}, beats, [])
    assert not free.snapped and free.t_sec == round(free.t_sec, 3)
    for gap, snapped in ((0.7, True), (0.75, False)):
        (d,) = drops._breakdown_candidates({"low": low}, beats, [free.t_sec + gap])
        assert d.snapped is snapped


def test_breakdown_to_the_end_and_short_envelopes_give_nothing():
    low, beats, _ = house_envelope(3, breakdowns=((80, 96),))
    assert drops._breakdown_candidates({"low": low}, beats, []) == []
    assert drops._breakdown_candidates({"low": np.ones(1199)}, [], []) == []
    assert drops._breakdown_candidates({}, [], []) == []
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        drops._breakdown_candidates({"low": [1.0], "rate_hz": 0}, [], [])
    assert drops._breakdown_candidates({"low": [1.0] * 2000, "rate_hz": -1}, [], []) == []


def test_bass_back_after_digital_silence_gives_no_nan_drop():
    # 5 min of zeros, a 1 s hit, 70 s of zeros, then music.
    low = np.concatenate([np.zeros(3000), np.ones(10), np.zeros(700), np.ones(3000)])
    beats = grid(int(len(low) / RATE / 0.5))
    for fn in (drops._breakdown_candidates, drops._detect_drops_v1, drops._detect_drops_v2, drops.detect_drops):
        found = fn({"low": low}, beats, beats[::4])
        assert all(math.isfinite(d.t_sec) for d in found)
    nan_low = np.ones(2000)
    nan_low[500] = math.nan
    assert drops.detect_drops({"low": nan_low}, grid(400), grid(100, 2.0)) == []
    assert drops._breakdown_candidates({"low": nan_low}, grid(400), []) == []


# ---- detection ------------------------------------------------------------------------

def test_house_envelope_gives_one_strict_snapped_drop_on_the_drop_bar():
    low, beats, downbeats = house_envelope(4)
    found = drops.detect_drops({"low": low, "rate_hz": RATE}, beats.tolist(), downbeats.tolist())
    assert len(found) == 1
    (d,) = found
    assert d.tier == "strict" and d.snapped and d.t_sec == downbeats[48]
    assert type(d.t_sec) is float and type(d.snapped) is bool


@pytest.mark.parametrize("bands", [
    {}, {"low": []}, {"low": np.ones(1199)}, {"low": np.zeros(3000)},
    {"low": np.ones(3000), "rate_hz": 0}, {"low": np.ones(3000), "rate_hz": -1.0},
])
def test_detect_drops_returns_the_same_empty_list(bands):
    found = drops._detect_drops_v2(bands, [], [])
    assert found == []
    assert drops.detect_drops(bands, [], []) == []


def step(at_s, n=1200, quiet=0.5):
    """Level `quiet` until `at_s`, then 1: a 6 dB slam at 10 frames per second."""
    return np.where(np.arange(n) / RATE < at_s, quiet, 1.0)


@pytest.mark.parametrize("at_s, n, expected", [
    (16.0, 1200, [16.0]),      # a downbeat at exactly eight bars is examined
    (14.0, 1200, []),          # earlier ones never slam
    (16.0, 1199, []),          # 119.9 s is too short
])
def test_slams_from_eight_bars_on_envelopes_of_120_s(at_s, n, expected):
    found = drops._detect_drops_v2({"low": step(at_s, n)}, [], grid(60, 2.0))
    assert [d.t_sec for d in found] == expected
    assert all(d.tier == "strict" and d.snapped is True for d in found)


@pytest.mark.parametrize("downbeats, slams", [
    ([0.0, 2.6, 15.6], 1),      # a 2.6 s bar is not plausible: 1.875 s, eight bars end at 15 s
    ([0.0, 2.5, 15.6], 0),      # 2.5 s bars: 15.6 s is before the eighth
    ([0.0, 1.2, 12.0], 0),      # 1.2 s is not plausible either: 12 s is before 15 s
    ([0.0, 1.25, 12.0], 1),     # 1.25 s bars: eight end at 10 s
])
def test_bar_length_from_plausible_downbeat_intervals(downbeats, slams):
    found = drops._detect_drops_v2({"low": step(downbeats[-1])}, [], downbeats)
    assert [d.t_sec for d in found] == downbeats[-1:] * slams


@pytest.mark.parametrize("quiet_power, slam_at", [
    (0.1, 40.0),    # 10 dB of dynamics: a 7 dB one-bar jump is enough (threshold 4 dB)
    (0.01, 38.0),   # 20 dB: the threshold is 8 dB, so only the earlier, larger jump slams
])
def test_one_bar_threshold_follows_the_dynamic_range(quiet_power, slam_at):
    t = np.arange(1200) / RATE
    power = np.where(t < 38.0, quiet_power, np.where(t < 40.0, 0.2, 1.0))
    found = drops._detect_drops_v2({"low": np.sqrt(power)}, [], grid(60, 2.0))
    assert [d.t_sec for d in found] == [slam_at]


def test_slam_thresholds_and_score():
    # 10 dB of dynamics: p95/p10 = 10 -> slam_min 4 dB
    bar = 2.0
    n = 3000
    t = np.arange(n) / RATE
    low = np.where(t < 100.0, math.sqrt(0.1), 1.0)
    downbeats = np.arange(0, 300, bar)
    found = drops._detect_drops_v2({"low": low}, [], downbeats)
    expected = ref.detect_drops_v2(low, RATE, [], downbeats)
    assert as_tuples(found) == expected
    (d,) = found
    assert d.t_sec == 100.0 and d.tier == "strict" and d.snapped
    assert d.score == pytest.approx(1 - math.exp(-(10 + 10) / 20))  # 0.632


@pytest.mark.parametrize("seed", range(200))
def test_detection_equals_the_numpy_statement(seed):
    rng = np.random.default_rng(1000 + seed)
    bars = int(rng.integers(40, 160))
    lo = int(rng.integers(8, bars - 24))
    hi = lo + int(rng.integers(2, 20))
    second = (hi + 8, hi + 8 + int(rng.integers(2, 12)))
    low, beats, downbeats = house_envelope(
        seed, bars=bars, breakdowns=((lo, hi), second) if second[1] < bars else ((lo, hi),),
        rise_beats=int(rng.integers(0, 10)), bpm=float(rng.uniform(90, 175)),
        jitter=float(rng.uniform(0, 0.3)), offset=float(rng.uniform(0, 0.4)))
    beats = beats + rng.normal(0, 0.01, len(beats))
    downbeats = beats[::4]
    bands = {"low": low, "rate_hz": RATE}
    assert_same(drops.detect_drops(bands, beats.tolist(), downbeats.tolist()),
                ref.detect_drops(low, RATE, beats, downbeats), len(low))
    assert_same(drops._detect_drops_v1(bands, beats, downbeats),
                ref.nms(ref.breakdown_candidates(low, RATE, beats, downbeats), lambda a, b: 30.0), len(low))


def test_track_change_guard_at_exactly_2_5_db():
    beats = grid(600)
    downbeats = beats[::4]
    low, _, _ = house_envelope(6, bars=150, jitter=0.0)
    found = drops._detect_drops_v2({"low": low}, beats, downbeats)
    kept = drops.detect_drops({"low": low}, beats, downbeats)
    for d in found:
        bp = drops._local_beat_period(beats, d.t_sec)
        pre = drops._local_power(low, RATE, d.t_sec - 32 * bp, d.t_sec)
        post = drops._local_power(low, RATE, d.t_sec, d.t_sec + 32 * bp)
        assert (10 * math.log10(post / pre) >= 2.5) == any(abs(k.t_sec - d.t_sec) < 2 for k in kept)


def test_errors_pass_through():
    with pytest.raises(TypeError):
        drops.detect_drops({"low": np.ones(2000)}, [], [], [])
    with pytest.raises(ValueError):
        drops.detect_drops({"low": np.ones(2000), "rate_hz": "fast"}, [], [])
    with pytest.raises(AttributeError):
        drops.detect_drops([1, 2], [], [])


def test_loading_fails_without_the_drop_record():
    code = ("import vontra_ko.modules.corvane.beatgrid_engine.result as r; del r.Drop\n"
            "import vontra_ko.modules.corvane.beatgrid_engine.drops")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode != 0 and "ImportError" in run.stderr


def test_calls_on_eight_threads_at_once_agree():
    low, beats, downbeats = house_envelope(9, bars=120, breakdowns=((32, 48), (80, 90)))
    bands = {"low": low}
    assert_threads_agree(lambda: as_tuples(drops.detect_drops(bands, beats, downbeats)), rounds=5)
