"""Crowd windows from level series: loud windows against the crowd's median, music gaps of
the beat grid, a quiet primary, runs joined into windows, and the statistics record; the
typical level and the beat test; a differential against the plain-Python statement."""

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

import harvest_reference as ref
from vontra_ko.modules.audio.mix import harvest

Q, L = -40.0, -20.0  # a quiet and a loud crowd level (median -40, threshold -34)


def windows(crowd, primary=None, grid=None, **kw):
    found, stats = harvest.windows_from_levels(crowd, primary, grid, **kw)
    return [(w["start_sec"], w["end_sec"]) for w in found], stats


def stats(median, threshold, top, loud, gaps):
    return {"crowd_median_db": median, "loud_threshold_db": threshold, "crowd_max_db": top, "loud_windows": loud,
            "loud_in_music_gaps": gaps}


def test_empty_and_silent_series():
    assert harvest.windows_from_levels([], None, None) == ([], stats(None, None, None, 0, 0))
    assert harvest.windows_from_levels([], [-10.0], [1.0]) == ([], stats(None, None, None, 0, 0))
    assert harvest.windows_from_levels([-180.0] * 10, None, None) == ([], stats(-180.0, -174.0, -180.0, 0, 0))


def test_runs_of_loud_windows():
    crowd = [Q] * 40
    crowd[2:3] = [L]          # one: dropped
    crowd[5:7] = [L, L]       # two (1.5 s): dropped
    crowd[9:12] = [-20.0, -30.0, -33.9]   # three: exactly 2.0 s; a mean of dB values
    crowd[13:18] = [L] * 5    # i..j gives 0.5 i .. 0.5 j + 1.0
    found, st_ = harvest.windows_from_levels(crowd, None, None)
    assert found == [
        {"start_sec": 4.5, "end_sec": 6.5, "crowd_rms_db": -27.97, "primary_rms_db": None},
        {"start_sec": 6.5, "end_sec": 9.5, "crowd_rms_db": -20.0, "primary_rms_db": None},
    ]
    assert st_ == stats(-40.0, -34.0, -20.0, 11, 11)
    assert harvest.windows_from_levels([Q] * 4 + [-20.0, -30.0, -40.0 + 6.0001] + [Q] * 4, None, None,
                                       min_sec=0.0)[0][0]["crowd_rms_db"] == -28.0


def test_threshold_is_exceeded_strictly():
    at = [Q] * 5 + [-34.0] * 3 + [Q] * 5
    assert windows(at) == ([], stats(-40.0, -34.0, -34.0, 0, 0))
    above = [Q] * 5 + [math.nextafter(-34.0, 0.0)] * 3 + [Q] * 5
    assert windows(above)[0] == [(2.5, 4.5)]


LOUD_RUN = [Q] * 4 + [L] * 4 + [Q] * 4   # loud windows 4..7 span 2.0 .. 4.5 s


@pytest.mark.parametrize("grid, spans, gaps", [
    (None, [(2.0, 4.5)], 4),
    ([], [(2.0, 4.5)], 4),
    ([2.0], [(2.5, 4.5)], 3),  # a beat at t0 of window 4 lies in it (and in window 3, quiet)
    ([4.5], [(2.0, 4.5)], 4),  # a beat at t1 of window 7 is outside it
    ([4.0], [(2.0, 4.0)], 3),  # in window 7 (and 8, quiet)
    ([4.0, 1.0, 4.0, 0.2], [(2.0, 4.0)], 3),  # unsorted and repeated beats
])
def test_music_gaps(grid, spans, gaps):
    kept = None if grid is None else list(grid)
    found, st_ = windows(LOUD_RUN, grid=grid)
    assert found == spans
    assert (st_["loud_windows"], st_["loud_in_music_gaps"]) == (4, gaps)
    assert grid == kept


