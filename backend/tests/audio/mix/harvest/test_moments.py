"""Crowd moments from sound-class scores: the strictness check, candidates against the
threshold and the control, runs with one bridged window, cuts, and the moment records;
then a differential against the plain-Python statement."""

import math

import numpy as np
import pytest
from conftest import Recording, series
from hypothesis import given
from hypothesis import strategies as st

import harvest_reference as ref
from vontra_ko.modules.audio.mix import harvest

find = harvest.find_crowd_moments


def moment(start, end, kind, confidence):
    return {"start_sec": start, "end_sec": end, "kind": kind, "confidence": confidence}


def run_of(n, first, count, value=0.9, name="cheering"):
    """Scores of `name` set to `value` on windows first..first+count-1 of n."""
    scores = np.zeros(n)
    scores[first:first + count] = value
    return scores


@pytest.mark.parametrize("value", ["Strict", "", None, 1])
def test_strictness_is_checked_before_any_member_is_read(value):
    amb, ctrl = Recording(series(0)), Recording(series(4, cheering=1.0))
    with pytest.raises(ValueError) as err:
        find(amb, ctrl, strictness=value)
    assert str(err.value) == "strictness non valida: " + str(value)
    assert amb.reads == ctrl.reads == []


def test_reads_and_empty_series():
    amb = Recording(series(0))
    assert find(amb, Recording(series(3)), strictness="strict") == []
    assert amb.reads == ["times"]
    quiet = Recording(series(10, cheering=0.1))
    assert find(quiet, None, strictness="normal") == []
    assert quiet.reads == ["times", "max_of", "max_of"]  # no class rows without a candidate


CASES = {
    # threshold: a score equal to it is a candidate
    "normal threshold reached": (dict(cheering=0.5), None, "normal", [moment(0.0, 3.0, "cheer", 0.5)]),
    "strict threshold missed": (dict(cheering=0.5), None, "strict", []),
    "strict threshold reached": (dict(cheering=0.6), None, "strict", [moment(0.0, 3.0, "cheer", 0.6)]),
    "crowd class detects, belongs to no kind": (
        dict(crowd=0.9, applause=0.1), None, "normal", []),
    "singing group": (dict(choir_singing=0.7), None, "normal", [moment(0.0, 3.0, "singing", 0.7)]),
    "not a number never detects": (dict(cheering=np.nan, singing=np.nan), None, "normal", []),
}


@pytest.mark.parametrize("scores, ctrl, strictness, expected", CASES.values(), ids=CASES.keys())
def test_candidates(scores, ctrl, strictness, expected):
    assert find(series(5, **scores), ctrl, strictness=strictness) == expected


@pytest.mark.parametrize("count, expected", [(3, []), (4, [moment(1.0, 3.5, "cheer", 0.9)])])
def test_three_windows_make_no_moment_four_do(count, expected):
    assert find(series(12, cheering=run_of(12, 2, count)), None, strictness="normal") == expected


def test_one_missing_window_is_bridged_two_end_the_run():
    scores = np.zeros(30)
    scores[[10, 11, 13, 14]] = [0.8, 0.8, 0.6, 0.6]
    assert find(series(30, applause=scores), None, strictness="normal") == [moment(5.0, 8.0, "applause", 0.7)]
    scores = np.zeros(30)
    scores[[10, 11, 14, 15]] = 0.8
    assert find(series(30, applause=scores), None, strictness="normal") == []


def test_low_confidence_needs_twelve_seconds():
    # 23 windows span 12.0 s; the crowd class detects, the cheer kind scores 0.39.
    for count, expected in [(23, [moment(0.0, 12.0, "cheer", 0.39)]), (22, [])]:
        amb = series(30, crowd=run_of(30, 0, count, 0.7), cheering=run_of(30, 0, count, 0.39))
        assert find(amb, None, strictness="normal") == expected


@pytest.mark.parametrize("rows, kind", [
    (dict(cheering=0.7, singing=0.7, applause=0.2), "cheer"),
    (dict(cheering=0.2, singing=0.7, clapping=0.7), "singing"),
])
def test_equal_means_favour_cheer_then_singing(rows, kind):
    assert find(series(6, **rows), None, strictness="normal") == [moment(0.0, 3.5, kind, 0.7)]


def two_halves(left, right, gap=False):
    """A run of 10 + 10 candidates whose halves score (cheer, applause) `left` and `right`,
    with one bridged window between them when `gap`."""
    n = 30
    cheer, applause = np.zeros(n), np.zeros(n)
    first = list(range(5, 15))
    second = list(range(16 if gap else 15, 26 if gap else 25))
    cheer[first], applause[first] = left
    cheer[second], applause[second] = right
    return series(n, cheering=cheer, applause=applause)


def test_cuts():
    # A clear change of kind is cut; each part gives its own moment.
    assert find(two_halves((0.9, 0.0), (0.0, 0.9)), None, strictness="normal") == [
        moment(2.5, 8.0, "cheer", 0.9), moment(7.5, 13.0, "applause", 0.9)]
    # A slight change gains too little (0.5 against 0.08 x 20): one moment of the overall kind.
    slight = ((0.6, 0.55), (0.55, 0.6))
    assert find(two_halves(*slight), None, strictness="normal") == [moment(2.5, 13.0, "cheer", 0.575)]
    # The same halves meeting across a bridged window where the kind changes are cut.
    assert find(two_halves(*slight, gap=True), None, strictness="normal") == [
        moment(2.5, 8.0, "cheer", 0.6), moment(8.0, 13.5, "applause", 0.6)]


