"""hallsense: the decay time, the band means and the room features."""
import math

import numpy as np
import pytest
from scipy.signal import fftconvolve

import hallsense_reference as ref
from concurrency import assert_threads_agree
from fpbound import assert_within
from hallsense_reference import noise

from vontra_ko.modules.audio.mix import hallsense

KEYS = ["low_buildup_db", "hf_tilt_db", "decay_sec", "coherence_mean", "level_db",
        "low_mid_bump_db", "hf_rolloff_db", "signature_spread_db"]


def reverberant(rt60, sr=16000, seconds=20, mic_noise=1e-4, seed=0):
    """Seeded noise through an exponentially decaying noise response (60 dB in rt60 seconds,
    1.5 rt60 long) behind a direct impulse of 3, plus relative noise at the microphone."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(seconds * sr)
    t = np.arange(int(1.5 * rt60 * sr)) / sr
    ir = rng.standard_normal(len(t)) * 10 ** (-3 * t / rt60)
    ir[0] += 3
    y = fftconvolve(x, ir)[:len(x)]
    return x, y + mic_noise * np.std(y) * rng.standard_normal(len(y))


@pytest.mark.parametrize("rt60", [0.3, 0.5, 0.8, 1.2])
def test_decay_of_synthetic_rooms(rt60):
    x, y = reverberant(rt60)
    got = hallsense.estimate_decay_sec(x, y, 16000)
    assert type(got) is float and got == pytest.approx(rt60, rel=0.05)
    expected, bound = ref.decay_bound(x, y, 16000)
    assert_within(got, expected, bound)


def truncated_scene():
    """A feed that stops after 2.4 s, heard through 1.3 s of flat noise behind a direct 224."""
    x = np.concatenate([noise(int(2.4 * 16000), 1), np.zeros(int(1.6 * 16000))])
    ir = noise(int(1.3 * 16000), 2)
    ir[0] = 224
    return x, fftconvolve(x, ir)[:len(x)], 16000


def constant_feed_scene():
    """A feed constant over the 60 analysed seconds, coherent with the mic after them."""
    tail = noise(10 * 4000, 3)
    return (np.concatenate([np.full(60 * 4000, 0.5), tail]),
            np.concatenate([np.zeros(60 * 4000), tail]), 4000)


@pytest.mark.parametrize("make, gate", [
    (lambda: (noise(5 * 16000, 4), noise(5 * 16000, 5), 16000), "coherence"),
    (constant_feed_scene, "regularization"),
    (lambda: (noise(600, 6), noise(600, 6), 16000), "block"),       # horizon 150 < block 160
    (lambda: (*reverberant(0.5, seconds=10, mic_noise=0.3), 16000), "snr"),
    (truncated_scene, "truncation"),
    (lambda: (noise(5 * 16000, 7), 2 * noise(5 * 16000, 7), 16000), "fit_range"),
    (lambda: (noise(5 * 16000, 8), np.roll(noise(5 * 16000, 8), 40), 16000), "fit_range"),
])
def test_decay_gates(make, gate):
    x, y, sr = make()
    assert ref.decay_gate(x, y, sr) == (None, gate)
    assert hallsense.estimate_decay_sec(x, y, sr) is None


def test_decay_deconvolves_the_first_minute_and_gates_on_the_whole_pair():
    x, y = reverberant(0.5, sr=4000, seconds=70)
    whole = hallsense.estimate_decay_sec(x, y, 4000)
    assert whole is not None
    assert whole == hallsense.estimate_decay_sec(x[:240000], y[:240000], 4000)
    # Incoherent material after the minute changes nothing but the gate.
    y2 = y.copy()
    y2[240000:] = noise(40000, 9)
    assert hallsense.estimate_decay_sec(x, y2, 4000) == whole


BAD_INPUTS = [
    ((np.zeros(64), np.zeros(64), 0), "La frequenza di campionamento deve essere positiva"),
    ((np.zeros((2, 64)), np.zeros(64), 8000), "Sono richiesti due array mono"),
    ((np.full(10, np.nan), np.zeros(64), 8000), "Gli array devono contenere solo campioni finiti"),
    ((np.zeros(31), np.zeros(64), 8000), "Servono almeno 32 campioni comuni"),
]


@pytest.mark.parametrize("fn", [hallsense.estimate_decay_sec, hallsense.room_features])
@pytest.mark.parametrize("args, message", BAD_INPUTS)
def test_bad_input(fn, args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        fn(*args)


# ---- band means -----------------------------------------------------------------------------------

def transfer(coherence, mag_db=None, freqs=None):
    coherence = np.asarray(coherence, float)
    freqs = np.arange(len(coherence)) * 100.0 + 500.0 if freqs is None else np.asarray(freqs, float)
    mag_db = np.arange(len(coherence), dtype=float) if mag_db is None else np.asarray(mag_db, float)
    return hallsense.TransferEstimate(freqs, mag_db, coherence)


@pytest.mark.parametrize("t, lo, hi, expected", [
    (transfer([0.9] * 5 + [0.1] * 5), 500, 1400, 2.0),          # exactly half: the mean
    (transfer([0.9] * 4 + [0.1] * 6), 500, 1400, None),         # 4 of 10
    (transfer([0.9, 0.9, 0.5, 0.1]), 500, 800, None),           # 0.5 is not above 0.5
    (transfer([0.9, 0.9, 0.9]), 500, 700, 1.0),                 # both edge bins inside
    (transfer([0.9, 0.9, 0.9], freqs=[499.0, 600.0, 700.0]), 500, 700, None),
    (transfer([0.9] * 4, mag_db=[0.0, math.nan, -math.inf, 3.0]), 500, 800, None),
    (transfer([0.9] * 3), 4000, 10000, None),                   # no bin in range
])
def test_band_mean(t, lo, hi, expected):
    got = hallsense._band_mean(t, lo, hi, t.mag_db)
    assert got == expected and (got is None or type(got) is float)
    assert ref.band_mean(t.freqs_hz, t.mag_db, t.coherence, lo, hi, t.mag_db) == expected


def test_band_mean_averages_the_given_values_on_the_same_bins():
    t = transfer([0.9, 0.6, 0.2, 0.8])
    assert hallsense._band_mean(t, 500, 800, t.coherence) == pytest.approx((0.9 + 0.6 + 0.8) / 3)


class Sig:
    def __init__(self, centers, curve):
        self.centers_hz, self.curve_db = centers, curve


@pytest.mark.parametrize("sig, lo, hi, expected", [
    (Sig(ref.CENTERS, (None,) * 21), 125, 315, None),
    (Sig(ref.CENTERS, (None,) * 4 + (2.5,) + (None,) * 16), 125, 315, 2.5),
    (Sig(ref.CENTERS, tuple(range(21))), 2500, 6300, 18.0),
    (Sig((125.0, 160.0), (1.0, 2.0, 100.0)), 0, 1e9, 1.5),      # stops at the shorter
])
def test_signature_band_mean(sig, lo, hi, expected):
    assert hallsense._signature_band_mean(sig, lo, hi) == expected


# ---- room features --------------------------------------------------------------------------------

def test_room_features_keys_in_order_when_nothing_is_measurable():
    features = hallsense.room_features(np.zeros(64), noise(64, 1), 8000)
    assert list(features) == KEYS and all(v is None for v in features.values())


@pytest.mark.parametrize("sr, seconds, rt60", [(16000, 20, 0.4), (6000, 12, 0.6)])
def test_room_features_match_the_transcription(sr, seconds, rt60):
    x, y = reverberant(rt60, sr=sr, seconds=seconds, seed=3)
    got = hallsense.room_features(x, y, sr)
    want, bounds = ref.room_features(x, y, sr), ref.room_feature_bounds(x, y, sr)
    assert list(got) == KEYS
    for key in KEYS:
        assert (got[key] is None) == (want[key] is None), key
        if want[key] is not None:
            assert type(got[key]) is float
            assert_within(got[key], want[key], bounds[key], f"{key}: ")
    assert got["decay_sec"] is not None and got["coherence_mean"] > 0.5
    if sr < 8000:
        assert got["hf_tilt_db"] is None


def test_room_features_with_an_unreliable_mid_band():
    # Incoherent signals: the transfer keys are None, the signature keys still measured.
    x, y = noise(8000 * 20, 4), noise(8000 * 20, 5)
    features = hallsense.room_features(x, y, 8000)
    assert [features[k] for k in ("low_buildup_db", "hf_tilt_db", "coherence_mean", "level_db",
                                  "decay_sec")] == [None] * 5
    assert features["low_mid_bump_db"] is not None and features["signature_spread_db"] is not None


def test_room_features_refuses_a_rate_too_low_for_a_block():
    with pytest.raises(ValueError, match="^Servono almeno due campioni per blocco$"):
        hallsense.room_features(noise(64, 1), noise(64, 2), 1.0)


def test_concurrent_calls_agree():
    x, y = reverberant(0.3, sr=8000, seconds=6, seed=5)

    def answers():
        t = hallsense.estimate_transfer(x, y, 8000)
        return (hallsense.room_features(x, y, 8000), t.mag_db.tolist(),
                hallsense.spectral_signature(x, y, 8000, block_sec=0.25))

    assert_threads_agree(answers, threads=4, rounds=3)
