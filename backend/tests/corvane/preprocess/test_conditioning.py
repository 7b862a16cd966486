"""High-pass, loudness normalisation and hand-over against scipy and pyloudnorm."""

import math
import os
import subprocess
import sys
import textwrap
import warnings
from fractions import Fraction

import numpy as np
import pyloudnorm
import pytest
import scipy.signal

from vontra_ko.modules.corvane import config, preprocess


def _scipy_highpass(x, sr, cutoff, order):
    return scipy.signal.filtfilt(*scipy.signal.butter(order, cutoff / (0.5 * sr), btype="highpass"), x)


def _signal(n, sr, seed, dtype):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / sr
    x = 0.3 * rng.standard_normal(n) + 0.5 * np.sin(2 * np.pi * 3.0 * t) + 0.2  # noise, rumble, DC
    return x.astype(dtype)


def _pole_radius(a):
    return float(np.max(np.abs(np.roots(a))))


@pytest.mark.parametrize("sr", [8000, 16000, 44100])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_highpass_matches_scipy(sr, dtype):
    x = _signal(int(1.5 * sr), sr, seed=sr, dtype=dtype)
    mid = slice(len(x) // 4, -len(x) // 4)
    compared = 0
    for order in range(1, 9):
        for cutoff in (20.0, 80.0, 0.2 * sr):
            b, a = scipy.signal.butter(order, cutoff / (0.5 * sr), btype="highpass")
            radius = _pole_radius(a)
            got = preprocess.highpass_filter(x, sr, cutoff, order)
            assert got.dtype == np.float32 and got.shape == x.shape
            # High orders at low cutoffs put the poles of the transfer function so close
            # to 1 that its direct form amplifies any change in the last bits of the start
            # state (scipy's own start state is off by up to 40 % there: its LAPACK solve
            # of an ill-conditioned system; ours is exact). Those designs are checked
            # against scipy fed with the exact start state, below.
            if radius >= (0.998 if order <= 4 else 0.99):
                continue
            compared += 1
            ref = scipy.signal.filtfilt(b, a, x).astype(np.float32)
            err = np.abs(got.astype(np.float64) - ref)
            scale = np.max(np.abs(ref))
            if order <= 4:
                assert np.max(err) <= 1e-6 * scale, (order, cutoff)
                assert np.max(err[mid]) <= np.spacing(np.float32(scale)), (order, cutoff)
            else:
                assert np.max(err) <= 1e-5 * scale, (order, cutoff)
    assert compared >= 14


def _exact_lfilter_zi(b, a):
    """The steady-state start of lfilter, solved in exact rational arithmetic."""
    n = len(a) - 1
    m = [[Fraction(0)] * n for _ in range(n)]
    for i in range(n):
        m[i][0] = Fraction(a[i + 1])
        m[i][i] += 1
        if i + 1 < n:
            m[i][i + 1] = Fraction(-1)
    rhs = [Fraction(b[i + 1]) - Fraction(a[i + 1]) * Fraction(b[0]) for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p], rhs[c], rhs[p] = m[p], m[c], rhs[p], rhs[c]
        for r in range(c + 1, n):
            f = m[r][c] / m[c][c]
            m[r] = [u - f * v for u, v in zip(m[r], m[c])]
            rhs[r] -= f * rhs[c]
    z = [Fraction(0)] * n
    for i in reversed(range(n)):
        z[i] = (rhs[i] - sum(m[i][k] * z[k] for k in range(i + 1, n))) / m[i][i]
    return np.array([float(v) for v in z])


@pytest.mark.parametrize("sr, cutoff, order", [(16000, 20.0, 6), (8000, 20.0, 7), (44100, 80.0, 6),
                                               (44100, 20.0, 4)])
def test_highpass_is_scipys_filtfilt_from_the_exact_start(sr, cutoff, order):
    wn = cutoff / (0.5 * sr)
    if np.tan(np.pi * np.float64(wn) / 2.0) != math.tan(math.pi * wn / 2.0):
        pytest.skip("numpy's tan differs from the C library's here: the designs differ in the last bit")
    x = _signal(sr, sr, seed=order, dtype=np.float32)
    b, a = scipy.signal.butter(order, wn, btype="highpass")
    zi = _exact_lfilter_zi(b, a)
    pad = 3 * (order + 1)
    ext = np.concatenate((2 * x[:1] - x[pad:0:-1], x, 2 * x[-1:] - x[-2:-pad - 2:-1]))
    y, _ = scipy.signal.lfilter(b, a, ext, zi=zi * ext[0])
    y, _ = scipy.signal.lfilter(b, a, y[::-1], zi=zi * y[-1])
    ref = y[::-1][pad:-pad].astype(np.float32)
    np.testing.assert_array_equal(preprocess.highpass_filter(x, sr, cutoff, order), ref)


def test_highpass_returns_a_new_array_and_uses_the_loaded_defaults():
    x = _signal(4000, 16000, 1, np.float32)
    y = preprocess.highpass_filter(x, 16000)
    assert y is not x and y.flags.c_contiguous and y.flags.writeable
    ref = _scipy_highpass(x, 16000, config.HPF_CUTOFF_HZ, config.HPF_ORDER).astype(np.float32)
    np.testing.assert_allclose(y, ref, atol=1e-6)
    # Keyword names, and positions, as callers use them.
    np.testing.assert_array_equal(preprocess.highpass_filter(audio=x, sr=16000, cutoff_hz=config.HPF_CUTOFF_HZ,
                                                             order=config.HPF_ORDER), y)
    with pytest.raises(TypeError):
        preprocess.highpass_filter(x)
    with pytest.raises(TypeError):
        preprocess.highpass_filter(x, 16000, 80.0, 4, 1)
    with pytest.raises(TypeError):
        preprocess.highpass_filter(x, 16000, cutoff=80.0)


def test_highpass_integer_input_is_extended_without_wrapping():
    x = (np.sin(np.arange(2000) / 7.0) * 30000).astype(np.int16)
    x[0] = -32000                                 # 2*x[0] - x[k] overflows int16
    got = preprocess.highpass_filter(x, 8000, 100.0, 2)
    ref = _scipy_highpass(x.astype(np.float64), 8000, 100.0, 2).astype(np.float32)
    np.testing.assert_allclose(got, ref, rtol=1e-6, atol=1e-6 * 32000)


@pytest.mark.parametrize("args, message", [
    ((16000, 0.0, 4), "filter critical frequencies must be greater than 0"),
    ((16000, -5.0, -1), "filter critical frequencies must be greater than 0"),
    ((16000, 8000.0, 4), "Digital filter critical frequencies must be 0 < Wn < 1"),
    ((16000, float("nan"), 4), "Digital filter critical frequencies must be 0 < Wn < 1"),
    ((16000, 80.0, -2), "Filter order must be a nonnegative integer"),
    ((16000, 80.0, 2.5), "Filter order must be a nonnegative integer"),
    ((16000, 9000.0, 2.5), "Filter order must be a nonnegative integer"),   # order before Wn >= 1
])
def test_highpass_refusals(args, message):
    x = np.zeros(1000, np.float32)
    with pytest.raises(ValueError) as e:
        preprocess.highpass_filter(x, *args)
    assert str(e.value) == message


def test_highpass_length_boundary_and_zero_rate():
    for order in (1, 4, 6):
        pad = 3 * (order + 1)
        with pytest.raises(ValueError) as e:
            preprocess.highpass_filter(np.ones(pad, np.float32), 8000, 100.0, order)
        assert str(e.value) == f"The length of the input vector x must be greater than padlen, which is {pad}."
        x = _signal(pad + 1, 8000, order, np.float32)
        ref = _scipy_highpass(x, 8000, 100.0, order).astype(np.float32)
        np.testing.assert_allclose(preprocess.highpass_filter(x, 8000, 100.0, order), ref, rtol=1e-5, atol=1e-6)
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        preprocess.highpass_filter(np.ones(100, np.float32), 0)
    # Order 0 passes scipy's checks and filters nothing.
    x = _signal(50, 8000, 9, np.float32)
    np.testing.assert_array_equal(preprocess.highpass_filter(x, 8000, 100.0, 0), x)


def test_highpass_filters_along_the_last_axis_like_filtfilt():
    x = np.stack([_signal(3000, 8000, seed, np.float32) for seed in range(3)])
    for arr in (x, x.reshape(3, 1, 3000), x[:, ::2], x[:0]):
        got = preprocess.highpass_filter(arr, 8000, 100.0, 4)
        ref = _scipy_highpass(arr, 8000, 100.0, 4).astype(np.float32)
        assert got.shape == arr.shape and got.dtype == np.float32
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-6)
    with pytest.raises(ValueError, match="greater than padlen, which is 15"):
        preprocess.highpass_filter(x.T[:15], 8000, 100.0, 4)     # 3 samples along the last axis
    with pytest.raises(IndexError, match="tuple index out of range"):
        preprocess.highpass_filter(np.float64(1.0), 8000, 100.0, 4)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_unaligned_input_is_read_like_aligned_input(dtype):
    """np.frombuffer at an odd offset: C-contiguous but not aligned for its element type."""
    x = _signal(16000, 8000, 5, dtype)
    unaligned = np.frombuffer(b"\0" + x.tobytes(), dtype=dtype, offset=1)
    assert not unaligned.flags.aligned and unaligned.flags.c_contiguous
    np.testing.assert_array_equal(preprocess.highpass_filter(unaligned, 8000), preprocess.highpass_filter(x, 8000))
    np.testing.assert_array_equal(preprocess.normalize_lufs(unaligned, 8000), preprocess.normalize_lufs(x, 8000))


