"""The request and framing records, the numeric helpers and the three map operations."""

import dataclasses
import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.cuts import reframe
import reframe_reference as ref
from fpbound import U

INF, NAN = math.inf, math.nan
FA = 16 / 9


def outcome(fn, *args):
    """What a call gives: its value as repr (signed zeros and NaN told apart) or its error."""
    try:
        return ("value", repr(fn(*args)))
    except (ArithmeticError, ValueError, TypeError) as e:
        return ("error", type(e), str(e))


def test_constants_and_records():
    assert (reframe.FRAME_ASPECT, reframe.SCALE_MIN, reframe.SCALE_MAX, reframe.POS_MAX, reframe.ROT_MAX,
            reframe.STEP) == (16 / 9, 100.0, 300.0, 100.0, 10.0, 0.1)
    assert all(type(getattr(reframe, n)) is float
               for n in ("FRAME_ASPECT", "SCALE_MIN", "SCALE_MAX", "POS_MAX", "ROT_MAX", "STEP"))
    assert reframe.Ask() == reframe.Ask(scale=100.0, x=0.0, y=0.0, rotation=0.0)
    assert [f.name for f in dataclasses.fields(reframe.Solved)] == ["scale", "need", "x", "y", "rotation"]
    a, b = reframe.Solved(1.0, 2.0, 3.0, 4.0, 5.0), reframe.Solved(scale=1.0, need=2.0, x=3.0, y=4.0, rotation=5.0)
    assert a == b and hash(a) == hash(b)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.scale = 2.0
    with pytest.raises(TypeError):
        reframe.Solved(1.0, 2.0)
    assert reframe.Ask(scale="x").scale == "x"          # records hold what they are given
    assert reframe.Map6 == tuple[float, float, float, float, float, float]


def test_solve_returns_a_solved_record_of_floats():
    s = reframe.solve(reframe.Ask(rotation=7), FA)
    assert type(s) is reframe.Solved and repr(s.rotation) == "7.0"
    assert all(type(v) is float for v in dataclasses.astuple(s))


@pytest.mark.parametrize("args, expected", [
    ((5, 0, 10), 5), ((-1, 0, 10), 0), ((11, 0, 10), 10), ((NAN, 0, 10), 0), ((5, 10, 0), 0), ((10, 0, 10), 10),
])
def test_clamp(args, expected):
    got = reframe._clamp(*args)
    assert got == expected and type(got) is float


@pytest.mark.parametrize("args, expected", [
    ((INF, 100, 300, 100), 100.0), ((250, 100, 300, 100), 250.0), ((NAN, 100, 300, 500), 300.0),
    ((-INF, -10, 10, 0.0), 0.0), ((True, 100, 300, 100), 100.0),
])
def test_bounded(args, expected):
    assert reframe._bounded(*args) == expected


def test_bounded_reads_rest_only_for_a_value_that_is_not_finite():
    assert reframe._bounded(5.0, 0, 10, "unused") == 5.0
    with pytest.raises(TypeError, match="must be real number, not str"):
        reframe._bounded("5", 0, 10, 0.0)
    with pytest.raises(OverflowError):
        reframe._bounded(10**400, 0, 10, 0.0)


@pytest.mark.parametrize("src, expected", [
    (16 / 9, (1.7777777777777777, 1.0)), (4 / 3, (1.7777777777777777, 1.3333333333333333)),
    (2.0, (2.0, 1.0)), (9 / 16, (1.7777777777777777, 3.1604938271604937)),
])
def test_base_size(src, expected):
    assert reframe._base_size(src, FA) == expected


@pytest.mark.parametrize("ask, src, zoom, expected", [
    (reframe.Ask(), 16 / 9, 1.0, "(1.0, 0.0, 0.0, -0.0, 1.0, 0.0)"),
    (reframe.Ask(), 4 / 3, 1.0, "(1.0, 0.0, 0.0, -0.0, 0.75, 0.125)"),
    (reframe.Ask(scale=200), 16 / 9, 1.0, "(0.5, 0.0, 0.25, -0.0, 0.5, 0.25)"),
    (reframe.Ask(x=50), 16 / 9, 1.0, "(1.0, 0.0, -0.5, -0.0, 1.0, 0.0)"),
    (reframe.Ask(x=50), 16 / 9, 2.0, "(0.5, 0.0, -0.25, -0.0, 0.5, 0.25)"),
    (reframe.Ask(x=50, scale=200), 16 / 9, 1.0, "(0.5, 0.0, 0.0, -0.0, 0.5, 0.25)"),
    (reframe.Ask(x=50), 16 / 9, 0.5, "(1.0, 0.0, -0.5, -0.0, 1.0, 0.0)"),
    (reframe.Ask(x=50), 16 / 9, NAN, "(1.0, 0.0, -0.5, -0.0, 1.0, 0.0)"),
])
def test_frame_to_source(ask, src, zoom, expected):
    assert repr(reframe.frame_to_source(ask, src, FA, zoom)) == expected


