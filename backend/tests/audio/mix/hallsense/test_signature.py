"""hallsense: the input pair, the block band energies and the room signature."""
import dataclasses
import math

import numpy as np
import pytest

import hallsense_reference as ref
from fpbound import U, assert_within
from hallsense_reference import noise

from vontra_ko.modules.audio.mix import hallsense

SR_MSG = "La frequenza di campionamento deve essere positiva"
MONO_MSG = "Sono richiesti due array mono"
FINITE_MSG = "Gli array devono contenere solo campioni finiti"


def coloured(x, seed):
    """x through a short FIR filter plus a little independent noise: a room-like pair."""
    y = np.convolve(x, [1.0, 0.6, -0.3, 0.1])[:len(x)]
    return y + 0.01 * noise(len(x), seed)


def test_constants():
    assert hallsense.THIRD_OCTAVE_CENTERS_HZ == ref.CENTERS
    assert all(type(c) is float for c in hallsense.THIRD_OCTAVE_CENTERS_HZ)
    assert (hallsense.COHERENCE_THRESHOLD, hallsense.DECONV_REGULARIZATION) == (0.5, 1e-6)
    assert hallsense.MIN_RELIABLE_BINS == 3 and type(hallsense.MIN_RELIABLE_BINS) is int
    assert hallsense.MIN_RELIABLE_BAND_FRACTION == 0.5


# ---- the input pair -------------------------------------------------------------------------------

@pytest.mark.parametrize("ref_in, mic_in, sr, kw, message", [
    ([np.nan], np.zeros((2, 3)), 0, {}, SR_MSG),            # the rate before anything else
    (np.zeros(40), np.zeros(40), -1.0, {}, SR_MSG),
    (np.zeros(40), np.zeros(40), math.nan, {}, SR_MSG),
    (np.zeros(40), np.zeros(40), math.inf, {}, SR_MSG),
    (np.zeros((2, 40)), np.zeros(40), 8000, {}, MONO_MSG),
    (np.zeros(40), 3.0, 8000, {}, MONO_MSG),
    ([1.0] * 9 + [np.nan], np.zeros(10), 8000, {}, FINITE_MSG),  # finiteness before the length
    (np.zeros(10), [np.inf] * 10, 8000, {}, FINITE_MSG),
    (np.zeros(31), np.zeros(40), 8000, {}, "Servono almeno 32 campioni comuni"),
    (np.zeros(40), np.zeros(9), 8000, {"min_samples": 10}, "Servono almeno 10 campioni comuni"),
])
def test_audio_pair_failures_in_order(ref_in, mic_in, sr, kw, message):
    with pytest.raises(ValueError) as caught:
        hallsense._audio_pair(ref_in, mic_in, sr, **kw)
    assert str(caught.value) == message
    with pytest.raises(ValueError) as caught:
        ref.audio_pair(ref_in, mic_in, sr, **kw)
    assert str(caught.value) == message


def test_audio_pair_cuts_tails_and_keeps_integer_scale():
    a, b = hallsense._audio_pair(np.arange(1000), np.arange(600) * 3, 8000)
    assert a.dtype == b.dtype == np.float64 and a.shape == b.shape == (600,)
    np.testing.assert_array_equal(a, np.arange(600.0))
    np.testing.assert_array_equal(b, np.arange(600.0) * 3)
    e1, e2 = hallsense._audio_pair([], [], 8000, min_samples=0)
    assert e1.shape == e2.shape == (0,)
    with pytest.raises(TypeError):
        hallsense._audio_pair(np.zeros(40), np.zeros(40), 8000, 32)  # min_samples is keyword-only


# ---- band energies --------------------------------------------------------------------------------