@pytest.mark.skipif(os.environ.get("VONTRA_SANITIZED") == "1",
                    reason="address-space limits do not apply under the sanitizers' shadow memory")
def test_out_of_memory_inside_the_filter_is_a_memory_error():
    """With room for the input and the output but not for the filter's working copy, the
    call fails with MemoryError (not ValueError("std::bad_alloc"))."""
    script = textwrap.dedent("""
        import resource
        import numpy as np
        from vontra_ko.modules.corvane import preprocess
        x = np.ones(1 << 25, np.float32)            # 128 MiB in, 128 MiB out, 256 MiB inside
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        limit = vm + (200 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            preprocess.highpass_filter(x, 8000)
        except MemoryError as e:
            print("MemoryError", repr(str(e)))
    """)
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "MemoryError ''"


def _speechlike(n, sr, seed):
    """Noise bursts with pauses: blocks on both sides of the relative gate."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n) * 0.2
    env = (np.sin(2 * np.pi * 0.7 * np.arange(n) / sr) > 0.2) + 0.01
    return x * env


@pytest.mark.parametrize("sr", [8000, 16000, 48000])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_normalize_matches_pyloudnorm(sr, dtype):
    cases = [
        _speechlike(3 * sr, sr, 1),
        _speechlike(int(0.4 * sr) + 1, sr, 2),                       # just over one block
        np.concatenate([_speechlike(sr, sr, 3), 10 ** (-66 / 20) * _speechlike(sr, sr, 4)]),  # near -70
    ]
    for x in cases:
        x = x.astype(dtype)
        loudness = pyloudnorm.Meter(sr).integrated_loudness(x)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ref = pyloudnorm.normalize.loudness(x, loudness, -23.0).astype(np.float32)
        got = preprocess.normalize_lufs(x, sr, -23.0)
        assert got.dtype == np.float32 and got is not x
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-7)
        # Re-measured, the result sits on the target; the implied input loudness agrees
        # with pyloudnorm's to well under 1e-4 LU.
        implied = -23.0 - 20 * np.log10(np.max(np.abs(got)) / np.max(np.abs(x.astype(np.float64))))
        assert abs(implied - loudness) < 1e-4
        assert abs(pyloudnorm.Meter(sr).integrated_loudness(got.astype(np.float64)) + 23.0) < 1e-3


def test_normalize_does_not_clip_and_warns_like_pyloudnorm():
    x = np.zeros(16000, np.float32)
    x[::400] = 0.9                                 # sparse clicks: quiet, but peaky
    with pytest.warns(UserWarning, match="^Possible clipped samples in output.$"):
        y = preprocess.normalize_lufs(x, 16000, -3.0)
    assert np.max(np.abs(y)) > 1.0


@pytest.mark.parametrize("make", [
    lambda: np.zeros(16000),                                   # silence: -inf, float64 kept
    lambda: np.ones(6399, np.float32),                         # shorter than 0.4 * sr
    lambda: np.ones(16000, np.int16),                          # not floating point
    lambda: [0.1] * 16000,                                     # not an array
    lambda: (1e-4 * np.sin(np.arange(16000) * 0.3)).astype(np.float32),   # about -83 LUFS
    lambda: np.ones((16000, 6), np.float32),                   # more than five channels
])
def test_normalize_hands_back_what_it_cannot_measure(make):
    x = make()
    assert preprocess.normalize_lufs(x, 16000) is x


@pytest.mark.parametrize("sr", [math.nan, 1e-300, 5e-324])
def test_normalize_rates_without_a_block_count_do_what_pyloudnorm_does(sr):
    """The meter's block count is NaN, past numpy's largest size, or infinite: pyloudnorm
    refuses the first two (the signal comes back as it is) and overflows on the third."""
    x = _speechlike(16000, 16000, 6).astype(np.float32)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pyloudnorm.Meter(sr).integrated_loudness(x)
    except ValueError:
        assert preprocess.normalize_lufs(x, sr) is x
    except OverflowError as e:
        with pytest.raises(OverflowError, match=f"^{e}$"):
            preprocess.normalize_lufs(x, sr)


def test_normalize_zero_rate_and_arguments():
    with pytest.raises(ZeroDivisionError):
        preprocess.normalize_lufs(np.ones(100, np.float32), 0)
    x = _speechlike(16000, 16000, 5).astype(np.float32)
    np.testing.assert_array_equal(preprocess.normalize_lufs(audio=x, sr=16000),
                                  preprocess.normalize_lufs(x, 16000, config.TARGET_LUFS))
    with pytest.raises(TypeError):
        preprocess.normalize_lufs(x, 16000, -23.0, 1)


def test_compute_mfcc_hands_over_float32():
    x = np.arange(10, dtype=np.float32)
    assert preprocess.compute_mfcc(x, 16000) is x
    y = preprocess.compute_mfcc(np.arange(10, dtype=np.float64), sr=None)
    assert y.dtype == np.float32 and y.shape == (10,)
    with pytest.raises(TypeError):
        preprocess.compute_mfcc(x)


def test_defaults_and_warning_rule_are_fixed_at_load():
    code = """
import warnings
from vontra_ko.modules.corvane import config
config.HPF_CUTOFF_HZ, config.HPF_ORDER, config.TARGET_LUFS = 123.0, 3, -30.0
from vontra_ko.modules.corvane import preprocess
config.HPF_CUTOFF_HZ, config.HPF_ORDER, config.TARGET_LUFS = 1.0, 1, -1.0
import inspect, numpy as np, scipy.signal as ss
x = np.random.default_rng(0).standard_normal(8000).astype(np.float32)
ref = ss.filtfilt(*ss.butter(3, 123.0 / 4000, 'highpass'), x).astype(np.float32)
assert np.max(np.abs(preprocess.highpass_filter(x, 8000) - ref)) < 1e-6
assert preprocess.HPF_CUTOFF_HZ == 123.0 and preprocess.TARGET_LUFS == -30.0
with warnings.catch_warnings(record=True) as seen:
    warnings.warn("Audio is LESS THAN THE BLOCK SIZE of the meter")
    warnings.warn("something else")
assert [str(w.message) for w in seen] == ["something else"], seen
print("ok")
"""
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