def test_frame_to_source_of_a_tilt_and_by_keyword():
    a, b, _, c2, d2, _ = reframe.frame_to_source(solved=reframe.Ask(rotation=10), src_aspect=16 / 9)
    # degrees to radians (two roundings, moving the cosine by 2u·sin 10°·10°), the cosine
    # within an ulp on either side: 4u
    assert a == pytest.approx(math.cos(math.radians(10)), abs=4 * U) and a == d2
    assert b == pytest.approx(0.0977, abs=1e-4) and c2 == pytest.approx(-0.3087, abs=1e-4)
    solved = reframe.Solved(scale=100.0, need=1e9, x=0.0, y=0.0, rotation=0.0)   # need is not read
    assert reframe.frame_to_source(solved, 16 / 9) == reframe.frame_to_source(reframe.Ask(), 16 / 9)


def test_compose_window_and_its_inverse():
    assert reframe.compose_window((1, 0, 0, 0, 1, 0), (0.5, 0.5), (1, 1), 2) == (0.5, 0.0, 0.25, 0.0, 0.5, 0.25)
    assert reframe.compose_window((1, 0, 0, 0, 1, 0), [0.5, 0.5], np.array([1.0, 1.0]), NAN) == \
        (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)
    m = reframe.frame_to_source(reframe.Ask(), 4 / 3)
    assert reframe.source_to_frame_point(m, 0.5, 0.125) == (0.5, 0.0)
    assert reframe.source_to_frame_point((1, 0, 0, 0, 1, 0), 0.3, 0.7) == (0.3, 0.7)


@pytest.mark.parametrize("call, error, text", [
    (lambda: reframe._base_size(0, FA), ZeroDivisionError, "float division by zero"),
    (lambda: reframe.frame_to_source(reframe.Ask(), 0.0), ZeroDivisionError, "float division by zero"),
    (lambda: reframe.frame_to_source(reframe.Ask(scale=0), FA), ZeroDivisionError, "float division by zero"),
    (lambda: reframe.source_to_frame_point((0, 0, 0, 0, 0, 0), 1, 1), ZeroDivisionError, "float division by zero"),
    (lambda: reframe.source_to_frame_point((1, 0, 0), 1, 1), ValueError,
     "not enough values to unpack (expected 6, got 3)"),
    (lambda: reframe.compose_window((1, 0, 0, 0, 1, 0, 0), (0, 0), (1, 1), 1), ValueError,
     "too many values to unpack (expected 6)"),
    (lambda: reframe.frame_to_source(reframe.Ask(rotation=INF), FA), ValueError, "math domain error"),
    (lambda: reframe.frame_to_source(reframe.Ask(x="1"), FA), TypeError, "must be real number, not str"),
    (lambda: reframe.frame_to_source(reframe.Ask(), FA, FA, 1.0, 2), TypeError, "frame_to_source"),
    (lambda: reframe.compose_window((1, 0, 0, 0, 1, 0), (0, 0), (1, 1)), TypeError, "compose_window"),
    (lambda: reframe.source_to_frame_point(m=(1, 0, 0, 0, 1, 0), u=1, w=2), TypeError, "source_to_frame_point"),
])
def test_failures(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)


def test_a_nearly_singular_map_gives_large_coordinates():
    x, _ = reframe.source_to_frame_point((1e-300, 0, 0, 0, 1, 0), 1.0, 0.0)
    assert x == pytest.approx(1e300)


finite = st.floats(-1e6, 1e6)
any_float = st.floats(allow_nan=True, allow_infinity=True)
aspect = st.floats(-3, 3).map(lambda e: 10.0 ** e)


@given(scale=any_float, x=any_float, y=any_float, rotation=any_float, src=aspect | st.sampled_from([0.0, -1.0]),
       fa=st.floats(0.1, 11) | st.sampled_from([0.0]), zoom=any_float)
def test_frame_to_source_agrees_with_the_plain_statement(scale, x, y, rotation, src, fa, zoom):
    ask = reframe.Ask(scale, x, y, rotation)
    mine = outcome(reframe.frame_to_source, ask, src, fa, zoom)
    theirs = outcome(ref.frame_to_source, ref.Ask(scale, x, y, rotation), src, fa, zoom)
    assert mine == theirs


@given(m=st.tuples(*[finite | st.sampled_from([0.0, -0.0])] * 6), u=finite, v=finite,
       center=st.tuples(finite, finite), window=st.tuples(finite, finite), zoom=any_float)
def test_window_and_inverse_agree_with_the_plain_statement(m, u, v, center, window, zoom):
    assert outcome(reframe.compose_window, m, center, window, zoom) == \
        outcome(ref.compose_window, m, center, window, zoom)
    assert outcome(reframe.source_to_frame_point, m, u, v) == outcome(ref.source_to_frame_point, m, u, v)
