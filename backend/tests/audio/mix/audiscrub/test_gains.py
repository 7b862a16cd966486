"""Framing, delayed-power regressors, band gain fits and gain smoothing against numpy/scipy."""
import numpy as np
import pytest
import scipy.ndimage

import audiscrub_oracle as oracle
from vontra_ko.modules.audio.mix import audiscrub


@pytest.mark.parametrize("shape, nfft, hop, count", [
    ((10000,), 3072, 768, 10), ((3072,), 3072, 768, 1), ((100,), 128, 32, 1),
    ((5, 2), 8, 3, 1), ((1000, 3), 128, 32, 28), ((0,), 4, 1, 1),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_frames_are_numpys_sliding_window_view(shape, nfft, hop, count, dtype):
    x = np.arange(np.prod(shape), dtype=dtype).reshape(shape)
    frames = audiscrub._frames(x, nfft, hop)
    expected = oracle.frames(x, nfft, hop)
    assert frames.dtype == dtype and frames.shape == expected.shape and len(frames) == count
    np.testing.assert_array_equal(frames, expected)
    assert not frames.flags.writeable
    if shape[0] >= nfft:
        assert np.shares_memory(frames, x)
    if shape == (5, 2):
        assert frames.shape == (1, 2, 8)
        np.testing.assert_array_equal(frames[0, :, 5:], 0)
    if shape == (10000,):
        np.testing.assert_array_equal(frames[-1], x[6912:9984])


@pytest.mark.parametrize("nfft, hop", [(0, 1), (4, 0), (-1, 2)])
def test_frames_refuse_sizes_below_one(nfft, hop):
    with pytest.raises(ValueError):
        audiscrub._frames(np.zeros(10), nfft, hop)


def test_regressors_are_lazy_prefix_sum_differences():
    rng = np.random.default_rng(1)
    power = rng.random((50, 3, 2)).astype(np.float32)
    groups = [(0, 0), (2, 4), (1, 1), (0, 47), (3, 60)]
    ours = list(audiscrub._regressors(power, groups))
    for got, expected in zip(ours, oracle.regressors(power, groups), strict=True):
        assert got.dtype == np.float32 and got.shape == power.shape
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(ours[0], power)
    np.testing.assert_array_equal(ours[1][:2], 0)
    np.testing.assert_array_equal(ours[1][3], (power[0].astype(np.float64) + power[1]).astype(np.float32))

    # Nothing is read before the first request; a bad group fails at its turn.
    class Loud:
        def __iter__(self):
            raise AssertionError("read too early")
    audiscrub._regressors(power, Loud())
    it = audiscrub._regressors(power, [(0, 0), (1.5, 2), (0, 0)])
    next(it)
    with pytest.raises(TypeError):
        next(it)
    with pytest.raises(TypeError):
        next(audiscrub._regressors(power, ["ab"]))
    assert list(audiscrub._regressors(power, [])) == []


def make_band_powers(frames, bands, weights, seed, constant=0.0):
    rng = np.random.default_rng(seed)
    px = (rng.random((frames, bands)) ** 2 + 0.05).astype(np.float32)
    groups = [(0, 0), (1, 1), (2, 3), (4, 7)]
    regs = [r.astype(np.float64) for r in audiscrub._regressors(px, groups)]
    pe = sum(w * r for w, r in zip(weights, regs)) + constant
    return pe.astype(np.float32), px, groups


def test_exact_weights_are_recovered_and_bursts_dropped():
    weights = [0.5, 0.0, 0.25, 0.05]
    pe, px, groups = make_band_powers(1000, 3, weights, 2, constant=0.01)
    gains, step = audiscrub._fit_gains(pe, px, groups, 62.5)
    assert step == 312 and type(step) is int
    assert gains.dtype == np.float32 and gains.shape == (4, 3, 4)
    np.testing.assert_allclose(gains, np.broadcast_to(weights, gains.shape), atol=2e-5)
    # A few loud frames where the crowd drowns the music: the refit leaves them out.
    burst = pe.copy()
    burst[100:106] += 50 * pe.max()
    gains, _ = audiscrub._fit_gains(burst, px, groups, 62.5)
    np.testing.assert_allclose(gains[0], np.broadcast_to(weights, (3, 4)), atol=2e-5)


@pytest.mark.parametrize("frames, bands, fps, seed", [(1000, 4, 62.5, 3), (300, 27, 20.0, 4), (130, 2, 3.0, 5)])
def test_fit_gains_match_the_transcription_with_scipy_nnls(frames, bands, fps, seed):
    rng = np.random.default_rng(seed)
    px = (rng.random((frames, bands)) + 0.01).astype(np.float32)
    pe = (rng.random((frames, bands)) * 3).astype(np.float32)
    groups = [(0, 0), (1, 1), (2, 2), (3, 3), (4, 5), (6, 7), (8, 11)]
    gains, step = audiscrub._fit_gains(pe, px, groups, fps)
    expected, expected_step = oracle.fit_gains(pe, px, groups, fps)
    assert step == expected_step
    np.testing.assert_allclose(gains, expected, rtol=1e-5, atol=1e-6)


def test_fit_gains_skips_short_windows_and_silent_references():
    pe, px, groups = make_band_powers(60, 2, [1, 1, 1, 1], 6)
    gains, step = audiscrub._fit_gains(pe, px, groups, 62.5)
    assert step == 312 and gains.shape == (1, 2, 4)
    np.testing.assert_array_equal(audiscrub._fit_gains(pe[:10], px[:10], [(0, 0), (0, 9)], 1.0)[0], 0)
    silent = np.zeros_like(px)
    np.testing.assert_array_equal(audiscrub._fit_gains(pe, silent, groups, 2.0)[0], 0)
    # Non-finite powers leave their band and segment unfitted.
    weights = [0.5, 0.0, 0.25, 0.05]
    pe, px, groups = make_band_powers(400, 2, weights, 7)
    pe[30, 0] = np.nan
    gains, _ = audiscrub._fit_gains(pe, px, groups, 20.0)
    np.testing.assert_array_equal(gains[0, 0], 0)
    np.testing.assert_allclose(gains[0, 1], weights, atol=2e-5)
    np.testing.assert_allclose(gains[-1, 0], weights, atol=2e-5)
    with pytest.raises(ValueError):
        audiscrub._fit_gains(pe, px, [], 62.5)
    with pytest.raises(ValueError):
        audiscrub._fit_gains(pe, px[:-1], groups, 62.5)
    with pytest.raises(TypeError):
        audiscrub._fit_gains(pe, px, [(0, 0.5)], 62.5)
    with pytest.raises(ValueError):
        audiscrub._fit_gains(pe, px, groups, float("nan"))


def test_smooth_gain():
    out = audiscrub._smooth_gain(np.array([[1], [0], [0], [1]], np.float32), np.array([0.1], np.float32))
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out[:, 0], np.array([1, 0.25, 0.1, 0.296875], np.float32))
    rng = np.random.default_rng(8)
    for gain, floor in [(rng.random((40, 17)).astype(np.float32), np.full(17, 0.1, np.float32)),
                        (rng.random((3, 5)), rng.random(5) * 0.5),
                        (rng.random((1, 4)).astype(np.float32), np.full(4, 0.3)),
                        (rng.random((6, 1)).astype(np.float32), np.array([0.2], np.float32))]:
        ours = audiscrub._smooth_gain(gain, floor)
        expected = oracle.smooth_gain(gain, floor)
        assert ours.dtype == expected.dtype
        np.testing.assert_array_equal(ours, expected)
    # The bin average is scipy's uniform_filter1d, bit for bit.
    gain = (rng.random((2, 3000)) * 10.0 ** rng.uniform(-6, 6, (2, 3000))).astype(np.float32)
    np.testing.assert_array_equal(audiscrub._smooth_gain(gain, np.zeros(3000, np.float32))[0],
                                  scipy.ndimage.uniform_filter1d(gain, 3, axis=1)[0])
    with pytest.raises(ValueError):
        audiscrub._smooth_gain(np.zeros((0, 3), np.float32), np.zeros(3, np.float32))
    with pytest.raises(ValueError):
        audiscrub._smooth_gain(np.zeros((2, 3), np.float32), np.zeros(2, np.float32))