def test_band_layout_at_48k():
    energies, totals = hallsense._block_band_energies(noise(48000 * 2 + 24000, 1), 48000, 48000.0)
    assert energies.shape == (2, 21) and totals.shape == (2,)
    masks = ref.band_masks(48000, 48000.0)
    freqs = np.arange(24001.0)
    bins = [freqs[m] for m in masks]
    assert (bins[12][0], bins[12][-1]) == (891.0, 1122.0)
    assert (bins[0][0], bins[0][-1], bins[1][0], bins[1][-1]) == (57.0, 70.0, 72.0, 89.0)
    assert 71.0 not in np.concatenate(bins)
    assert 112.0 in bins[2] and 112.0 in bins[3]
    # The module's energies are those of the same masks.
    assert_within(energies, *ref.block_band_bounds(noise(48000 * 2 + 24000, 1), 48000, 48000.0))


@pytest.mark.parametrize("sr, empty, kept", [(12000, [20], [19]), (8000, [19, 20], [18])])
def test_bands_above_nyquist_are_empty(sr, empty, kept):
    energies, _ = hallsense._block_band_energies(noise(sr * 2, 2), sr, float(sr))
    assert np.all(energies[:, empty] == 0)
    assert np.all(energies[:, kept] > 0)


def test_block_energies_fewer_samples_than_a_block():
    energies, totals = hallsense._block_band_energies(np.zeros(99), 100, 1000.0)
    assert energies.shape == (0, 21) and totals.shape == (0,)


def test_signature_curve_without_rows_is_all_nan():
    assert np.all(np.isnan(hallsense._signature_curve(np.zeros((0, 21)), np.zeros((0, 21)))))


# ---- the signature --------------------------------------------------------------------------------

def assert_signature_matches(sig, expected, bounds):
    curve, spread, n_blocks, n_total = expected
    assert (sig.n_blocks, sig.n_total) == (n_blocks, n_total)
    for got, want, bound in ((sig.curve_db, curve, bounds[0]), (sig.spread_db, spread, bounds[1])):
        assert [v is None for v in got] == [v is None for v in want]
        assert all(type(g) is float for g in got if g is not None)
        assert_within([math.nan if g is None else g for g in got],
                      [math.nan if w is None else w for w in want], bound)


@pytest.mark.parametrize("sr, seconds, kw", [
    (8000, 12.3, {}),
    (16000, 10.0, {"block_sec": 0.5, "loud_percentile": 25.0}),
    (44100, 4.0, {"block_sec": 0.25, "loud_percentile": 80.0}),
    (48000, 25.0, {}),  # long enough to be transformed in parts
])
def test_signature_matches_the_numpy_transcription(sr, seconds, kw):
    x = noise(int(seconds * sr), 3) * np.repeat(np.linspace(0.1, 1.0, 50), int(seconds * sr) // 50 + 1)[:int(seconds * sr)]
    y = coloured(x, 4)
    sig = hallsense.spectral_signature(x, y, sr, **kw)
    assert sig.centers_hz is hallsense.THIRD_OCTAVE_CENTERS_HZ
    assert_signature_matches(sig, ref.spectral_signature(x, y, sr, **kw), ref.signature_bounds(x, y, sr, **kw))


def test_signature_gain_and_identity():
    x = noise(8000 * 10, 5)
    same = hallsense.spectral_signature(x, x, 8000)
    double = hallsense.spectral_signature(x, 2 * x, 8000)
    # Each band's ratio is exactly 1 or 4, so its level exactly one value; the mean of the 7
    # middle bands subtracted sums them, within 7u of it, and a spread holds two such.
    for sig, bound in ((same, 0.0), (double, 2 * 7 * U * 10 * math.log10(4))):
        measured = [v for v in sig.curve_db if v is not None]
        assert measured and all(abs(v) <= bound for v in measured)
        assert all(v is None or abs(v) <= bound for v in sig.spread_db)


def loud_blocks(powers, sr=1000):
    """One block of noise per entry, scaled to the given relative power."""
    rng = np.random.default_rng(7)
    return np.concatenate([math.sqrt(p) * rng.standard_normal(sr) for p in powers])


@pytest.mark.parametrize("powers, kw, n_blocks", [
    (np.linspace(1.0, 10.0, 10), {}, 5),                     # threshold between the 5th and 6th
    (np.linspace(1.0, 10.0, 10), {"loud_percentile": 100.0}, 1),
    (np.linspace(1.0, 10.0, 10), {"loud_percentile": 0.0}, 10),
    (list(np.linspace(1.0, 10.0, 9)) + [1e-7], {"loud_percentile": 0.0}, 9),  # >60 dB down: never
])
def test_loud_block_selection(powers, kw, n_blocks):
    x = loud_blocks(powers)
    sig = hallsense.spectral_signature(x, coloured(x, 8), 1000, **kw)
    assert sig.n_blocks == n_blocks and sig.n_total == len(powers)


@pytest.mark.parametrize("kept, spread_none", [(8, True), (9, False), (10, False)])
def test_spread_needs_nine_blocks(kept, spread_none):
    x = loud_blocks([1.0] * kept)
    y = coloured(x, 9)
    sig = hallsense.spectral_signature(x, y, 1000, loud_percentile=0.0)
    assert sig.n_blocks == kept
    assert all(v is None for v in sig.spread_db) == spread_none
    assert_signature_matches(sig, ref.spectral_signature(x, y, 1000, loud_percentile=0.0),
                             ref.signature_bounds(x, y, 1000, loud_percentile=0.0))


@pytest.mark.parametrize("x, y, sr, n_total", [
    (np.ones(4000), np.ones(4000), 8000, 0),                # half a block
    (np.zeros(10 * 800), noise(10 * 800, 1), 800, 10),      # silent feed
    (noise(3 * 800, 1), np.zeros(3 * 800), 800, 3),         # silent microphone in every kept block
])
def test_empty_signature_keeps_n_total(x, y, sr, n_total):
    sig = hallsense.spectral_signature(x, y, sr)
    assert sig == hallsense.SpectralSignature(
        hallsense.THIRD_OCTAVE_CENTERS_HZ, (None,) * 21, (None,) * 21, 0, n_total)


def test_signature_counts_and_low_rate():
    x = noise(int(10.5 * 48000), 11)
    sig = hallsense.spectral_signature(x, coloured(x, 12), 48000)
    assert sig.n_total == 10
    # At 800 Hz no band of the 500 Hz-2 kHz region has a bin: nothing is measured.
    low = hallsense.spectral_signature(noise(8000, 1), noise(8000, 2), 800)
    assert low.n_blocks > 0 and all(v is None for v in low.curve_db)


@pytest.mark.parametrize("kw, sr, error, message", [
    ({"block_sec": 0.0}, 8000, ValueError, "La durata del blocco deve essere positiva"),
    ({"block_sec": math.nan}, 8000, ValueError, "La durata del blocco deve essere positiva"),
    ({"block_sec": 0.0}, 0, ValueError, SR_MSG),              # the pair is tested first
    ({"loud_percentile": 100.5}, 8000, ValueError, "Il percentile deve essere fra 0 e 100"),
    ({"loud_percentile": -0.1}, 8000, ValueError, "Il percentile deve essere fra 0 e 100"),
    ({"block_sec": 0.125}, 4, ValueError, "Servono almeno due campioni per blocco"),
    ({"block_sec": 1e308}, 1e308, OverflowError, "cannot convert float infinity to integer"),
])
def test_signature_argument_errors(kw, sr, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        hallsense.spectral_signature(np.zeros(64), np.zeros(64), sr, **kw)


@pytest.mark.parametrize("block_sec, n_total", [(0.625, 32), (0.375, 32)])  # 2.5 and 1.5 round to 2
def test_block_size_rounds_half_to_even(block_sec, n_total):
    assert hallsense.spectral_signature(np.zeros(64), np.zeros(64), 4, block_sec=block_sec).n_total == n_total


def test_signature_record():
    sig = hallsense.spectral_signature(noise(8000 * 3, 1), noise(8000 * 3, 2), 8000)
    with pytest.raises(dataclasses.FrozenInstanceError):
        sig.curve_db = ()
    twin = hallsense.SpectralSignature(*dataclasses.astuple(sig))
    assert twin == sig and hash(twin) == hash(sig)
    assert [f.type for f in dataclasses.fields(hallsense.SpectralSignature)] == [
        "tuple[float, ...]", "tuple[float | None, ...]", "tuple[float | None, ...]", "int", "int"]
