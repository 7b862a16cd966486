"""hallsense: the Welch transfer estimate and fractional-octave smoothing."""
import dataclasses
import math

import numpy as np
import pytest
from scipy import signal

import hallsense_reference as ref
from fpbound import U, assert_within
from hallsense_reference import noise

from vontra_ko.modules.audio.mix import hallsense

NPERSEG_MSG = "nperseg deve essere un intero di almeno 8 campioni"
GRID_MSG = "Frequenze ordinate e valori devono avere la stessa forma mono"
FRACTION_MSG = "La frazione d'ottava deve essere positiva"


def room(x, seed):
    """x through a resonant filter plus independent noise: partial coherence, uneven gain."""
    b, a = signal.butter(2, [0.05, 0.2], btype="band")
    return signal.lfilter(b, a, x) + 0.3 * x + 0.2 * noise(len(x), seed)


# ---- transfer -------------------------------------------------------------------------------------

@pytest.mark.parametrize("sr, n, kw, bins, spacing", [
    (48000, 480000, {}, 12001, 2.0),        # L 24000, 39 segments
    (48000, 40000, {}, 5001, 4.8),          # a quarter of the pair
    (44101, 88200, {}, 11026, 44101 / 22050),  # round(22050.5) is 22050
    (10, 32, {}, 5, 1.25),                  # the lower bound of 8
    (8000, 1000, {"nperseg": 1000000}, 501, 8.0),  # reduced to the pair
    (8000, 4000, {"nperseg": np.int64(512)}, 257, 8000 / 512),
])
def test_transfer_sizes(sr, n, kw, bins, spacing):
    x = noise(n, 1)
    t = hallsense.estimate_transfer(x, room(x, 2), sr, **kw)
    assert t.freqs_hz.shape == t.mag_db.shape == t.coherence.shape == (bins,)
    assert all(a.dtype == np.float64 for a in (t.freqs_hz, t.mag_db, t.coherence))
    assert t.freqs_hz[0] == 0.0 and t.freqs_hz[1] == spacing  # sr / L, correctly rounded


def test_single_segment_is_fully_coherent():
    x = noise(1000, 3)
    t = hallsense.estimate_transfer(x, room(x, 4), 8000, nperseg=1000000)
    # |conj(X)·Y|² = |X|²·|Y|² for any X and Y: only the products' and quotients' roundings
    # remain, each component's cross sum within 2u·|X||Y|: 16u in all.
    np.testing.assert_allclose(t.coherence[1:-1], 1.0, rtol=0, atol=16 * U)


@pytest.mark.parametrize("nperseg", [256.0, 7, True, "512", -3])
def test_nperseg_refused(nperseg):
    with pytest.raises(ValueError, match=f"^{NPERSEG_MSG}$"):
        hallsense.estimate_transfer(noise(4000, 1), noise(4000, 2), 8000, nperseg=nperseg)


def test_pair_is_checked_before_nperseg():
    with pytest.raises(ValueError, match="^Servono almeno 32 campioni comuni$"):
        hallsense.estimate_transfer(np.zeros(31), np.zeros(31), 8000, nperseg=2.5)


