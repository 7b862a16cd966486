"""numpy's reductions (pairwise sums, mean/var/std, median, percentile...) bit for bit."""
import warnings

import numpy as np
import pytest
from hypothesis import given, strategies as st

import _pykit_probe as kit

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

# Sizes around numpy's pairwise block (8, 128) and buffer (8192) boundaries.
SIZES = [1, 2, 7, 8, 9, 15, 16, 17, 127, 128, 129, 135, 255, 256, 257, 1000, 8191, 8192, 8193,
         20000]


@st.composite
def arrays(draw, dtype, nan=True, sizes=SIZES):
    n = draw(st.sampled_from(sizes))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    x = rng.standard_normal(n) * 10.0 ** rng.uniform(-3, 3, n) + draw(st.sampled_from([0, 1e4]))
    if draw(st.booleans()):
        x = np.round(x, 1)  # many ties and duplicates
    if nan and draw(st.integers(0, 3)) == 0:
        x[rng.integers(n)] = np.nan
    return x.astype(dtype)


def same(a, b):
    """Exactly equal values (NaN equal to NaN)."""
    return (np.isnan(a) and np.isnan(b)) or a == b


dtypes = pytest.mark.parametrize("dtype", [np.float64, np.float32])


@dtypes
@given(data=st.data())
def test_sum_mean_var_std_match_numpy(dtype, data):
    x = data.draw(arrays(dtype))
    ddof = data.draw(st.sampled_from([0, 1]))
    assert same(kit.np_sum(x), np.sum(x))
    assert same(kit.np_mean(x), np.mean(x))
    assert same(kit.np_var(x, ddof), np.var(x, ddof=ddof))
    assert same(kit.np_std(x, ddof), np.std(x, ddof=ddof))


@dtypes
@given(data=st.data())
def test_median_and_percentile_match_numpy(dtype, data):
    x = data.draw(arrays(dtype, sizes=SIZES[:12] + [1000]))
    qs = data.draw(st.lists(st.one_of(st.floats(0, 100), st.sampled_from([0.0, 25.0, 50.0, 100.0])),
                            min_size=1, max_size=4))
    assert same(kit.np_median(x), np.median(x))
    expected = np.percentile(x, qs)
    assert expected.dtype == np.float64
    assert all(map(same, kit.np_percentile(x, qs), expected))
    assert same(kit.np_percentile(x, [qs[0]])[0], np.percentile(x, qs[0]))


@pytest.mark.parametrize("x", [[1.0, np.inf], [-np.inf, 1.0, 2.0], [np.inf, np.inf], [-0.0], [3.0]])
@pytest.mark.parametrize("q", [0.0, 30.0, 50.0, 100.0])
def test_percentile_with_infinities(x, q):
    a = np.array(x)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert same(kit.np_percentile(a, [q])[0], np.percentile(a, q))
        assert same(kit.np_median(a), np.median(a))


def test_percentile_errors():
    with pytest.raises(ValueError, match=r"^Percentiles must be in the range \[0, 100\]$"):
        kit.np_percentile(np.array([1.0]), [100.5])
    with pytest.raises(ValueError, match=r"^Percentiles must be in the range \[0, 100\]$"):
        kit.np_percentile(np.array([1.0]), [np.nan])
    with pytest.raises(IndexError):
        kit.np_percentile(np.array([]), [50.0])


@dtypes
@given(data=st.data())
def test_argmax_cumsum_clip_match_numpy(dtype, data):
    x = data.draw(arrays(dtype, sizes=SIZES[:12]))
    assert kit.np_argmax(x) == np.argmax(x)
    assert kit.np_argmin(x) == np.argmin(x)
    assert all(map(same, kit.np_cumsum(x), np.cumsum(x)))
    lo, hi = data.draw(st.sampled_from([(-1.0, 1.0), (0.0, np.nan), (np.nan, 0.0)]))
    assert all(map(same, kit.np_clip(x, lo, hi), np.clip(x, dtype(lo), dtype(hi))))


def test_empty_reductions():
    assert np.isnan(kit.np_mean(np.array([]))) and np.isnan(kit.np_median(np.array([])))
    with pytest.raises(ValueError, match="^attempt to get argmax of an empty sequence$"):
        kit.np_argmax(np.array([]))
