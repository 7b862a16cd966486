"""Solving a request into a framing that covers the frame; the cover test, the least covering
scale and the sharpness limit."""

import math

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.cuts import reframe
import reframe_reference as ref
from test_geometry import outcome

INF, NAN = math.inf, math.nan
FA = 16 / 9
Ask = reframe.Ask


def fields(s):
    return (s.scale, s.need, s.x, s.y, s.rotation)


@pytest.mark.parametrize("ask, src, expected", [
    (Ask(), 16 / 9, (100.0, 100.0, 0.0, 0.0, 0.0)),
    (Ask(scale=INF), 16 / 9, (100.0, 100.0, 0.0, 0.0, 0.0)),
    (Ask(x=NAN, y=NAN), 16 / 9, (100.0, 100.0, 0.0, 0.0, 0.0)),
    (Ask(scale=500), 16 / 9, (300.0, 100.0, 0.0, 0.0, 0.0)),
    (Ask(x=50), 16 / 9, (200.0, 200.0, 50.0, 0.0, 0.0)),
    (Ask(x=100), 16 / 9, (300.0, 300.0, 100.0, 0.0, 0.0)),
    (Ask(x=100, rotation=10), 16 / 9, (300.0, 300.0, 97.43455812737088, -0.8041895459266979, 10.0)),
    (Ask(y=50), 9 / 16, (100.0, 100.0, 0.0, 50.0, 0.0)),
    (Ask(scale=True, rotation=-INF), 16 / 9, (100.0, 100.0, 0.0, 0.0, 0.0)),
])
def test_solve(ask, src, expected):
    assert fields(reframe.solve(ask, src)) == expected


def test_solve_by_keyword_and_its_failures():
    assert reframe.solve(ask=Ask(), src_aspect=1.0, frame_aspect=1.0) == reframe.solve(Ask(), 1, 1)
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        reframe.solve(Ask(), 0.0)
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        reframe.solve(Ask(), 16 / 9, 0.0)
    with pytest.raises(TypeError, match="must be real number, not str"):
        reframe.solve(Ask(scale="x"), 16 / 9)
    with pytest.raises(TypeError, match="solve"):
        reframe.solve(Ask(), 16 / 9, FA, 1.0)


@pytest.mark.parametrize("rotation, src, expected", [
    (0, 16 / 9, 100.0), (0, 0.01, 100.0), (0, 50.0, 100.0), (10, 16 / 9, 129.35156244200843),
    (15, 16 / 9, 129.35156244200843), (-10, 16 / 9, 129.35156244200843), (NAN, 16 / 9, 100.0), (INF, 16 / 9, 100.0),
])
def test_min_scale(rotation, src, expected):
    assert reframe.min_scale(rotation, src) == expected


def test_min_scale_at_other_angles_and_sources():
    assert reframe.min_scale(5, 16 / 9) == pytest.approx(115.114, abs=1e-3)
    assert reframe.min_scale(10, 4 / 3) == reframe.min_scale(10, 9 / 16) == pytest.approx(108.248, abs=1e-3)


@pytest.mark.parametrize("args, expected", [
    ((3840, 2160, 1920, 1080), 200.0), ((1920, 1080, 1920, 1080), 100.0), ((1440, 1080, 1920, 1080), 75.0),
    ((1080, 1920, 1920, 1080), 56.25000000000001), ((1080, 1920, -5, 1080), 56.25000000000001),
    ((2**60 + 1, 2**60, 1920, 1080), ref.sharp_limit(2**60 + 1, 2**60, 1920, 1080)),
])
def test_sharp_limit(args, expected):
    assert reframe.sharp_limit(*args) == expected


@pytest.mark.parametrize("args, text", [
    ((1920, 0, 1920, 1080), "division by zero"), ((0, 1080, 1920, 1080), "float division by zero"),
    ((1920, 1080, 1920, 0), "float division by zero"),
])
def test_sharp_limit_divisions_by_zero(args, text):
    with pytest.raises(ZeroDivisionError) as e:
        reframe.sharp_limit(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("m, eps, expected", [
    ((1, 0, 0, 0, 1, 0), 1e-06, True), ((1, 0, 1e-06, 0, 1, 0), 1e-06, True), ((1, 0, 2e-06, 0, 1, 0), 1e-06, False),
    ((1, 0, -2e-06, 0, 1, 0), 1e-06, False), ((1, 0, 1e-06, 0, 1, 0), 0, False), ((1, 0, 0, 0, 1, 0), 0, True),
    ((1, 0, 0, 0, 1, NAN), 1e-06, False), ([0.5, 0, 0.25, 0, 0.5, 0.25], 1e-06, True),
])
def test_covers(m, eps, expected):
    assert reframe.covers(m, eps) is expected


def test_covers_failures():
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 6, got 5\)"):
        reframe.covers((1, 0, 0, 0, 1))
    with pytest.raises(TypeError):
        reframe.covers((1, 0, 0, 0, 1, "0"))
    with pytest.raises(TypeError):
        reframe.covers((1, 0, 0, 0, 1, 0), eps="0")


any_float = st.floats(allow_nan=True, allow_infinity=True)
request = st.floats(-400, 400) | any_float
src_aspect = st.floats(-3, 3).map(lambda e: 10.0 ** e)
frame_aspect = st.floats(0.1, 11)


@given(scale=request, x=request, y=request, rotation=request, src=src_aspect | st.sampled_from([0.0, -2.0]),
       fa=frame_aspect | st.sampled_from([0.0, -1.0]))
def test_solve_agrees_with_the_plain_statement(scale, x, y, rotation, src, fa):
    mine = outcome(lambda: fields(reframe.solve(Ask(scale, x, y, rotation), src, fa)))
    theirs = outcome(lambda: fields(ref.solve(ref.Ask(scale, x, y, rotation), src, fa)))
    assert mine == theirs
    assert outcome(reframe.min_scale, rotation, src, fa) == outcome(ref.min_scale, rotation, src, fa)


@given(m=st.tuples(*[st.floats(-3, 3) | any_float] * 6), eps=st.sampled_from([0, 1e-06, 1e-3]))
def test_covers_agrees_with_the_plain_statement(m, eps):
    assert reframe.covers(m, eps) is ref.covers(m, eps)


@given(w=st.integers(1, 10**5), h=st.integers(1, 10**5), out_h=st.integers(1, 10**4), fa=frame_aspect)
def test_sharp_limit_agrees_with_the_plain_statement(w, h, out_h, fa):
    assert reframe.sharp_limit(w, h, 0, out_h, fa) == ref.sharp_limit(w, h, 0, out_h, fa)


@given(scale=request, x=request, y=request, rotation=request, src=src_aspect, fa=frame_aspect,
       point=st.tuples(st.floats(0, 1), st.floats(0, 1)))
def test_granted_framing_covers_tightly_and_inverts(scale, x, y, rotation, src, fa, point):
    s = reframe.solve(Ask(scale, x, y, rotation), src, fa)
    m = reframe.frame_to_source(s, src, fa)
    assert reframe.covers(m)
    if s.need > 100.1:
        under = reframe.Solved(scale=s.need * (1 - 1e-4), need=s.need, x=s.x, y=s.y, rotation=s.rotation)
        assert not reframe.covers(reframe.frame_to_source(under, src, fa))
    X, Y = point
    u, v = (m[0] * X + m[1] * Y) + m[2], (m[3] * X + m[4] * Y) + m[5]
    back = reframe.source_to_frame_point(m, u, v)
    assert back == pytest.approx(point, abs=1e-9)
