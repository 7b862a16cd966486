"""Exact values and codes of the drift plan module."""
from decimal import Decimal
from fractions import Fraction as F

import numpy as np
import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.corvane import creepchart as c


def code_of(fn, *args, **kwargs):
    with pytest.raises(c.CreepchartError) as caught:
        fn(*args, **kwargs)
    assert str(caught.value) == caught.value.code and caught.value.args == (caught.value.code,)
    return caught.value.code


def test_constants_and_error_type():
    assert (c.PLAN_VERSION, c.JS_SAFE_INTEGER, c.WIRE_RATE) == (1, 9007199254740991, 48000)
    e = c.CreepchartError("range_reversed")
    assert isinstance(e, ValueError) and str(e) == e.code == "range_reversed"
    with pytest.raises(TypeError):
        c.CreepchartError()


class IntLike(int):
    pass


class FractionLike(F):
    pass


@pytest.mark.parametrize("value, expected", [
    (1, F(1)), (-7, F(-7)), (IntLike(3), F(3)), (F(6, 4), F(3, 2)), (FractionLike(2, 4), F(1, 2)),
    (10 ** 40, F(10 ** 40)),
])
def test_rational_accepts_ints_and_fractions(value, expected):
    got = c._rational(value)
    assert got == expected and type(got) is F


@pytest.mark.parametrize("value", [True, False, 2.5, Decimal("1.5"), "1/2", None, np.int64(1), 1j])
def test_rational_refuses_everything_else(value):
    assert code_of(c._rational, value) == "rational_required"
    assert code_of(c._rational, value, "rate_ambiguous") == "rate_ambiguous"
    assert code_of(c._rational, value, code="x") == "x"


def test_integer_and_safe_integer():
    v = IntLike(-3)
    assert c._integer(v) is v and c._integer(-3) == -3
    for bad in (True, F(4, 1), 4.0, "4", None):
        assert code_of(c._integer, bad) == "integer_required"
    assert code_of(c._integer, 1.0, "max_segments") == "max_segments"
    assert c._safe_integer(9007199254740991) == 9007199254740991
    assert c._safe_integer(-9007199254740991) == -9007199254740991
    for bad in (9007199254740992, -9007199254740992, 10 ** 30):
        assert code_of(c._safe_integer, bad) == "integer_unsafe"


@pytest.mark.parametrize("q, ceil, rounded", [
    (F(1, 2), 1, 0), (F(3, 2), 2, 2), (F(5, 2), 3, 2), (F(7, 2), 4, 4), (F(-1, 2), 0, 0), (F(-3, 2), -1, -2),
    (F(-5, 2), -2, -2), (F(-7, 2), -3, -4), (F(1, 3), 1, 0), (F(2, 3), 1, 1), (F(-2, 3), 0, -1), (F(4), 4, 4),
])
def test_ceil_and_round_half_even(q, ceil, rounded):
    assert c._ceil(q) == ceil
    assert c.round_half_even(q) == rounded


def test_round_half_even_takes_ints_and_refuses_the_rest():
    assert c.round_half_even(-12) == -12 and c.round_half_even(value=F(10 ** 30 + 1, 2)) == 10 ** 30 // 2
    for bad in (True, 2.5, Decimal(2)):
        assert code_of(c.round_half_even, bad) == "rational_required"


@given(st.fractions())
def test_round_half_even_is_pythons_round(q):
    assert c.round_half_even(q) == round(q) and c._ceil(q) == -(-q.numerator // q.denominator)


def test_pair():
    assert c._pair(F(-6, 4)) == {"numerator": "-3", "denominator": "2"}
    assert list(c._pair(F(0))) == ["numerator", "denominator"] and c._pair(F(0))["numerator"] == "0"
    big = F(2 ** 100 + 1, 3 ** 50)
    assert c._pair(big) == {"numerator": str(2 ** 100 + 1), "denominator": str(3 ** 50)}
    # Beyond the interpreter's 4300-digit text limit, written in full.
    assert len(c._pair(F(10 ** 5000))["numerator"]) == 5001
