"""The FFT interface (vfft) against numpy and scipy, through the test-only _fft_probe module."""
import numpy as np
import pytest
import scipy.fft

import _fft_probe as probe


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


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 17, 64, 97, 360, 1000, 4096, 7919, 2**16, 3 * 5**6, 100003])
@pytest.mark.parametrize("dtype, tol", [(np.float32, 2e-6), (np.float64, 1e-13)])
def test_transforms_match_numpy(n, dtype, tol):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n).astype(dtype)
    expected = np.fft.rfft(x.astype(np.float64))
    scale = np.abs(expected).max()
    ours = probe.rfft(x)
    assert ours.dtype == (np.complex64 if dtype == np.float32 else np.complex128)
    np.testing.assert_allclose(ours, expected, atol=tol * scale * np.log2(n + 1), rtol=0)
    # Inverse, with imaginary DC and Nyquist parts that numpy ignores.
    bins = expected.astype(ours.dtype)
    bins[0] += 3j
    if n % 2 == 0:
        bins[-1] -= 2j
    np.testing.assert_allclose(probe.irfft(bins, n), np.fft.irfft(bins.astype(np.complex128), n),
                               atol=tol * 10 * np.log2(n + 1), rtol=0)
    z = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(ours.dtype)
    zs = np.fft.fft(z.astype(np.complex128))
    np.testing.assert_allclose(probe.fft(z), zs, atol=tol * np.abs(zs).max() * np.log2(n + 1), rtol=0)
    np.testing.assert_allclose(probe.ifft(z), np.fft.ifft(z.astype(np.complex128)),
                               atol=tol * 10 * np.log2(n + 1), rtol=0)


def test_single_precision_agrees_with_scipy_float32():
    # scipy keeps float32 in single precision: the same kind of transform as ours.
    x = np.random.default_rng(3).standard_normal(33_750).astype(np.float32)
    ours, theirs = probe.rfft(x), scipy.fft.rfft(x)
    assert theirs.dtype == np.complex64
    np.testing.assert_allclose(ours, theirs, atol=1e-5 * np.abs(theirs).max(), rtol=0)


def test_real_transforms_of_every_small_length_and_of_one_and_two_seconds():
    # The crowd cleaner's sizes: any length up to 4096 (odd ones too), 48000 and 96000; here
    # every length up to 300, a spread of larger ones and those the cleaner uses at common rates.
    rng = np.random.default_rng(11)
    spread = sorted({int(n) for n in rng.integers(301, 4097, 150)})
    for n in list(range(1, 301)) + spread + [706, 1411, 2822, 3072, 4096, 48000, 96000]:
        x = rng.standard_normal(n)
        expected = np.fft.rfft(x)
        ours = probe.rfft(x)
        scale = np.abs(expected).max()
        assert np.abs(ours - expected).max() <= 1e-12 * scale * np.log2(n + 1), n
        back = probe.irfft(expected, n)
        assert np.abs(back - np.fft.irfft(expected, n)).max() <= 1e-12 * np.abs(x).max() * np.log2(n + 1), n
