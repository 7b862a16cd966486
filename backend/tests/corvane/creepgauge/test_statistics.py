"""Exact median, Theil-Sen slope and the diagnostic fit, against a `fractions` statement."""
from fractions import Fraction as F

import pytest
from hypothesis import given, strategies as st

import creepgauge_reference as ref
from vontra_ko.modules.corvane import creepgauge as g


def pts(*pairs):
    return tuple(g.DelayPoint(F(s), F(d), F(0)) for s, d in pairs)


def window(center, delay):
    c = F(center)
    return g.WindowMeasurement(c, (c - 1, c + 1), (c - 1, c + 1), "0" * 64, None if delay is None else F(delay))


PARAMS = g.MeasurementParameters(8000, F(0), F(2), F(3), F(1, 10), 16000, 24000, 800, 100, 100, 3)


def counter(stop_at=None):
    calls = []

    def cancelled():
        calls.append(None)
        return len(calls) == stop_at
    cancelled.calls = calls
    return cancelled


@pytest.mark.parametrize("values, expected", [
    ([F(3)], F(3)), ([F(1), F(2)], F(3, 2)), ([F(5), F(1), F(3)], F(3)),
    ([F(1, 3), F(1, 3), F(2, 3), F(1)], F(1, 2)), ([F(-1), F(1)], F(0)),
])
def test_median(values, expected):
    assert g._median(values) == expected
    assert g._median(iter(values)) == expected


def test_median_of_nothing_is_an_index_error():
    with pytest.raises(IndexError):
        g._median([])


@pytest.mark.parametrize("points, expected", [
    ((), None), (((0, 0),), None),
    (((0, 0), (10, F(1, 1000))), F(1, 10000)),
    (((0, 0), (1, 1), (2, 4)), F(2)),
    (((0, 0), (1, 1), (2, 4), (3, 9)), F(3)),
    (((3, 9), (2, 4), (1, 1), (0, 0)), F(3)),
])
def test_slope(points, expected):
    polls = counter()
    assert g._slope(pts(*points), polls) == expected
    assert len(polls.calls) == (len(points) if len(points) >= 2 else 0)


def test_slope_cancellation_and_zero_span():
    with pytest.raises(InterruptedError, match="^Drift measurement cancelled$"):
        g._slope(pts((0, 0), (1, 1)), lambda: True)
    polls = counter(stop_at=3)
    with pytest.raises(InterruptedError):
        g._slope(pts((0, 0), (1, 1), (2, 4), (3, 9)), polls)
    assert len(polls.calls) == 3
    with pytest.raises(ZeroDivisionError):
        g._slope(pts((0, 0), (1, 1), (1, 3)), None)


rationals = st.fractions(min_value=-5, max_value=5, max_denominator=1000)


@given(st.lists(st.tuples(st.fractions(min_value=-100, max_value=100, max_denominator=50), rationals),
                max_size=9, unique_by=lambda p: p[0]))
def test_slope_equals_the_fractions_statement(points):
    assert g._slope(pts(*points), None) == ref.slope(points)


def check_diagnostic(delays, base=F(0)):
    """Windows at centres 1, 2, 3, ... with the given delays (None: no delay)."""
    windows = [window(i + 1, d) for i, d in enumerate(delays)]
    params = g.MeasurementParameters(8000, base, F(2), F(3), F(1, 10), 16000, 24000, 800, 100, 100, 3)
    reads = [g.ReadInterval((F(0), F(9)), (F(0), F(9)))]
    d = g._diagnostic(params, windows, reads, 2, None)
    points = [(w.center_sync_sec, w.delay_sec) for w in windows if w.delay_sec is not None]
    expected = ref.diagnostic(points, base)
    assert d.reason == expected["reason"]
    fit = None if d.fit is None else (d.fit.rate_ratio, d.fit.anchor_sync_sec, d.fit.anchor_source_sec,
                                      d.fit.delta_at_sync_zero_sec)
    assert fit == expected["fit"]
    assert d.residuals_sec == expected["residuals"]
    assert (d.residual_median_abs_sec, d.residual_max_abs_sec) == (expected["median_residual"],
                                                                   expected["max_residual"])
    assert (d.first_half_slope, d.second_half_slope) == (expected["first_half"], expected["second_half"])
    assert d.center_support_sec == expected["support"]
    assert tuple(p.source_sec for p in d.points) == expected["sources"]
    assert (d.windows_attempted, d.windows_used, d.duplicate_windows) == (len(windows), len(points), 2)
    assert d.windows == tuple(windows) and d.read_intervals == tuple(reads) and d.parameters is params
    return d


@pytest.mark.parametrize("delays, base, reason", [
    ([], 0, "insufficient_centers"),
    ([F(1, 10), None, F(3, 10)], 0, "insufficient_centers"),
    ([F(1, 10), F(2, 10), F(3, 10)], 0, "diagnostic_fit"),
    ([F(1, 4)] * 5, F(7, 2), "offset_only"),
    ([0, -1, -2, -3], 0, "invalid_ratio"),
    ([0, F(-1, 2), -2, -5], 0, "invalid_ratio"),
    ([None, F(1), F(5, 4), F(3, 2), F(9, 4), None], F(-1, 3), "diagnostic_fit"),
])
def test_diagnostic_reasons(delays, base, reason):
    d = check_diagnostic([None if x is None else F(x) for x in delays], F(base))
    assert d.reason == reason
    assert (d.status, d.active, d.certified_domain, d.policy_version) == ("diagnostic", False, None, None)


def test_line_through_three_points():
    d = check_diagnostic([F(1, 10), F(2, 10), F(3, 10)])
    assert d.fit == g.DiagnosticFit(F(11, 10), F(2), F(11, 5), F(0))
    assert d.residuals_sec == (0, 0, 0) and d.first_half_slope == d.second_half_slope == F(1, 10)


def test_no_window_and_windows_without_delay_at_the_ends():
    d = g._diagnostic(PARAMS, [], [], 0, None)
    assert (d.reason, d.center_support_sec, d.windows_attempted, d.windows_used, d.residuals_sec) == \
        ("insufficient_centers", None, 0, 0, ())
    d = check_diagnostic([None, F(1), F(2), None])
    assert d.center_support_sec == (F(2), F(3)) and d.windows_attempted == 4


@given(st.lists(st.one_of(st.none(), rationals), max_size=8), rationals)
def test_diagnostic_equals_the_fractions_statement(delays, base):
    check_diagnostic(delays, base)


@pytest.mark.parametrize("n", [2, 4, 5])
def test_diagnostic_polls_and_stops_at_every_poll(n):
    windows = [window(i + 1, F(i * i, 100)) for i in range(n)]
    polls = counter()
    g._diagnostic(PARAMS, windows, [], 0, polls)
    total = len(polls.calls)
    halves = {2: 0, 4: 2 + 2, 5: 3 + 3}[n]
    assert total == (n + halves + 1 if n >= 3 else 1)
    for k in range(1, total + 1):
        polls = counter(stop_at=k)
        with pytest.raises(InterruptedError, match="^Drift measurement cancelled$"):
            g._diagnostic(PARAMS, windows, [], 0, polls)
        assert len(polls.calls) == k
