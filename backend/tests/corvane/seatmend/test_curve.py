"""The full envelope correlation curve and its peaks: against per-lag Pearson oracles,
degenerate inputs, quiet windows after loud material, and calls from many threads."""

import math
import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import draws
import recovery_reference as ref_impl
from fpbound import ncc_curve_bound
from vontra_ko.modules.corvane import seatmend as sm


def envelope(rng, n, scale=1.0):
    return scale * draws.lognormal(rng, 0.0, 0.6, n)


@settings(max_examples=60)
@given(r=st.integers(1, 300), frac=st.floats(0.0, 1.0), seed=st.integers(0, 2**32 - 1),
       kind=st.sampled_from(["float64", "float32", "int_list", "copy", "quiet"]))
def test_curve_matches_an_fsum_pearson_at_every_lag(r, frac, seed, kind):
    rng = np.random.default_rng(seed)
    m = max(1, int(round(frac * r)))
    ref = envelope(rng, r, rng.uniform(0.01, 100.0))
    clip = envelope(rng, m, rng.uniform(0.01, 100.0))
    if kind == "float32":
        ref, clip = ref.astype(np.float32), clip.astype(np.float32)
    elif kind == "int_list":
        ref, clip = [int(x * 10) for x in ref], [int(x * 10) for x in clip]
    elif kind == "copy":
        start = int(rng.integers(0, r - m + 1))
        clip = ref[start:start + m] * rng.uniform(-3.0, 3.0) + rng.uniform(-5.0, 5.0)
    elif kind == "quiet":
        lo = int(rng.integers(0, r))
        ref[lo:lo + max(1, r // 3)] *= 1e-4
    offsets, ncc = sm.ncc_full_curve(clip, ref)
    assert offsets.dtype == np.int64 and ncc.dtype == np.float64
    assert offsets.tolist() == list(range(r - m + 1))
    ref64, clip64 = np.asarray(ref, dtype=np.float64), np.asarray(clip, dtype=np.float64)
    bounds = ncc_curve_bound(clip64, ref64, range(r - m + 1))
    for k in range(r - m + 1):
        assert abs(ncc[k] - ref_impl.pearson_fsum(clip64, ref64[k:k + m])) <= bounds[k], k


def test_curve_agrees_with_corrcoef_and_the_scipy_statement():
    rng = np.random.default_rng(4)
    ref = envelope(rng, 2000)
    clip = ref[700:850] * 1.7 + rng.normal(0.0, 0.05, 150)
    _, ncc = sm.ncc_full_curve(clip, ref)
    direct = [np.corrcoef(clip, ref[k:k + 150])[0, 1] for k in range(len(ncc))]
    bounds = ncc_curve_bound(clip, ref, range(len(ncc)))
    assert np.all(np.abs(ncc - direct) <= bounds)
    # scipy's statement correlates through transforms as well: the same bound holds, twice
    assert np.all(np.abs(ncc - ref_impl.ncc_full_curve(clip, ref)[1]) <= 2 * bounds)
    assert int(np.argmax(ncc)) == 700


@pytest.mark.parametrize("clip, ref, lags", [
    ([], [1.0, 2.0], 0),
    ([1.0, 2.0, 3.0], [1.0, 2.0], 0),
    ([1.0, 5.0, 2.0], [3.0, 1.0, 4.0], 1),
])
def test_degenerate_lengths(clip, ref, lags):
    offsets, ncc = sm.ncc_full_curve(clip, ref)
    assert (offsets.dtype, ncc.dtype, len(offsets), len(ncc)) == (np.int64, np.float64, lags, lags)
    if lags == 1:
        assert abs(ncc[0] - np.corrcoef(clip, ref)[0, 1]) <= ncc_curve_bound(clip, ref, [0])[0]
    if lags == 0:
        assert sm.top_ncc_peaks(clip, ref) == [] and sm.recover_global_argmax(clip, ref) is None


@pytest.mark.parametrize("value", [0.1, 0.7])
@pytest.mark.parametrize("m", [3, 1000])
def test_a_constant_clip_gives_zeros_everywhere(value, m):
    # numpy's mean of such an array is not exact; the curve must still be all zeros.
    ref = envelope(np.random.default_rng(2), 3000, 1e4)
    offsets, ncc = sm.ncc_full_curve([value] * m, ref)
    assert len(offsets) == 3000 - m + 1 and not ncc.any()
    assert sm.top_ncc_peaks([value] * m, ref) == []


def test_silent_windows_and_copies():
    rng = np.random.default_rng(8)
    ref = envelope(rng, 400)
    ref[100:160] = 0.0
    clip = envelope(rng, 50)
    _, ncc = sm.ncc_full_curve(clip, ref)
    assert not ncc[100:111].any()
    _, up = sm.ncc_full_curve(ref[250:300] * 3.0 + 2.0, ref)
    _, down = sm.ncc_full_curve(ref[250:300] * -0.5, ref)
    (bound,) = ncc_curve_bound(ref[250:300], ref, [250])
    assert abs(up[250] - 1.0) <= bound and abs(down[250] + 1.0) <= bound


@pytest.mark.parametrize("quiet", np.geomspace(1e-8, 1e-5, 13))
def test_quiet_windows_after_loud_material_never_beat_the_true_peak(quiet):
    # An hour at 100 Hz whose section 200 000 .. 210 000 is almost silent; the clip is
    # copied from frame 300 000. Plain running sums give quiet lags values above 1 there.
    rng = np.random.default_rng(17)
    ref = envelope(rng, 360_000)
    ref[200_000:210_000] = quiet * draws.lognormal(rng, 0.0, 0.6, 10_000)
    clip = ref[300_000:303_000].copy()
    _, ncc = sm.ncc_full_curve(clip, ref)
    assert np.all(np.abs(ncc) <= 1.0 + 1e-9)
    assert sm.recover_global_argmax(clip, ref, floor=0.5, margin=0.1) == (300_000, pytest.approx(1.0))
    for k in (200_000, 203_000, 206_999):
        assert ncc[k] == pytest.approx(ref_impl.pearson_fsum(clip, ref[k:k + 3000]), abs=1e-6)


def test_envelopes_are_read_as_float64_and_must_be_one_dimensional():
    with pytest.raises(ValueError, match="one-dimensional"):
        sm.ncc_full_curve(np.ones((2, 2)), np.ones((4, 2)))
    with pytest.raises(ValueError):
        sm.ncc_full_curve(["a", "b"], [1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        sm.ncc_full_curve(3.0, [1.0])
    # A clip longer than its reference is never converted.
    assert len(sm.ncc_full_curve(["a", "b"], [1.0])[1]) == 0


def test_threads_share_inputs_and_get_the_same_curves():
    rng = np.random.default_rng(3)
    ref = envelope(rng, 200_000)
    clip = ref[50_000:70_000] + rng.normal(0.0, 0.1, 20_000)
    expected = sm.ncc_full_curve(clip, ref)[1]
    results = [None] * 8

    def run(i):
        results[i] = sm.ncc_full_curve(clip, ref)[1]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        np.testing.assert_array_equal(got, expected)
