"""Energy bands, rhythm bars, the power-of-two snapping and the energy reference levels."""

import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.cuts import planner
from planner_inputs import make_input
from sum312 import sum312


@pytest.mark.parametrize("value, expected", [
    (0, (8, 16)), (12, (8, 16)), (12.5, (4, 8)), (13, (4, 8)), (25, (4, 8)), (37.5, (2, 8)),
    (50, (2, 8)), (62.5, (1, 4)), (75, (1, 4)), (87.5, (1, 2)), (100, (1, 2)), (-5, (8, 16)),
    (150, (1, 2)), (10**400, (1, 2)), (-(10**400), (8, 16)), (math.inf, (1, 2)), (-math.inf, (8, 16)),
    (np.float32(50), (2, 8)),
])
def test_rhythm_bars(value, expected):
    got = planner.rhythm_bars(value)
    assert got == expected and all(type(x) is int for x in got)


def test_rhythm_bars_of_every_setting_falls_into_five_bands():
    bands = {planner.rhythm_bars(v) for v in range(101)}
    assert bands == {(8, 16), (4, 8), (2, 8), (1, 4), (1, 2)}
    assert [planner.rhythm_bars(v) for v in (12, 13, 37, 38, 62, 63, 87, 88)] == [
        (8, 16), (4, 8), (4, 8), (2, 8), (2, 8), (1, 4), (1, 4), (1, 2)]


@pytest.mark.parametrize("value, error", [(math.nan, ValueError), ("50", TypeError), (None, TypeError)])
def test_rhythm_bars_refuses(value, error):
    with pytest.raises(error):
        planner.rhythm_bars(value)


@pytest.mark.parametrize("bars, lo, hi, expected", [
    (3.0, 1, 16, 2), (6.0, 1, 16, 4), (12.0, 1, 16, 8), (5.0, 2, 8, 4), (8.5, 1, 16, 8),
    (1.0, 2, 8, 2), (0.0, 1, 16, 1), (40.0, 1, 16, 16), (math.nan, 1, 16, 1), (5.0, 4, 2, 4),
    (0.3, 0.25, 1, 0.25), (0.6, 0.25, 1, 0.5),
])
def test_snap_pow2(bars, lo, hi, expected):
    got = planner._snap_pow2(bars, lo, hi)
    assert got == expected and type(got) is type(lo)


def test_snap_pow2_keeps_the_min_object_and_takes_names():
    lo = 10**20
    assert planner._snap_pow2(bars=0.0, min_bars=lo, max_bars=lo) is lo


@pytest.mark.parametrize("lo, hi", [(0, 16), (-2, 16), (1, math.inf)])
def test_snap_pow2_refuses_an_endless_series(lo, hi):
    with pytest.raises(ValueError):
        planner._snap_pow2(3.0, lo, hi)


@pytest.mark.parametrize("energy, start, end, expected", [
    ([], 0.0, 10.0, (0.0, 1.0)),
    ([0.25] * 30, 5.0, 9.0, (0.0, 1.0)),                     # the scope starts after the envelope
    ([7.0], 0.0, 10.0, (7.0, 7.0)),
    (list(range(10, 0, -1)), 0.0, 0.9, (1.0, 9.0)),          # ten samples: sorted positions 0 and 8
    (list(range(11)), 0.0, 1.0, (1.0, 9.0)),                 # eleven: 1 and 9
    (list(range(21)), 0.0, 2.0, (2.0, 18.0)),                # twenty-one: 2 and 18
    ([100.0] * 10 + list(range(11)) + [100.0] * 9, 1.0, 2.0, (1.0, 9.0)),
    (list(range(11)), -3.0, 0.5, (0.0, 4.0)),                # a negative start begins at sample 0
    (list(range(11)), 0.5, 99.0, (5.0, 9.0)),                # the window ends at the last sample
    (list(range(30)), -5.0, -0.25, (0.0, 1.0)),              # a negative upper index: empty
])
def test_percentiles(energy, start, end, expected):
    inp = make_input(energy=energy, rate=10.0)
    got = planner._percentiles(inp, start, end)
    assert got == expected and all(type(x) is float for x in got)


def test_percentiles_of_a_numpy_envelope_and_bad_bounds():
    inp = make_input(energy=[], rate=10.0)
    inp = planner.PlannerInput(**{**inp.__dict__, "energy": np.arange(21, dtype=np.float64)})
    assert planner._percentiles(inp, 0.0, 2.0) == (2.0, 18.0)
    with pytest.raises(ValueError):
        planner._percentiles(inp, math.nan, 2.0)
    with pytest.raises(OverflowError):
        planner._percentiles(inp, 0.0, math.inf)


@pytest.mark.parametrize("low, mid, high, expected", [
    ([], [], [], (0.5,)),
    ([1.0], [0.7], [-0.7], (0.5700000000000001,)),          # a plain left fold gives 0.57
    ([0.2, 0.4, 0.6], [1.0, 0.5, 0.0, 9.0, 9.0], [],
     tuple((0.5 * a + 0.3 * b) / 0.8 for a, b in zip([0.2, 0.4, 0.6], [1.0, 0.5, 0.0]))),
    ([0.1, 0.9, 0.33], [], [], (0.1, 0.9, 0.33)),
    ([1.0, 0.0], [], [0.0, 1.0], (0.5 / 0.7, 0.2 / 0.7)),
])
def test_combine_bands(low, mid, high, expected):
    got = planner.combine_bands(low, mid, high)
    assert type(got) is tuple and got == expected


finite = st.floats(-1e6, 1e6, allow_nan=False)


@given(st.lists(finite, max_size=6), st.lists(finite, max_size=6), st.lists(finite, max_size=6))
def test_combine_bands_matches_compensated_sums(low, mid, high):
    parts = [(b, w) for b, w in ((low, 0.5), (mid, 0.3), (high, 0.2)) if len(b)]
    expected = (0.5,) if not parts else tuple(
        sum312(b[i] * w for b, w in parts) / sum312(w for _, w in parts)
        for i in range(min(len(b) for b, _ in parts)))
    assert planner.combine_bands(np.array(low), tuple(mid), high) == expected


def test_combine_bands_refuses_text():
    with pytest.raises(TypeError):
        planner.combine_bands(["3"], [], [])
