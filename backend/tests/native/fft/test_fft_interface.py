"""The FFT interface (vfft) against numpy and scipy, through the test-only _fft_probe module."""
import math

import numpy as np
import pytest
import scipy.fft

import _fft_probe as probe
from fpbound import U, U32, fft_error


def test_next_fast_len_matches_scipy():
    targets = list(range(0, 1_000_001))
    rng = np.random.default_rng(1)
    targets += [int(t) for t in rng.integers(5000, 10**12, size=300)]
    targets += [2**40 + 1, 3**25 - 1, 1676976733973595602]
    for real in (True, False):
        ours = [probe.next_fast_len(t, real) for t in targets]
        theirs = [scipy.fft.next_fast_len(t, real=real) if t else 0 for t in targets]
        assert ours == theirs


def test_next_fast_len_refuses_what_scipy_refuses():
    with pytest.raises(ValueError):
        scipy.fft.next_fast_len(1676976733973595603, real=True)
    with pytest.raises(ValueError):
        probe.next_fast_len(1676976733973595603, True)


def transform_bound(n, u, norm):
    """How far our transform of n points in a precision of unit roundoff u may lie from
    numpy's in any bin: each within fft_error(n) of the transform's norm √n·norm."""
    return (fft_error(n, u) + fft_error(n)) * math.sqrt(n) * norm


def inverse_bound(n, u, spectrum_norm, largest):
    """The same for an inverse of n points of a spectrum of that norm (its Hermitian half
    counted twice): the unscaled inverse's bound over n, and the scaling's rounding."""
    return (fft_error(n, u) + fft_error(n)) * math.sqrt(2) * spectrum_norm / math.sqrt(n) + 2 * u * largest


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 17, 64, 97, 360, 1000, 4096, 7919, 2**16, 3 * 5**6, 100003])
@pytest.mark.parametrize("dtype, u", [(np.float32, U32), (np.float64, U)])
def test_transforms_match_numpy(n, dtype, u):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n).astype(dtype)
    expected = np.fft.rfft(x.astype(np.float64))
    ours = probe.rfft(x)
    assert ours.dtype == (np.complex64 if dtype == np.float32 else np.complex128)
    np.testing.assert_allclose(ours, expected, atol=transform_bound(n, u, np.linalg.norm(x)), rtol=0)
    # Inverse, with imaginary DC and Nyquist parts that numpy ignores.
    bins = expected.astype(ours.dtype)
    bins[0] += 3j
    if n % 2 == 0:
        bins[-1] -= 2j
    back = np.fft.irfft(bins.astype(np.complex128), n)
    np.testing.assert_allclose(probe.irfft(bins, n), back, rtol=0,
                               atol=inverse_bound(n, u, np.linalg.norm(bins), np.abs(back).max()))
    z = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(ours.dtype)
    zs = np.fft.fft(z.astype(np.complex128))
    np.testing.assert_allclose(probe.fft(z), zs, atol=transform_bound(n, u, np.linalg.norm(z)), rtol=0)
    zi = np.fft.ifft(z.astype(np.complex128))
    np.testing.assert_allclose(probe.ifft(z), zi, rtol=0,
                               atol=inverse_bound(n, u, np.linalg.norm(z) / math.sqrt(2), np.abs(zi).max()))


def test_single_precision_agrees_with_scipy_float32():
    # scipy keeps float32 in single precision: the same kind of transform as ours.
    x = np.random.default_rng(3).standard_normal(33_750).astype(np.float32)
    ours, theirs = probe.rfft(x), scipy.fft.rfft(x)
    assert theirs.dtype == np.complex64
    bound = 2 * fft_error(len(x), U32) * math.sqrt(len(x)) * np.linalg.norm(x.astype(np.float64))
    np.testing.assert_allclose(ours, theirs, atol=bound, rtol=0)


def test_real_transforms_of_every_small_length_and_of_one_and_two_seconds():
    # The crowd cleaner's sizes: any length up to 4096 (odd ones too), 48000 and 96000; here
    # every length up to 300, a spread of larger ones and those the cleaner uses at common rates.
    rng = np.random.default_rng(11)
    spread = sorted({int(n) for n in rng.integers(301, 4097, 150)})
    for n in list(range(1, 301)) + spread + [706, 1411, 2822, 3072, 4096, 48000, 96000]:
        x = rng.standard_normal(n)
        expected = np.fft.rfft(x)
        ours = probe.rfft(x)
        assert np.abs(ours - expected).max() <= transform_bound(n, U, np.linalg.norm(x)), n
        back, theirs = probe.irfft(expected, n), np.fft.irfft(expected, n)
        assert np.abs(back - theirs).max() <= inverse_bound(n, U, np.linalg.norm(expected),
                                                            np.abs(theirs).max()), n
