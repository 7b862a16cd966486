import math
import threading

import numpy as np
import pytest

import creep_reference as ref_impl
from vontra_ko.modules.corvane import creeptest


def noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n)


def late(x, samples):
    """`x` played `samples` later (negative: earlier), padded with zeros."""
    out = np.zeros_like(x)
    if samples >= 0:
        out[samples:] = x[:len(x) - samples]
    else:
        out[:samples] = x[-samples:]
    return out


def fractionally_late(x, samples):
    """`x` delayed by a fractional number of samples (circularly, through its spectrum)."""
    spectrum = np.fft.rfft(x)
    w = np.arange(len(spectrum)) * 2 * np.pi / len(x)
    return np.fft.irfft(spectrum * np.exp(-1j * w * samples), len(x))


@pytest.mark.parametrize("kwargs, name", [
    (dict(sr=0), "sr"),
    (dict(sr=-8000.0, window_sec=math.inf), "sr"),
    (dict(window_sec=math.inf, hop_sec=-1), "window_sec"),
    (dict(hop_sec=-1.0, max_lag_sec=math.nan), "hop_sec"),
    (dict(hop_sec=0), "hop_sec"),
    (dict(max_lag_sec=-0.5), "max_lag_sec"),
    (dict(max_lag_sec=math.inf), "max_lag_sec"),
])
def test_first_bad_parameter_is_named(kwargs, name):
    args = dict(sr=1000, window_sec=1.0, hop_sec=1.0, max_lag_sec=0.1) | kwargs
    sr = args.pop("sr")
    with pytest.raises(ValueError, match=f"^Parametro non valido: {name}$"):
        creeptest.local_delays(noise(100), noise(100), sr, **args)


def test_parameter_of_the_wrong_kind_is_a_type_error():
    with pytest.raises(TypeError):
        creeptest.local_delays(noise(100), noise(100), "8000")
    with pytest.raises(TypeError):
        creeptest.estimate_drift(noise(100), noise(100), 8000, refine_core=False)


@pytest.mark.parametrize("ref, other", [
    (np.zeros((2, 100)), np.zeros(100)),
    (np.zeros(100), np.zeros((100, 1))),
    (np.float64(1.0), np.zeros(100)),
    (np.zeros(100), np.r_[np.zeros(50), np.nan]),
    (np.r_[np.zeros(50), -np.inf], np.zeros(100)),
])
def test_signals_must_be_finite_mono(ref, other):
    with pytest.raises(ValueError, match="^Servono array mono con campioni finiti$"):
        creeptest.local_delays(ref, other, 1000, window_sec=0.05, hop_sec=0.05)


def test_window_and_hop_limits_round_half_to_even():
    x = noise(200)
    # 31.5 samples round to 32 (accepted), 30.5 to 30 (refused); a hop of 0.4 samples to 0.
    assert creeptest.local_delays(x, x, 1000, window_sec=0.0315, hop_sec=1.0)[2] == 1
    for window_sec, hop_sec in ((0.0305, 1.0), (0.05, 0.0004)):
        with pytest.raises(ValueError, match="^Finestra o passo troppo corti$"):
            creeptest.local_delays(x, x, 1000, window_sec=window_sec, hop_sec=hop_sec)
    # Shorter than one window (empty included): nothing laid out, no error.
    assert creeptest.local_delays([], [], 1000, window_sec=0.05) == ([], [], 0)
    assert creeptest.local_delays(x, x[:49], 1000, window_sec=0.05) == ([], [], 0)


def test_default_layout_at_48k():
    silence = np.zeros(10_000_000)
    # Windows of 960000 samples every 2880000: four starts, all silent.
    assert creeptest.local_delays(silence, silence, 48000) == ([], [], 4)
    assert creeptest.local_delays(silence[:960000], silence[:960000], 48000) == ([], [], 1)


@pytest.mark.parametrize("refine_core", [False, True])
def test_window_centres_follow_the_hop_grid(refine_core):
    sr, x = 1000, noise(20_000, 1)
    y = late(x, 7)
    times, delays, attempted = creeptest.local_delays(
        x, y[:19_500], sr, window_sec=2.0, hop_sec=3.0, max_lag_sec=0.05, refine_core=refine_core)
    assert attempted == len(range(0, 19_500 - 2000 + 1, 3000))
    assert times == [(start + 1000) / sr for start in range(0, 17_501, 3000)]
    assert delays == pytest.approx([0.007] * attempted, abs=1e-5)


@pytest.mark.parametrize("shift", [100, -100])
@pytest.mark.parametrize("polarity", [1, -1])
def test_whole_sample_delays_either_way_and_either_polarity(shift, polarity):
    sr, x = 2000, noise(40_000, 2)
    times, delays, attempted = creeptest.local_delays(
        x, polarity * late(x, shift), sr, window_sec=4.0, hop_sec=5.0, max_lag_sec=0.2)
    assert attempted == len(times) == 4
    assert np.abs(np.array(delays) * sr - shift).max() < 0.01