def test_a_quiet_primary_makes_beats_irrelevant():
    beats = [x * 0.5 for x in range(30)]
    primary = [-10.0] * 12
    assert windows(LOUD_RUN, primary, beats)[0] == []
    # Quiet: strictly below the primary's median (-10) minus 12 dB.
    primary[4:8] = [-22.0] * 4
    assert windows(LOUD_RUN, primary, beats)[0] == []
    primary[4:8] = [math.nextafter(-22.0, -100.0)] * 4
    assert windows(LOUD_RUN, primary, beats)[0] == [(2.0, 4.5)]
    assert windows(LOUD_RUN, primary, beats, primary_quiet_margin_db=30.0)[0] == []
    # Without a grid the primary is not looked at.
    assert windows(LOUD_RUN, [-10.0] * 12)[0] == [(2.0, 4.5)]
    found = harvest.windows_from_levels(LOUD_RUN, [-10.0] * 12, None)[0]
    assert found[0]["primary_rms_db"] == -10.0


def test_primary_length_bounds_the_examined_windows():
    crowd = [Q] * 10 + [L] * 5 + [-5.0]
    assert windows(crowd, [-10.0] * 12) == ([], stats(-40.0, -34.0, -5.0, 2, 2))
    assert windows(crowd, []) == ([], stats(-40.0, -34.0, -5.0, 0, 0))


def test_other_window_and_step_lengths():
    found, _ = windows(LOUD_RUN, win_sec=2.0, hop_sec=0.25, min_sec=1.0)
    assert found == [(1.0, 3.75)]


def test_records_round_half_even():
    found, st_ = harvest.windows_from_levels([-40.125] * 5 + [-10.005] * 3, None, None)
    assert st_ == stats(-40.12, -34.12, round(-10.005, 2), 3, 3)
    assert found == [{"start_sec": 2.5, "end_sec": 4.5, "crowd_rms_db": round(sum([-10.005] * 3) / 3, 2),
                      "primary_rms_db": None}]
    assert all(type(v) is float for v in found[0].values() if v is not None)
    assert type(st_["loud_windows"]) is int


@pytest.mark.parametrize("values, median", [
    ([-30.0, -180.0, -10.0, -180.0, -20.0], -20.0),
    ([-30.0, -180.0, -10.0, -20.0], -20.0),
    ([-40.0, -10.0], -25.0),
    ([-180.0, -180.0, -200.0], -180.0),
    ([-200.0, -190.0], -195.0),
    ([3], 3.0),
])
def test_reference_median(values, median):
    got = harvest._reference_median_db(values)
    assert got == median and type(got) is float


def test_reference_median_of_nothing():
    with pytest.raises(ValueError):
        harvest._reference_median_db([])


@pytest.mark.parametrize("beats, t0, t1, inside", [
    (None, 0.0, 1.0, False), ([], 0.0, 1.0, False), ([1.0], 1.0, 2.0, True), ([1.0], 0.0, 1.0, False),
    ([0.5, 1.5], 0.6, 1.4, False), ([0.5, 1.5], 0.6, 1.6, True),
])
def test_beat_test(beats, t0, t1, inside):
    assert harvest._has_beat_in_window(beats, t0, t1) is inside


LEVEL = st.integers(-720, 0).map(lambda k: k / 4)  # 0.25 dB steps down to -180


@given(crowd=st.lists(st.one_of(LEVEL, st.sampled_from([-180.0, -10.0, -5.0])), max_size=60),
       primary=st.one_of(st.none(), st.lists(LEVEL, max_size=60)),
       grid=st.one_of(st.none(), st.lists(st.integers(0, 120).map(lambda k: k / 4), max_size=20)),
       min_sec=st.sampled_from([0.0, 1.0, 2.0, 3.5]), win_hop=st.sampled_from([(1.0, 0.5), (0.5, 0.5), (2.0, 0.25)]),
       margin=st.sampled_from([0.0, 6.0, 12.0]))
def test_agrees_with_the_plain_statement(crowd, primary, grid, min_sec, win_hop, margin):
    win, hop = win_hop
    args = (crowd, primary, grid, min_sec, win, hop, margin)
    assert harvest.windows_from_levels(*args) == ref.windows_from_levels(*args)
