"""sum() as CPython 3.12 computes it, math.fsum, statistics.median and max()/min()."""
import math
import statistics
import sys
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import _pykit_probe as kit

floats = st.one_of(st.floats(), st.floats(-1e6, 1e6), st.sampled_from([0.0, -0.0, 1e16, -1e16, 1e308]))
float_lists = st.lists(floats, max_size=40)


def same(a, b):
    return repr(a) == repr(b)


def sum312_reference(xs, start=0):
    """CPython 3.12's builtin sum(), transcribed stage by stage."""
    it = iter(xs)
    result = start
    if type(result) is int and -2**63 <= result < 2**63:  # exact C long total
        for item in it:
            if type(item) in (int, bool) and -2**63 <= item < 2**63 and -2**63 <= result + item < 2**63:
                result += item
                continue
            result = result + item
            break
        else:
            return result
    if type(result) is float:  # Neumaier-compensated double total
        s, c = result, 0.0
        for item in it:
            if type(item) is float:
                t = s + item
                c += (s - t) + item if abs(s) >= abs(item) else (item - t) + s
                s = t
            elif isinstance(item, int) and -2**63 <= item < 2**63:
                s += float(item)
            else:
                result = (s + c if c and math.isfinite(c) else s) + item
                break
        else:
            return s + c if c and math.isfinite(c) else s
    for item in it:
        result = result + item
    return result


@given(float_lists)
def test_sum_matches_cpython312(xs):
    assert same(kit.sum312(xs), float(sum312_reference(xs)))
    if sys.version_info >= (3, 12):
        assert same(kit.sum312(xs), float(sum(xs)))


numbers = st.one_of(floats, st.integers(-10**6, 10**6), st.integers(-2**70, 2**70), st.booleans(),
                    st.fractions(max_denominator=10**6))


@given(st.lists(numbers, max_size=20), st.sampled_from([0, 0.0, -0.0, 2**70, Fraction(1, 3), None]))
def test_sum_of_objects_matches_cpython312(xs, start):
    args = (xs,) if start is None else (xs, start)
    expected = sum312_reference(*args)
    got = kit.sum312_of(*args)
    assert type(got) is type(expected) and same(got, expected)
    if sys.version_info >= (3, 12):
        assert same(got, sum(*args))


def test_sum_of_objects_refuses_text_start():
    with pytest.raises(TypeError, match=r"^sum\(\) can't sum strings \[use ''.join\(seq\) instead\]$"):
        kit.sum312_of(["a"], "")


@pytest.mark.parametrize("xs, mean", [
    ([0.1, 0.2, 0.3], 0.19999999999999998),
    ([0.01, 0.57, 0.98], 0.5199999999999999),
])
def test_sum_means_of_the_examples(xs, mean):
    assert kit.sum312(xs) / len(xs) == mean


@pytest.mark.parametrize("xs, total", [
    ([1e16, 1.0, -1e16], 1.0),            # plain summation gives 0.0
    ([-0.0], 0.0), ([-0.0, -0.0], 0.0),   # 0 + -0.0 is 0.0
    ([1e308, 1e308, -1e308], math.inf),   # an overflowed compensation is dropped
    ([math.inf, 1.0], math.inf), ([math.inf, -math.inf], math.nan), ([], 0.0),
])
def test_sum_edges(xs, total):
    assert same(kit.sum312(xs), total)


@given(float_lists)
def test_fsum_matches_math_fsum(xs):
    try:
        expected = math.fsum(xs)
    except (ValueError, OverflowError) as e:
        with pytest.raises(type(e), match=f"^{e}$"):
            kit.fsum(xs)
    else:
        assert same(kit.fsum(xs), expected)


def test_fsum_mean_example():
    assert kit.fsum([1e16, 1.0, -1e16]) / 3 == 1 / 3


@given(st.lists(st.one_of(floats, st.just(math.nan)), min_size=1, max_size=30))
def test_median_matches_statistics(xs):
    assert same(kit.statistics_median(xs), statistics.median(xs))


@given(st.lists(st.integers(-2**62, 2**62), min_size=1, max_size=30))
def test_median_of_ints_matches_statistics(xs):
    assert same(kit.statistics_median_int(xs), float(statistics.median(xs)))


@given(st.lists(st.one_of(st.integers(-2**80, 2**80), st.fractions(max_denominator=1000), floats),
                min_size=1, max_size=20))
def test_median_of_objects_matches_statistics(xs):
    expected = statistics.median(xs)
    got = kit.statistics_median_of(iter(xs))
    assert type(got) is type(expected) and same(got, expected)


def test_median_of_nothing_raises_statistics_error():
    with pytest.raises(statistics.StatisticsError, match="^no median for empty data$"):
        kit.statistics_median([])
    with pytest.raises(statistics.StatisticsError, match="^no median for empty data$"):
        kit.statistics_median_int([])
    with pytest.raises(statistics.StatisticsError, match="^no median for empty data$"):
        kit.statistics_median_of(())


@given(st.lists(st.one_of(floats, st.just(math.nan)), min_size=1, max_size=30))
def test_max_min_match_python(xs):
    assert same(kit.py_max(xs), max(xs))
    assert same(kit.py_min(xs), min(xs))
    assert kit.py_max_index(xs) == max(range(len(xs)), key=xs.__getitem__)
    assert kit.py_min_index(xs) == min(range(len(xs)), key=xs.__getitem__)


@pytest.mark.parametrize("name", ["max", "min"])
def test_max_min_of_nothing(name):
    with pytest.raises(ValueError, match=f"^{name}\\(\\) arg is an empty sequence$"):
        getattr(kit, f"py_{name}")([])
