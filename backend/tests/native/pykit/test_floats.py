"""Python float text, rounding and floor division in the kit, against the interpreter."""
import math
import struct

import numpy as np
import pytest
from hypothesis import given, strategies as st

import _pykit_probe as kit

# Every double, by bit pattern (huge and tiny exponents, subnormals, NaN, inf) ...
bit_floats = st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", struct.pack("<Q", b))[0])
# ... and values in the ranges the system handles, including exact binary ties.
everyday = st.one_of(
    st.floats(-1e7, 1e7),
    st.integers(-10**7, 10**7).map(lambda k: k / 1024),
    st.integers(-10**6, 10**6).map(lambda k: k / 8 + 0.0625),
)
any_float = st.one_of(bit_floats, everyday, st.floats())


def same(a, b):
    """Equal as Python sees floats, with NaN equal to NaN and the sign of zero compared."""
    return repr(a) == repr(b)


@given(any_float)
def test_repr_matches_python(x):
    assert kit.float_repr(x) == repr(x)


@pytest.mark.parametrize("x, text", [
    (2.0, "2.0"), (5e-05, "5e-05"), (0.0001, "0.0001"), (1e16, "1e+16"), (1e15, "1000000000000000.0"),
    (5e-324, "5e-324"), (-0.0, "-0.0"), (math.nan, "nan"), (-math.nan, "nan"), (-math.inf, "-inf"),
    (0.1 + 0.2, "0.30000000000000004"), (123456789.125, "123456789.125"),
])
def test_repr_table(x, text):
    assert kit.float_repr(x) == text


class FloatSub(float):
    def __repr__(self):
        return "FloatSub"


@pytest.mark.parametrize("value, text", [(FloatSub(0.1), "0.1"), (np.float32(0.1), repr(float(np.float32(0.1)))),
                                         (np.float64(1e16), "1e+16"), (3, "3.0")])
def test_repr_of_float_like_objects(value, text):
    assert kit.float_repr_of(value) == text


@given(any_float, st.integers(0, 17))
def test_round_and_fixed_format_match_python(x, n):
    assert same(kit.round_ndigits(x, n), round(x, n))
    assert kit.format_fixed(x, n) == format(x, f".{n}f")
    assert kit.format_general(x, n) == format(x, f".{n}g")


@given(any_float, st.one_of(st.integers(-330, -1), st.integers(18, 340)))
def test_round_with_far_ndigits_matches_python(x, n):
    try:
        expected = round(x, n)
    except OverflowError as e:
        with pytest.raises(OverflowError, match=str(e)):
            kit.round_ndigits(x, n)
    else:
        assert same(kit.round_ndigits(x, n), expected)


@pytest.mark.parametrize("x, n, expected", [
    (0.0625, 3, 0.062), (0.1875, 3, 0.188), (2.675, 2, 2.67), (12.3456, 3, 12.346),
    (-0.0001, 3, -0.0), (0.5, 0, 0.0), (1.5, 0, 2.0), (2.5, 0, 2.0), (-2.5, 0, -2.0),
    (250.0, -2, 200.0), (350.0, -2, 400.0), (250.0000001, -2, 300.0), (-49.0, -2, -0.0),
    (5.0, -1, 0.0), (15.0, -1, 20.0), (9.5e22, -23, 1e23), (math.inf, 2, math.inf),
])
def test_round_ties_table(x, n, expected):
    assert same(kit.round_ndigits(x, n), expected)


def test_round_overflow_message():
    with pytest.raises(OverflowError, match="^rounded value too large to represent$"):
        kit.round_ndigits(1.7976931348623157e308, -308)


@pytest.mark.parametrize("form, x, text", [
    (".3f", 1.0625, "1.062"), (".3f", 12.3456, "12.346"), (".3f", math.nan, "nan"),
    (".3f", -math.nan, "nan"), (".2f", -0.001, "-0.00"), (".15g", 0.1 + 0.2, "0.3"),
    (".15g", 1e16, "1e+16"), (".15g", 1.5e-05, "1.5e-05"), (".12f", 1 / 3, "0.333333333333"),
])
def test_format_table(form, x, text):
    fmt = kit.format_fixed if form.endswith("f") else kit.format_general
    assert format(x, form) == text
    assert fmt(x, int(form[1:-1])) == text


