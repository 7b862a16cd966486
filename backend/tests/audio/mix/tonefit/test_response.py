"""The number check and the band magnitude response: refusals in their order, the cookbook
response against scipy's freqz and against the plain-Python statement bit for bit."""

import enum
import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np
import pytest
from scipy import signal

import tonefit_reference as ref
from vontra_ko.modules.audio.mix import tonefit as tf
from vontra_ko.modules.audio.mix.document import HighshelfBand, LowshelfBand, PeakingBand

REAL = "La misura deve essere un numero reale"
FINITE = "La misura deve essere finita"
KIND = "È richiesta una banda peaking, lowshelf o highshelf"
NYQUIST = "Le frequenze devono essere entro la Nyquist"
Q = "Q deve essere positivo"


@pytest.mark.parametrize("value, expected", [
    (3, 3.0), (2.5, 2.5), (-0.0, -0.0), (Fraction(1, 3), 1 / 3), (np.float32(0.1), float(np.float32(0.1))),
    (np.int64(7), 7.0), (np.float64(-2.0), -2.0),
])
def test_finite_number_takes_real_numbers_as_floats(value, expected):
    out = tf._finite_number(value)
    assert type(out) is float and repr(out) == repr(expected)


@pytest.mark.parametrize("value, error, message", [
    (True, ValueError, REAL), (False, ValueError, REAL), ("1.5", ValueError, REAL), (None, ValueError, REAL),
    (1 + 0j, ValueError, REAL), (object(), ValueError, REAL), (np.bool_(True), ValueError, REAL),
    (math.nan, ValueError, FINITE), (math.inf, ValueError, FINITE), (-math.inf, ValueError, FINITE),
    (np.float64("nan"), ValueError, FINITE), (10 ** 400, OverflowError, "int too large to convert to float"),
])
def test_finite_number_refusals(value, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        tf._finite_number(value)


@dataclass(frozen=True)
class Band:
    """Any record with the fields the response reads (the class is never looked at)."""
    type: object
    freq: object = 1000.0
    gain_db: object = 6.0
    q: object = 1.0


class Kind(str, enum.Enum):
    PEAKING = "peaking"


@pytest.mark.parametrize("band, freqs, sr, message", [
    # The kind comes first, whatever else is wrong.
    (Band("notch", math.nan, math.nan), [math.nan], 0.0, KIND),
    (Band("Peaking"), [100.0], 48000.0, KIND),
    # Numbers in order sr, freq, gain, entries; then the ranges.
    (Band("peaking", math.nan, "x"), [True], True, REAL),
    (Band("peaking", math.nan, "x"), [True], 48000.0, FINITE),
    (Band("peaking", 1000.0, "x"), [True], 48000.0, REAL),
    (Band("peaking"), [100.0, True], 48000.0, REAL),
    (Band("lowshelf", 30000.0), [100.0, math.nan], 48000.0, FINITE),
    (Band("peaking"), [100.0], 0.0, NYQUIST),
    (Band("peaking"), [100.0], -48000.0, NYQUIST),
    (Band("peaking", 0.0), [100.0], 48000.0, NYQUIST),
    (Band("highshelf", 24000.0), [100.0], 48000.0, NYQUIST),
    (Band("peaking"), [-1.0], 48000.0, NYQUIST),
    (Band("peaking"), [24000.000001], 48000.0, NYQUIST),
    # q only for a peaking band with a gain, after the ranges.
    (Band("peaking", q=0.0), [100.0], 48000.0, Q),
    (Band("peaking", q=-1), [100.0], 48000.0, Q),
    (Band("peaking", q=True), [100.0], 48000.0, REAL),
    (Band("peaking", q=math.inf), [100.0], 48000.0, FINITE),
])
def test_refusals_come_in_order(band, freqs, sr, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        tf.band_response_db(band, freqs, sr)
    with pytest.raises(ValueError, match=f"^{message}$"):
        ref.band_response_db(band, freqs, sr)


def test_a_missing_type_is_the_attribute_error():
    with pytest.raises(AttributeError):
        tf.band_response_db(object(), [1.0])


@pytest.mark.parametrize("band, freqs, expected", [
    (Band("peaking", gain_db=0.0, q=0.0), [1.0, 2.0, 3.0], [0.0, 0.0, 0.0]),
    (Band("highshelf", gain_db=-0.0, q="never read"), iter([0.0, 24000.0]), [0.0, 0.0]),
    (Band(Kind.PEAKING), [], []),
])
def test_zero_gain_and_empty_lists(band, freqs, expected):
    out = tf.band_response_db(band, freqs)
    assert out == expected and all(type(v) is float for v in out)


def test_an_iterator_is_not_read_past_a_bad_entry():
    it = iter([100.0, math.nan, 200.0, 300.0])
    with pytest.raises(ValueError, match=FINITE):
        tf.band_response_db(PeakingBand(1000.0, 1.0, 6.0), it)
    assert list(it) == [200.0, 300.0]


def test_numpy_arrays_read_like_lists():
    band = PeakingBand(1000.0, 1.0, 6.0)
    freqs = np.geomspace(20.0, 20000.0, 64)
    expected = tf.band_response_db(band, freqs.tolist())
    assert tf.band_response_db(band, freqs) == expected
    assert tf.band_response_db(band, np.repeat(freqs, 2)[::2]) == expected           # strided
    assert tf.band_response_db(band, list(freqs)) == expected                        # float64 scalars
    assert tf.band_response_db(band, freqs.astype(">f8")) == expected
    assert tf.band_response_db(band, freqs.astype(np.float32)) == tf.band_response_db(
        band, freqs.astype(np.float32).tolist())
    with pytest.raises(ValueError, match=f"^{FINITE}$"):
        tf.band_response_db(band, np.array([100.0, np.inf, -5.0]))
    with pytest.raises(ValueError, match=f"^{NYQUIST}$"):
        tf.band_response_db(band, np.array([100.0, -5.0]))
    with pytest.raises(ValueError, match=f"^{REAL}$"):
        tf.band_response_db(band, np.ones((2, 2)))


def test_worked_example_and_int_arguments():
    out = tf.band_response_db(PeakingBand(1000.0, 1.0, 6.0), [0, 1000, 24000])
    assert out == pytest.approx([0.0, 6.0, 0.0], abs=1e-9)
    assert tf.band_response_db(PeakingBand(1000, 1, 6), [0, 1000, 24000], 48000) == out
    assert tf.band_response_db(PeakingBand(1000, 1, 6), [0, 1000, 24000], sr=48000.0) == out


def random_bands(n, seed):
    rng = np.random.default_rng(seed)
    for _ in range(n):
        kind = rng.choice(["peaking", "lowshelf", "highshelf"])
        freq, gain = float(rng.uniform(60.0, 23000.0)), float(rng.uniform(-12.0, 12.0))
        q, slope = float(rng.uniform(0.3, 4.0)), float(rng.uniform(0.3, 1.5))
        band = {"peaking": PeakingBand(freq, q, gain), "lowshelf": LowshelfBand(freq, gain),
                "highshelf": HighshelfBand(freq, gain)}[kind]
        yield band, slope


def biquad(band, sr, slope):
    """The cookbook coefficients in their textbook form, for scipy."""
    A = 10 ** (band.gain_db / 40)
    w0 = 2 * np.pi * band.freq / sr
    c, s = np.cos(w0), np.sin(w0)
    if band.type == "peaking":
        alpha = s / (2 * band.q)
        return [1 + alpha * A, -2 * c, 1 - alpha * A], [1 + alpha / A, -2 * c, 1 - alpha / A]
    alpha = s / 2 * np.sqrt((A + 1 / A) * (1 / slope - 1) + 2)
    k = 2 * np.sqrt(A) * alpha
    if band.type == "lowshelf":
        return ([A * ((A + 1) - (A - 1) * c + k), 2 * A * ((A - 1) - (A + 1) * c), A * ((A + 1) - (A - 1) * c - k)],
                [(A + 1) + (A - 1) * c + k, -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - k])
    return ([A * ((A + 1) + (A - 1) * c + k), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - k)],
            [(A + 1) - (A - 1) * c + k, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - k])


def test_matches_freqz_and_the_python_statement(monkeypatch):
    freqs = np.concatenate([[0.0, 24000.0], np.geomspace(10.0, 23990.0, 60)])
    for band, slope in random_bands(300, seed=1):
        monkeypatch.setattr(tf, "SHELF_SLOPE", slope)
        ours = tf.band_response_db(band, freqs)
        assert ours == ref.band_response_db(band, freqs.tolist(), shelf_slope=slope)
        b, a = biquad(band, 48000.0, slope)
        _, h = signal.freqz(b, a, worN=freqs, fs=48000.0)
        np.testing.assert_allclose(ours, 20 * np.log10(np.abs(h)), rtol=0, atol=1e-9)


def test_shelf_slope_is_read_at_call_time(monkeypatch):
    band = LowshelfBand(200.0, 6.0)
    before = tf.band_response_db(band, [150.0])
    monkeypatch.setattr(tf, "SHELF_SLOPE", 0.5)
    assert tf.band_response_db(band, [150.0]) != before
    assert tf.band_response_db(band, [150.0]) == ref.band_response_db(band, [150.0], shelf_slope=0.5)


@pytest.mark.parametrize("band, slope, error", [
    (PeakingBand(1000.0, 1.0, 1e5), 1.0, OverflowError),        # 10 ** (gain / 40) overflows
    (LowshelfBand(1000.0, -2e4), 1.0, ZeroDivisionError),       # ... or becomes zero
    (HighshelfBand(1000.0, 6.0), 0.0, ZeroDivisionError),       # a zero shelf slope
    (LowshelfBand(1000.0, 60.0), 3.0, ValueError),              # a negative square root
    (PeakingBand(1000.0, 1e-320, 6.0), 1.0, ArithmeticError),   # an infinite alpha: no number
])
def test_extreme_inputs_fail_with_an_arithmetic_kind(monkeypatch, band, slope, error):
    monkeypatch.setattr(tf, "SHELF_SLOPE", slope)
    with pytest.raises(error):
        tf.band_response_db(band, [500.0])