def scipy_transfer(x, y, sr, nperseg):
    kw = dict(fs=sr, nperseg=nperseg, noverlap=nperseg // 2, window="hann", detrend="constant")
    freqs, sxx = signal.welch(x, **kw)
    _, syy = signal.welch(y, **kw)
    _, sxy = signal.csd(x, y, **kw)
    if len(x) <= 100000:
        _, coh = signal.coherence(x, y, **kw)
    else:  # coherence's own formula on the spectra above (it would estimate all three again)
        coh = np.abs(sxy) ** 2 / sxx / syy
    return freqs, 20 * np.log10(np.abs(sxy / sxx)), coh


@pytest.mark.parametrize("sr, n, nperseg", [
    (48000, 96000, None), (8000, 50000, 1001), (16000, 40000, 4096), (44100, 30000, 2822),
    (8000, 600000, 512)])  # long enough to be summed in parts
def test_transfer_matches_scipy(sr, n, nperseg):
    x = noise(n, 5) + 0.5
    y = room(x, 6) - 0.25
    t = hallsense.estimate_transfer(x, y, sr, nperseg=nperseg)
    L = nperseg or ref.default_nperseg(sr, n)
    freqs, mag_db, coh = scipy_transfer(x, y, sr, L)
    # k·sr/L rounded once, against scipy's k·(1/(L·(1/sr))) rounded four times
    np.testing.assert_allclose(t.freqs_hz, freqs, rtol=5 * U, atol=0)
    mag_bound, coherence_bound = ref.welch_bounds(x, y, L)
    assert_within(t.mag_db, mag_db, mag_bound, "mag_db: ")
    assert_within(t.coherence, coh, coherence_bound, "coherence: ")


@pytest.mark.parametrize("make_mic, mag, coherence", [
    (lambda x: x, 0.0, 1.0),
    (lambda x: 2 * x, 20 * math.log10(2), 1.0),
    (lambda x: np.zeros_like(x), -math.inf, 0.0),
])
def test_transfer_of_scaled_and_silent_microphones(make_mic, mag, coherence):
    x = noise(8000, 7)
    t = hallsense.estimate_transfer(x, make_mic(x), 8000)
    # The microphone's spectra are the feed's times a power of two, exactly: so are the
    # transfer and its level; the coherence's product and two quotients round, 3u.
    np.testing.assert_array_equal(t.mag_db[1:], mag)
    np.testing.assert_allclose(t.coherence[1:], coherence, rtol=0, atol=3 * U)


def test_transfer_of_a_silent_feed():
    t = hallsense.estimate_transfer(np.zeros(8000), noise(8000, 8), 8000)
    assert np.all(np.isnan(t.mag_db)) and np.all(t.coherence == 0)


def test_transfer_record():
    t = hallsense.estimate_transfer(noise(4000, 1), noise(4000, 2), 8000)
    assert isinstance(t, hallsense.TransferEstimate)
    with pytest.raises(dataclasses.FrozenInstanceError):
        t.mag_db = None
    assert [f.name for f in dataclasses.fields(t)] == ["freqs_hz", "mag_db", "coherence"]


# ---- smoothing ------------------------------------------------------------------------------------

def test_worked_example():
    out = hallsense.smooth_fractional_octave([100, 110, 125, 200], [0, 10, math.nan, 20])
    assert out.dtype == np.float64
    assert out[[0, 1, 3]].tolist() == [7.403626894942439, 7.403626894942439, 20.0]
    assert math.isnan(out[2])


@pytest.mark.parametrize("freqs, values, fraction, expected", [
    ([], [], 3, []),
    ([1000.0], [-12.5], 3, [-12.5]),
    ([100.0, 200.0], [math.nan, math.nan], 3, [math.nan, math.nan]),
    ([100.0, 101.0, 102.0], [6.0, math.nan, 6.0], 3, [6.0, 6.0, 6.0]),      # a gap is filled
    ([100.0, 101.0], [0.0, -math.inf], 3, [10 * math.log10(0.5)] * 2),
    ([100.0, 101.0], [-math.inf, -math.inf], 3, [-math.inf, -math.inf]),
    ([100.0, 101.0], [math.inf, 3.0], 3, [3.0, 3.0]),                       # +inf is no value
    ([0.0, 1.0, 1.2], [10.0, 0.0, 0.0], 1.5, [10.0, 0.0, 0.0]),             # 0 Hz is alone
])
def test_smoothing_cases(freqs, values, fraction, expected):
    out = hallsense.smooth_fractional_octave(freqs, values, fraction)
    # a power, a mean of equal or exact powers, log10 and the scaling: within 3u of the level
    np.testing.assert_allclose(out, expected, rtol=4 * U)


@pytest.mark.parametrize("freqs, values, fraction, message", [
    ([100.0, 100.0], [0.0, 0.0], 3, GRID_MSG),
    ([200.0, 100.0], [0.0, 0.0], 3, GRID_MSG),
    ([-1.0, 100.0], [0.0, 0.0], 3, GRID_MSG),
    ([math.nan, 100.0], [0.0, 0.0], 3, GRID_MSG),
    ([[100.0, 200.0]], [[0.0, 0.0]], 3, GRID_MSG),
    ([100.0, 200.0], [0.0], 3, GRID_MSG),
    ([100.0, 100.0], [0.0, 0.0], 0, GRID_MSG),      # the grid before the fraction
    ([], [], 0, FRACTION_MSG),
    ([100.0], [0.0], -1, FRACTION_MSG),
    ([100.0], [0.0], math.nan, FRACTION_MSG),
    ([100.0], [0.0], math.inf, FRACTION_MSG),
])
def test_smoothing_errors(freqs, values, fraction, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        hallsense.smooth_fractional_octave(freqs, values, fraction)


def test_smoothing_conversion_errors_are_numpys():
    with pytest.raises(ValueError, match="could not convert string to float"):
        hallsense.smooth_fractional_octave([1.0], ["x"])


@pytest.mark.parametrize("fraction", [1, 3, 6, 1.5])
def test_smoothing_matches_the_transcription_and_exact_band_sums(fraction):
    x = noise(48000, 9)
    t = hallsense.estimate_transfer(x, room(x, 10), 48000, nperseg=2048)
    values = t.mag_db.copy()
    values[::37] = math.nan
    out = hallsense.smooth_fractional_octave(t.freqs_hz, values, fraction)
    exact = ref.smooth_exact(t.freqs_hz.tolist(), values.tolist(), fraction)
    module_bound, plain_bound = ref.smoothing_bounds(t.freqs_hz, values, fraction)
    assert_within(out, exact, module_bound)
    # The transcription's running totals cancel: its bound grows with the totals below a band.
    plain = ref.smooth_fractional_octave(t.freqs_hz, values, fraction)
    assert_within(out, plain, module_bound + plain_bound)


def test_faint_band_above_a_loud_curve_keeps_its_level():
    # Plain running totals lose -100 dB bins after a thousand bins at 60 dB (minus infinity);
    # the compensated totals give their level.
    freqs = np.concatenate([np.arange(1.0, 1001.0), 1e5 + np.arange(10.0)])
    values = np.concatenate([np.full(1000, 60.0), np.full(10, -100.0)])
    assert ref.smooth_fractional_octave(freqs, values)[-1] == -math.inf
    out = hallsense.smooth_fractional_octave(freqs, values)
    module_bound, _ = ref.smoothing_bounds(freqs, values)
    assert_within(out, ref.smooth_exact(freqs.tolist(), values.tolist()), module_bound)
    assert_within(out[-10:], np.full(10, -100.0), module_bound[-10:])