@given(any_float)
def test_integer_rounding_matches_python(x):
    conversions = [(kit.round_to_int64, round), (kit.trunc_to_int64, int),
                   (kit.floor_to_int64, math.floor), (kit.ceil_to_int64, math.ceil)]
    for ours, theirs in conversions:
        try:
            expected = theirs(x)
        except (ValueError, OverflowError) as e:
            with pytest.raises(type(e), match=f"^{e}$"):
                ours(x)
            continue
        if -2**63 <= expected < 2**63:
            assert ours(x) == expected
        else:
            with pytest.raises(OverflowError):
                ours(x)
    for ours, theirs in [(kit.py_round, round), (kit.py_trunc, int), (kit.py_floor, math.floor),
                         (kit.py_ceil, math.ceil)]:
        try:
            expected = theirs(x)
        except (ValueError, OverflowError) as e:
            with pytest.raises(type(e), match=f"^{e}$"):
                ours(x)
        else:
            assert ours(x) == expected and type(ours(x)) is int
    if math.isfinite(x):
        assert kit.round_half_even(x) == round(x)
        assert same(kit.round_half_even(x), float(np.rint(x)))


@pytest.mark.parametrize("x", [0.5, 1.5, 2.5, -0.5, -2.5, 1e300, 4503599627370497.0, -0.4])
def test_round_half_even_table(x):
    assert kit.round_half_even(x) == round(x)
    if abs(x) < 2**63:
        assert kit.round_to_int64(x) == round(x)


@given(any_float, st.integers(-8, 25))
def test_np_round_matches_numpy(x, d):
    with np.errstate(all="ignore"):
        expected64 = np.round(np.array([x]), d)[0]
        x32 = np.float32(x) if abs(x) < 3e38 or not math.isfinite(x) else np.float32(0.5)
        expected32 = np.round(np.array([x32]), d)[0]
        assert same(kit.np_round(np.array([x]), d)[0], float(expected64))
        assert same(kit.np_round(np.array([x32]), d)[0], float(expected32))


@given(any_float, any_float)
def test_float_floordiv_and_mod_match_python(a, b):
    if b == 0:
        for ours, op in [(kit.float_floordiv, "__floordiv__"), (kit.float_mod, "__mod__")]:
            with pytest.raises(ZeroDivisionError) as theirs:
                getattr(a, op)(b)
            with pytest.raises(ZeroDivisionError, match=f"^{theirs.value}$"):
                ours(a, b)
        return
    assert same(kit.float_floordiv(a, b), a // b)
    assert same(kit.float_mod(a, b), a % b)
    assert all(map(same, kit.float_divmod(a, b), divmod(a, b)))


@pytest.mark.parametrize("a, b", [(1.0, 0.1), (-1.0, 86400.0), (math.inf, 3.0), (-0.0, 5.0),
                                  (5.0, -math.inf), (-7.5, 2.0)])
def test_float_floordiv_table(a, b):
    assert same(kit.float_floordiv(a, b), a // b)
    assert same(kit.float_mod(a, b), a % b)


@given(st.integers(-2**63, 2**63 - 1), st.integers(-2**63, 2**63 - 1))
def test_int_floordiv_and_mod_match_python(a, b):
    if b == 0:
        with pytest.raises(ZeroDivisionError, match="^integer division or modulo by zero$"):
            kit.int_floordiv(a, b)
        with pytest.raises(ZeroDivisionError, match="^integer (division or )?modulo by zero$"):
            kit.int_mod(a, b)
        return
    assert kit.int_mod(a, b) == a % b
    if -2**63 <= a // b < 2**63:
        assert kit.int_floordiv(a, b) == a // b
    else:
        with pytest.raises(OverflowError):
            kit.int_floordiv(a, b)
    assert kit.int_mod(-1, 86400) == 86399
