"""The downbeat grid: the clean test, gap filling, tempo following and the extension to the
session bounds, against the plain statement of the same steps."""

import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.cuts import pulsepad
import pulsepad_reference as ref
from fpbound import U

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("downbeats, start, end, expected", [
    ([], 0, 10, []),
    ([], "not a bound", None, []),                      # the bounds are read at the first downbeat
    ([11, -1], 0, 10, []),
    ([1, 2], 10, 0, []),
    ([1, 2], NAN, 10, []),
    ([1, 2], 0, NAN, []),
    ([4], 0, 10, [4.0]),
    ([0, 10], 0, 10, [0.0, 10.0]),                      # both bounds are inside; 10 s is no bar
    ([3, 3.5], 0, 10, [3.0, 3.5]),
    ([3, 3, 3.5], 0, 10, [3.0, 3.0, 3.5]),
    ([3, 3, 5, 7], 0, 10, [1.0, 3.0, 5.0, 7.0, 9.0]),
    ([22, 10, 14, 12, 20], 5, 27, [6.0, 8.0, 10.0, 12.0, 14.0, 16.0, 18.0, 20.0, 22.0, 24.0, 26.0]),
    ([10, 12, 14, 15.1, 16, 18], 9, 19.5, [10.0, 12.0, 14.0, 16.0, 18.0]),
    ([10, 12, 18, 20], 9, 23, [10.0, 12.0, 14.0, 16.0, 18.0, 20.0, 22.0]),
    ([0, 0.5, 1.5, 2.5], 0, 10, [0.0]),
    ([1, NAN, 2, 3], 0, 3, [0.0, 1.0, 2.0, 3.0]),
    ([0, 0.8, 1.6], 0, 1.6, [0.0, 0.8, 1.6]),          # intervals of exactly MIN_BAR_SEC
    ([0, 6, 12], 0, 12, [0.0, 6.0, 12.0]),              # and of exactly MAX_BAR_SEC
])
def test_examples(downbeats, start, end, expected):
    got = pulsepad.fill_downbeat_gaps(downbeats, start, end)
    assert got == expected and all(type(t) is float for t in got)


def test_a_drifting_tempo_extends_with_the_closing_bar():
    got = pulsepad.fill_downbeat_gaps([2, 4, 6.2, 8.1, 10.1, 12], 0, 14)
    assert got[:-1] == [0.0, 2.0, 4.0, 6.2, 8.1, 10.1, 12.0]
    # The decimal times are within 12u as doubles, so each bar within 26u with its own
    # rounding; five tempo averages of them (3 roundings of 2 s each) and the closing bar
    # added to 12 s: within 5·34u + 28u of the decimal answer.
    assert got[-1] == pytest.approx(13.99648, abs=200 * U)
    assert got == ref.fill_downbeat_gaps([2, 4, 6.2, 8.1, 10.1, 12], 0, 14)


def test_downbeats_of_any_iterable_and_by_name():
    times = [10, 12, 18, 20]
    expected = pulsepad.fill_downbeat_gaps(times, 9, 23)
    for given_as in (tuple(times), np.array(times, dtype=np.float64), np.array(times), iter(times),
                     (t for t in times), np.array(times, dtype=np.float64)[::-1]):
        assert pulsepad.fill_downbeat_gaps(given_as, 9, 23) == expected
    assert pulsepad.fill_downbeat_gaps(downbeats=times, session_start=9, session_end=23) == expected


@pytest.mark.parametrize("delta, bar, expected", [
    (1.1, 1.0, (True, 1)), (1.15, 1.0, (False, 1)), (0.5, 1.0, (False, 0)), (1.5, 1.0, (False, 2)),
    (2.5, 1.0, (False, 2)), (10.3, 1.0, (True, 10)), (10.31, 1.0, (False, 10)), (1.0, 0.0, (False, 0)),
    (-1.0, 1.0, (False, 0)), (4, 1, (True, 4)), (3.0, -1.0, (False, 0)),
])
def test_is_clean(delta, bar, expected):
    got = pulsepad._is_clean(delta, bar)
    assert got == expected and type(got[0]) is bool and type(got[1]) is int


def test_is_clean_gives_k_as_an_int_of_any_size():
    clean, k = pulsepad._is_clean(1e300, 1.0)
    assert clean and k == int(1e300) and k == ref._is_clean(1e300, 1.0)[1]


@pytest.mark.parametrize("call, error, text", [
    (lambda: pulsepad._is_clean(NAN, 1.0), ValueError, "cannot convert float NaN to integer"),
    (lambda: pulsepad._is_clean(INF, 1.0), OverflowError, "cannot convert float infinity to integer"),
    (lambda: pulsepad._is_clean("1", 1.0), TypeError, "must be real number, not str"),
    (lambda: pulsepad.fill_downbeat_gaps([1, "3"], 0, 10), TypeError, "must be real number, not str"),
    (lambda: pulsepad.fill_downbeat_gaps(5, 0, 10), TypeError, "not iterable"),
    (lambda: pulsepad.fill_downbeat_gaps([1], "0", 10), TypeError, "must be real number, not str"),
    (lambda: pulsepad.fill_downbeat_gaps([1], 0, "10"), TypeError, "must be real number, not str"),
    (lambda: pulsepad.fill_downbeat_gaps([0, 2, INF], 0, INF), OverflowError, "cannot convert float infinity"),
    (lambda: pulsepad.fill_downbeat_gaps([1, 2]), TypeError, "fill_downbeat_gaps"),
])
def test_failures(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)


@pytest.mark.parametrize("start, end", [(-INF, 10), (0, INF), (-INF, INF), (0, 1e12)])
def test_a_grid_without_end_is_refused_before_it_is_laid(start, end):
    with pytest.raises(ValueError, match="downbeat grid"):
        pulsepad.fill_downbeat_gaps([0, 2, 4], start, end)


def test_early_returns_need_no_finite_bounds():
    assert pulsepad.fill_downbeat_gaps([5], -INF, INF) == [5.0]
    assert pulsepad.fill_downbeat_gaps([3, 3.5], -INF, INF) == [3.0, 3.5]
    assert pulsepad.fill_downbeat_gaps([0, 0.5, 1.5, 2.5], -INF, INF) == [0.0]


def test_constants_are_read_at_each_call(monkeypatch):
    assert (pulsepad.GAP_FACTOR, pulsepad.MIN_BAR_SEC, pulsepad.MAX_BAR_SEC, pulsepad.CLEAN_TOL_BAR,
            pulsepad.CLEAN_TOL_SPAN, pulsepad.TEMPO_EMA) == (1.75, 0.8, 6.0, 0.12, 0.03, 0.1)
    assert pulsepad.fill_downbeat_gaps([0, 8], 0, 8) == [0.0, 8.0]          # 8 s is no plausible bar
    monkeypatch.setattr(pulsepad, "MAX_BAR_SEC", 8.0)
    assert pulsepad.fill_downbeat_gaps([0, 8], 0, 8) == [0.0, 8.0]          # one clean bar of 8 s
    assert pulsepad.fill_downbeat_gaps([0, 8], 0, 16) == [0.0, 8.0, 16.0]
    monkeypatch.setattr(pulsepad, "CLEAN_TOL_BAR", 0.0)
    assert pulsepad._is_clean(1.1, 1.0) == (False, 1)


def _constants():
    return {n: getattr(pulsepad, n) for n in
            ("GAP_FACTOR", "MIN_BAR_SEC", "MAX_BAR_SEC", "CLEAN_TOL_BAR", "CLEAN_TOL_SPAN", "TEMPO_EMA")}


@st.composite
def sessions(draw):
    """Downbeats of a jittered steady grid with missed, spurious, duplicated and foreign times."""
    bar = draw(st.floats(0.8, 4.0))
    n = draw(st.integers(0, 40))
    jitter = st.floats(-0.15, 0.15)
    times = [k * bar + draw(jitter) * bar for k in range(n)]
    times = [t for t in times if draw(st.floats(0, 1)) > 0.2]                   # missed bars
    times += draw(st.lists(st.floats(-10, n * bar + 10), max_size=5))          # spurious or outside
    times += draw(st.lists(st.sampled_from(times or [0.0]), max_size=3))       # duplicated
    draw(st.randoms()).shuffle(times)
    start = draw(st.floats(-5, n * bar * 0.3 + 1))
    end = draw(st.floats(start, n * bar + 5))
    return times, start, end


@given(sessions())
def test_agrees_with_the_plain_statement(session):
    times, start, end = session
    got = pulsepad.fill_downbeat_gaps(times, start, end)
    assert got == ref.fill_downbeat_gaps(times, start, end)
    assert got == pulsepad.fill_downbeat_gaps(sorted(times, reverse=True), start, end)
    certi = sorted(t for t in times if start <= t <= end)
    if got != certi:     # not the early return: strictly ascending, within the bounds' slack
        assert all(a < b for a, b in zip(got, got[1:]))
        assert got[0] >= start - 1e-6 and got[-1] <= end + 1e-6


@given(delta=st.floats(-50, 50), bar=st.floats(-1, 10) | st.sampled_from([0.0, 1e-300]))
def test_is_clean_agrees_with_the_plain_statement(delta, bar):
    assert pulsepad._is_clean(delta, bar) == ref._is_clean(delta, bar, _constants())
