"""Python int and Fraction through GMP: conversions, correctly rounded floats, floored ops."""
import math
import struct
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import _pykit_probe as kit

big_ints = st.one_of(st.integers(-2**300, 2**300), st.integers(-2**64, 2**64),
                     st.sampled_from([0, -1, 2**63, -2**63, 2**63 - 1, 2**64]))
nonzero = big_ints.filter(bool)
fractions = st.builds(Fraction, big_ints, nonzero)
finite = st.one_of(
    st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", struct.pack("<Q", b))[0]),
    st.floats(-1e6, 1e6)).filter(math.isfinite)


class IntSub(int):
    pass


class FractionSub(Fraction):
    pass


@given(big_ints, fractions)
def test_round_trips_give_plain_objects(n, q):
    assert kit.int_roundtrip(n) == n and type(kit.int_roundtrip(IntSub(n))) is int
    r = kit.fraction_roundtrip(FractionSub(q))
    assert r == q and type(r) is Fraction
    assert kit.fraction_roundtrip(n) == Fraction(n)


@given(fractions, big_ints)
def test_float_conversion_is_correctly_rounded(q, n):
    for ours, value in [(kit.fraction_to_float, q), (kit.int_to_float, n)]:
        try:
            expected = float(value)
        except OverflowError as e:
            with pytest.raises(OverflowError, match=f"^{e}$"):
                ours(value)
        else:
            assert ours(value) == expected


@pytest.mark.parametrize("q", [
    Fraction(2**53 + 1), Fraction(2**53 + 3), Fraction(-(2**54 + 2)),   # exact halves: to even
    Fraction(2**53 + 1) + Fraction(1, 2**80),                             # just above a half
    Fraction(1, 3), Fraction(1, 2**1075), Fraction(3, 2**1075), Fraction(1, 2**1076),  # subnormal
    Fraction(2**1024 - 2**970), Fraction(2**1024 - 2**970 - 1), Fraction(2**1024),     # overflow edge
    Fraction(-(2**1024 - 2**971), 1), Fraction(10**400, 3**700),
])
def test_float_conversion_edges(q):
    try:
        expected = float(q)
    except OverflowError:
        with pytest.raises(OverflowError, match="^integer division result too large for a float$"):
            kit.fraction_to_float(q)
    else:
        assert repr(kit.fraction_to_float(q)) == repr(expected)


@given(finite)
def test_fractions_of_floats(x):
    assert kit.exact_fraction(x) == Fraction(x)
    assert kit.repr_fraction(x) == Fraction(repr(x))


@pytest.mark.parametrize("x, exc", [(math.nan, ValueError), (math.inf, OverflowError),
                                    (-math.inf, OverflowError)])
def test_fractions_of_non_finite_floats(x, exc):
    with pytest.raises(exc) as theirs:
        Fraction(x)
    with pytest.raises(exc, match=f"^{theirs.value}$"):
        kit.exact_fraction(x)
    with pytest.raises(ValueError) as theirs:
        Fraction(repr(x))
    with pytest.raises(ValueError, match=f"^{theirs.value}$"):
        kit.repr_fraction(x)


@given(fractions, st.one_of(finite, st.sampled_from([math.nan, math.inf, -math.inf])))
def test_comparison_with_floats_is_exact(q, x):
    expected = None if math.isnan(x) else (q > x) - (q < x)
    assert kit.fraction_compare(q, x) == expected
    if math.isfinite(x):
        assert kit.fraction_compare(Fraction(x), x) == 0


@given(fractions, st.integers(-30, 30))
def test_rounding_fractions(q, n):
    assert kit.fraction_floor(q) == math.floor(q)
    assert kit.fraction_ceil(q) == math.ceil(q)
    assert kit.fraction_trunc(q) == int(q)
    assert kit.fraction_round(q) == round(q)
    assert kit.fraction_round(q + Fraction(1, 2)) == round(q + Fraction(1, 2))  # ties
    assert kit.fraction_round_ndigits(q, n) == round(q, n)


@given(big_ints, big_ints, fractions, fractions)
def test_floored_division_and_bit_operations(a, b, p, q):
    if b:
        assert kit.bigint_floordiv(a, b) == a // b
        assert kit.bigint_mod(a, b) == a % b
    else:
        with pytest.raises(ZeroDivisionError):
            kit.bigint_floordiv(a, b)
    if q:
        assert kit.fraction_floordiv(p, q) == p // q
        assert kit.fraction_mod(p, q) == p % q
    shift = abs(b) % 70
    assert kit.bigint_bitops(a, b, shift) == (a & b, a | b, a ^ b, a >> shift)
    assert kit.bigint_mod(a, 2**32) == a % 2**32


def test_zero_divisors_raise_the_interpreters_error():
    for ours, theirs in [(kit.bigint_floordiv, lambda: 5 // 0), (kit.bigint_mod, lambda: 5 % 0),
                         (kit.fraction_floordiv, lambda: Fraction(5) // Fraction(0)),
                         (kit.fraction_mod, lambda: Fraction(5) % Fraction(0))]:
        with pytest.raises(ZeroDivisionError) as expected:
            theirs()
        with pytest.raises(ZeroDivisionError, match=f"^{expected.value}$"):
            ours(5, 0)