def test_parts_shorter_than_the_moment_length_are_never_cut_off():
    # Four windows of cheer then three of applause: the applause part would be 2.0 s.
    cheer, applause = np.zeros(10), np.zeros(10)
    cheer[0:4], applause[4:7] = 0.9, 0.9
    assert find(series(10, cheering=cheer, applause=applause), None, strictness="normal") == [
        moment(0.0, 4.0, "cheer", 0.514)]


def last_passing_control(score, margin):
    """The largest control value that `score` still beats by `margin`."""
    c = score - margin
    while score - c < margin:
        c = math.nextafter(c, 0.0)
    while score - math.nextafter(c, 1.0) >= margin:
        c = math.nextafter(c, 1.0)
    return c


@pytest.mark.parametrize("group, name, margin, score", [
    ("cheer", "cheering", 0.099999, 0.55),   # 0.55 - (0.55 - 0.099999) is exactly 0.099999
    ("singing", "singing", 0.199999, 0.75),
])
def test_control_margin_is_at_least(group, name, margin, score):
    c = last_passing_control(score, margin)
    if group == "cheer":
        assert score - c == margin
    amb = series(6, **{name: score})
    assert find(amb, series(6, **{name: c}), strictness="normal") == [moment(0.0, 3.5, group, score)]
    assert find(amb, series(6, **{name: math.nextafter(c, 1.0)}), strictness="normal") == []


def test_control_alignment():
    amb = series(10, cheering=0.9)
    whole = [moment(0.0, 5.5, "cheer", 0.9)]
    # No control windows: the same as no control.
    assert find(amb, series(0), strictness="normal") == find(amb, None, strictness="normal") == whole
    # Every ambience time lies halfway between two control windows: the earlier one counts,
    # so the control's last window (high) matches no ambience window.
    ctrl = series(times=np.arange(10) * 0.5 + 0.25, cheering=[0.0] * 9 + [0.85])
    assert find(amb, ctrl, strictness="normal") == whole
    # A control window farther than half an ambience window counts 1.0.
    far = series(times=[100.0], cheering=0.0)
    assert find(amb, far, strictness="normal") == []
    assert find(series(10, cheering=1.1), far, strictness="normal") == [moment(0.0, 5.5, "cheer", 1.1)]
    # A control value that is not a number never lets a window through.
    assert find(amb, series(10, cheering=np.nan), strictness="normal") == []


def test_score_arrays_must_match_the_windows():
    class Short:
        times, duration = np.arange(5) * 0.5, 1.0

        def max_of(self, names):
            return np.ones(4)
    with pytest.raises(ValueError, match="4 scores for a series of 5 windows"):
        find(Short(), None, strictness="normal")


def test_series_errors_pass_unchanged():
    class Broken:
        times, duration = np.arange(5) * 0.5, 1.0

        def max_of(self, names):
            raise KeyError(names)
    with pytest.raises(KeyError):
        find(Broken(), None, strictness="normal")


# ---- differential against the plain-Python statement -----------------------------------------

# Scores on a 1/64 grid, so that every mean is exact; now and then one that is not a number.
SCORE = st.integers(0, 68).map(lambda k: k / 64 if k <= 64 else math.nan)
CLASSES = ("cheering", "crowd", "applause", "singing")


@st.composite
def score_series(draw, max_windows):
    n = draw(st.integers(0, max_windows))
    steps = draw(st.lists(st.sampled_from([0.25, 0.5, 0.5, 0.5, 1.0, 3.0]), min_size=n, max_size=n))
    times = np.cumsum(steps) - (steps[0] if steps else 0.0)
    duration = draw(st.sampled_from([0.5, 1.0, 2.0]))
    # Long stretches of one value, so that runs and changes of kind occur.
    rows = {}
    for name in CLASSES:
        values, level = [], draw(SCORE)
        for _ in range(n):
            if draw(st.integers(0, 5)) == 0:
                level = draw(SCORE)
            values.append(level)
        rows[name] = values
    return series(times=times, duration=duration, **rows)


def same(a, b):
    key = [[(k, "nan" if isinstance(v, float) and math.isnan(v) else v) for k, v in m.items()] for m in a]
    return key == [[(k, "nan" if isinstance(v, float) and math.isnan(v) else v) for k, v in m.items()] for m in b]


@given(amb=score_series(80), ctrl=st.one_of(st.none(), score_series(40)),
       strictness=st.sampled_from(["normal", "strict"]))
def test_agrees_with_the_plain_statement(amb, ctrl, strictness):
    got = find(amb, ctrl, strictness=strictness)
    assert same(got, ref.find_crowd_moments(amb, ctrl, strictness=strictness))
    assert all(type(m["start_sec"]) is float and type(m["confidence"]) is float for m in got)


def test_two_hours_of_windows():
    rng = np.random.default_rng(3)
    n = 7200
    level = np.repeat(rng.integers(0, 65, n // 20) / 64, 20)
    amb = series(n, cheering=level, applause=np.roll(level, 7), singing=np.roll(level, 13))
    assert find(amb, None, strictness="normal") == ref.find_crowd_moments(amb, None, strictness="normal")