@pytest.mark.parametrize("shift", [0.25, 10.3, -3.7])
def test_sub_sample_delays(shift):
    sr, x = 2000, noise(20_000, 3)
    for refine_core in (False, True):
        _, delays, _ = creeptest.local_delays(
            x, fractionally_late(x, shift), sr, window_sec=2.0, hop_sec=4.0, max_lag_sec=0.05,
            refine_core=refine_core)
        # A fractional peak spreads over its neighbours: some windows fail the sidelobe test.
        assert len(delays) >= 3
        assert np.abs(np.array(delays) * sr - shift).max() < 0.01


def test_delay_edges():
    x = noise(2000, 4)
    y = np.roll(x, 40)
    # A peak on the last searched lag is a whole number (no correction); beyond it, no match.
    assert creeptest._delay(x, y, 40) == 40.0
    assert creeptest._delay(x, y, 39) is None
    # Lag 0 only: the time-domain test decides and the result is exactly 0.
    assert creeptest._delay(x, x + 0.01 * noise(2000, 5), 0) == 0.0
    assert creeptest._delay(x, y, 0) is None
    # Two equal peaks at -1 and +1: the more negative lag wins.
    assert creeptest._delay(np.array([0, 0, 1, 0, 0.0]), np.array([0, 1, 0, 1, 0.0]), 1) == -1.0
    # Silence and constants (whose centred copy is not exactly zero in binary64) give nothing.
    for flat in (np.zeros(4800), np.full(4800, 0.1)):
        assert creeptest._delay(flat, noise(4800), 10) is None
        assert creeptest._delay(noise(4800), flat, 10) is None


def test_silent_windows_are_attempted_but_give_no_entry():
    sr, x = 1000, noise(6000, 6)
    x[2000:4000] = 0.25
    times, _, attempted = creeptest.local_delays(x, x, sr, window_sec=2.0, hop_sec=2.0)
    assert attempted == 3 and times == [1.0, 5.0]


def test_refine_core_bounds():
    sr = 1000
    x = noise(6000, 7)
    # window == core: a window at start 0 whose lag is negative has its core start before `other`.
    times, _, attempted = creeptest.local_delays(
        x, late(x, -5), sr, window_sec=1.0, hop_sec=2.0, max_lag_sec=0.02)
    assert attempted == 3 and times == [2.5, 4.5]
    # A refined delay of exactly max_lag samples is kept; one of 20.3 samples is dropped,
    # although the coarse pass finds it (as its end lag, 20) on the same windows.
    kept = creeptest.local_delays(x, late(x, 20), sr, window_sec=3.0, hop_sec=3.0, max_lag_sec=0.02)
    assert kept[1] == [0.02, 0.02]
    y = fractionally_late(x, 20.3)
    args = dict(window_sec=3.0, hop_sec=3.0, max_lag_sec=0.02)
    assert creeptest.local_delays(x, y, sr, refine_core=False, **args)[1] == [0.02, 0.02]
    assert creeptest.local_delays(x, y, sr, **args) == ([], [], 2)


def test_max_lag_zero_gives_exact_zero_delays():
    x = noise(5000, 8)
    times, delays, attempted = creeptest.local_delays(
        x, x + 0.1 * noise(5000, 9), 1000, window_sec=1.0, hop_sec=1.0, max_lag_sec=0)
    assert attempted == 5 and len(times) == 5 and delays == [0.0] * 5


def speech_like(n, sr, seed):
    """Noise bursts shaped like syllables over a low floor, and a few tones."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / sr
    envelope = np.clip(np.sin(2 * np.pi * 3.1 * t) * np.sin(2 * np.pi * 0.37 * t), 0, None) ** 2
    tones = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 1234.5 * t)
    return envelope * rng.standard_normal(n) + tones + 0.01 * rng.standard_normal(n)


@pytest.mark.parametrize("make", [
    lambda n, sr: noise(n, 10),
    lambda n, sr: speech_like(n, sr, 11),
])
@pytest.mark.parametrize("refine_core", [False, True])
def test_agrees_with_the_numpy_statement(make, refine_core):
    sr = 4000
    x = make(sr * 60, sr)
    # A slow drift with a small offset: sub-sample delays that move from window to window.
    t = np.arange(len(x)) / sr
    y = np.interp(t - 0.0123 - 40e-6 * t, t, x) + 0.05 * noise(len(x), 12)
    args = dict(window_sec=4.0, hop_sec=5.0, max_lag_sec=0.1, refine_core=refine_core)
    ours = creeptest.local_delays(x, y, sr, **args)
    theirs = ref_impl.local_delays(x, y, sr, **args)
    assert ours[2] == theirs[2] and ours[0] == theirs[0]
    assert len(ours[0]) >= 10
    np.testing.assert_allclose(ours[1], theirs[1], rtol=0, atol=1e-9)


def test_concurrent_calls_equal_serial_ones():
    sr = 4000
    pairs = [(noise(sr * 30, s), None) for s in range(8)]
    pairs = [(x, late(x, 3 + s) + 0.1 * noise(len(x), 100 + s)) for s, (x, _) in enumerate(pairs)]
    args = dict(window_sec=3.0, hop_sec=3.0, max_lag_sec=0.05)
    serial = [creeptest.local_delays(x, y, sr, **args) for x, y in pairs]
    results = [None] * len(pairs)

    def run(i):
        results[i] = creeptest.local_delays(*pairs[i], sr, **args)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(pairs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial
