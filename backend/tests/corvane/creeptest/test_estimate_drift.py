import dataclasses

import numpy as np
import pytest

import creep_reference as ref_impl
from fpbound import U
from vontra_ko.modules.corvane import creeptest


def noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n)


def drifted(x, sr, offset_sec, ppm):
    """`x` as a device whose clock runs `ppm` fast would record it, `offset_sec` late."""
    t = np.arange(len(x)) / sr
    return np.interp(t - offset_sec - ppm * 1e-6 * t, t, x)


@pytest.mark.parametrize("seed, offset, ppm", [(1, 0.01, 40.0), (2, -0.02, -75.0), (3, 0.0, 0.0)])
def test_bit_equal_to_theilslopes_on_the_local_delays(seed, offset, ppm):
    sr = 2000
    x = noise(sr * 120, seed)
    y = drifted(x, sr, offset, ppm)[: len(x) - 333]
    args = dict(window_sec=3.0, hop_sec=7.0, max_lag_sec=0.05)
    estimate = creeptest.estimate_drift(x, y, sr, **args)
    expected = ref_impl.fit_drift(*creeptest.local_delays(x, y, sr, **args), len(y), sr)
    assert dataclasses.astuple(estimate) == expected
    assert estimate.n_used >= 15
    # Linear interpolation of white noise is a rough resampler: about 1 ppm here.
    assert estimate.ppm == pytest.approx(ppm, abs=1.0)
    assert estimate.offset_start_sec == pytest.approx(offset, abs=1e-4)


def test_too_few_delays_give_no_fit():
    assert creeptest.estimate_drift(noise(100), noise(100), 1000, window_sec=1.0) == \
        creeptest.DriftEstimate(None, None, None, None, 0, 0)
    # Five windows, three of them silent: two delays are not enough.
    x = noise(5000, 4)
    x[1000:4000] = 0.0
    estimate = creeptest.estimate_drift(x, x, 1000, window_sec=1.0, hop_sec=1.0)
    assert dataclasses.astuple(estimate) == (None, None, None, None, 5, 2)


def test_identical_recordings_have_no_drift():
    x = noise(20_000, 5)
    assert dataclasses.astuple(creeptest.estimate_drift(x, x, 1000, window_sec=2.0, hop_sec=3.0)) == \
        (0.0, 0.0, 0.0, 0.0, 7, 7)


@pytest.mark.parametrize("times, delays, ppm, start, residual", [
    # 1 ms more every 100 s: 10 ppm.
    ([10.0, 110.0, 210.0, 310.0], [0.5, 0.501, 0.502, 0.503], 10.0, 0.4999, 0.0),
    # Falling delays: the other clock loses samples.
    ([10.0, 70.0, 130.0], [0.2, 0.1994, 0.1988], -10.0, 0.2001, 0.0),
    # Four of five on a line; the fifth moves nothing but the residual median.
    ([10.0, 20.0, 30.0, 40.0, 50.0], [0.001, 0.002, 0.5, 0.004, 0.005], 100.0, 0.0, 0.0),
])
def test_robust_line_through_given_delays(monkeypatch, times, delays, ppm, start, residual):
    monkeypatch.setattr(creeptest, "local_delays", lambda *a, **k: (times, delays, 9))
    sr, n = 1000, 400_000
    estimate = creeptest.estimate_drift(np.zeros(n), np.zeros(n + 5), sr)
    assert estimate.ppm == pytest.approx(ppm, rel=1e-9)
    # The line's slopes, medians and intercept, and the expected values' own arithmetic: a
    # few roundings each of the delays and of the drift over the whole length.
    bound = 16 * U * (max(map(abs, delays)) + abs(ppm) * 1e-6 * n / sr)
    assert estimate.offset_start_sec == pytest.approx(start, abs=bound)
    # The end is taken at the shorter length, not at the last window's centre.
    assert estimate.offset_end_sec == pytest.approx(start + ppm * 1e-6 * n / sr, abs=bound)
    assert estimate.residual_ms == pytest.approx(residual, abs=1e-9)
    assert (estimate.n_windows, estimate.n_used) == (9, len(times))


def test_keywords_are_passed_on_and_refine_is_always_on(monkeypatch):
    seen = []
    monkeypatch.setattr(creeptest, "local_delays", lambda *a, **k: seen.append((a[2], k)) or ([], [], 0))
    creeptest.estimate_drift([0.0], [0.0], 8000, window_sec=20, hop_sec=30)
    assert seen == [(8000, dict(window_sec=20, hop_sec=30, max_lag_sec=2.0))]


def test_record_is_an_immutable_value():
    a = creeptest.DriftEstimate(1.0, 0.5, 0.6, 0.1, 4, 3)
    assert a == creeptest.DriftEstimate(1.0, 0.5, 0.6, 0.1, 4, 3) and hash(a) == hash(dataclasses.replace(a))
    assert [f.name for f in dataclasses.fields(a)] == [
        "ppm", "offset_start_sec", "offset_end_sec", "residual_ms", "n_windows", "n_used"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.ppm = 2.0
    with pytest.raises(TypeError):
        creeptest.DriftEstimate(1.0, 0.5, 0.6, 0.1, 4)
