"""The corrective EQ fit: its guard, the grade, the bands and their order, the residual, the
band limit, and the result record; against the plain-Python statement on random signatures."""

import dataclasses
import math
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

import tonefit_reference as ref
from fpbound import U
from vontra_ko.modules.audio.mix import tonefit as tf
from vontra_ko.modules.audio.mix.document import HighshelfBand, LowshelfBand, PeakingBand

CENTERS = (63.0, 80.0, 100.0, 125.0, 160.0, 200.0, 250.0, 315.0, 400.0, 500.0, 630.0, 800.0, 1000.0,
           1250.0, 1600.0, 2000.0, 2500.0, 3150.0, 4000.0, 5000.0, 6300.0)


def signature(deep=0.0, low_mid=0.0, high=0.0, spread=(1.0,) * 21, n_blocks=65):
    """21 bands: 63-80 Hz at `deep`, 100-400 Hz at `low_mid`, 500-1600 Hz at 0 and 2-6.3 kHz at
    `high`, so the smoothed low-mid and high means are exactly `low_mid` and `high`."""
    curve = (deep,) * 2 + (low_mid,) * 7 + (0.0,) * 6 + (high,) * 6
    return SimpleNamespace(centers_hz=CENTERS, curve_db=curve, n_blocks=n_blocks, spread_db=spread)


def as_tuple(fit):
    return None if fit is None else (fit.bands, fit.low_mid_excess_db, fit.high_excess_db, fit.residual_db,
                                     fit.confidence)


def same(a, b):
    return repr(a) == repr(b)


class Raising:
    """A signature whose curve fails while it is read."""

    def __init__(self, error):
        self.centers_hz = CENTERS
        self.error = error

    @property
    def curve_db(self):
        raise self.error


@pytest.mark.parametrize("sig, kwargs", [
    (object(), {"strength": -0.1}),             # limits before the signature
    (signature(low_mid=4.0), {"max_cut_db": -1}),
    (signature(low_mid=4.0), {"strength": True}),
    (signature(low_mid=4.0), {"strength": "0.5"}),
    (signature(low_mid=4.0), {"max_boost_db": math.nan}),
    (SimpleNamespace(curve_db=(0.0,)), {}),     # no centers_hz
    (signature(n_blocks=10), {}),               # unusable
    (signature(spread=(1.0, "x") + (1.0,) * 19), {}),
    (Raising(ZeroDivisionError()), {}), (Raising(OverflowError()), {}), (Raising(UnicodeError()), {}),
])
def test_failures_give_none(sig, kwargs):
    assert tf.fit_tonefit(sig, **kwargs) is None


@pytest.mark.parametrize("error", [IndexError("x"), KeyError("x"), MemoryError(), RuntimeError("x")])
def test_other_errors_reach_the_caller(error):
    with pytest.raises(type(error)):
        tf.fit_tonefit(Raising(error))


def test_call_errors_are_not_guarded():
    with pytest.raises(TypeError):
        tf.fit_tonefit(signature(), 0.7)
    with pytest.raises(TypeError):
        tf.fit_tonefit(sig=signature())


def test_a_refusing_band_constructor_gives_none(monkeypatch):
    def refuse(**kwargs):
        raise ValueError("banda rifiutata")
    monkeypatch.setattr(tf, "PeakingBand", refuse)
    assert tf.fit_tonefit(signature(low_mid=4.0)) is None
    assert tf.fit_tonefit(signature(high=4.0)).bands == (HighshelfBand(freq=3000.0, gain_db=-3.0),)


@pytest.mark.parametrize("spread, confidence, gain", [
    ((4.0,) * 21, "good", -2.0),
    ((3.0, 5.0) + (None,) * 19, "good", -2.0),
    ((3.0, 5.5) + (None,) * 19, "weak", -1.0),
    ((None,) * 21, "weak", -1.0),
    (None, "weak", -1.0),
])
def test_grade_and_low_mid_gain(spread, confidence, gain):
    fit = tf.fit_tonefit(signature(deep=-3.0, low_mid=3.0, spread=spread))
    assert fit.confidence == confidence and fit.low_mid_excess_db == 3.0
    assert [(type(b), b.gain_db, b.q) for b in fit.bands] == [(PeakingBand, gain, 1.0)]
    assert 140.0 <= fit.bands[0].freq <= 320.0


@pytest.mark.parametrize("sig, kinds", [
    (signature(low_mid=1.5), ["peaking"]),
    (signature(low_mid=-1.5), ["peaking"]),
    (signature(low_mid=1.49), []),
    (signature(deep=3.0, low_mid=3.0), ["peaking", "lowshelf"]),
    (signature(deep=-8.0, low_mid=-8.0), ["peaking"]),
    (signature(deep=4.0, low_mid=4.0, high=-4.0), ["peaking", "highshelf", "lowshelf"]),
])
def test_which_bands_and_in_what_order(sig, kinds):
    fit = tf.fit_tonefit(sig, strength=1.0)
    assert [b.type for b in fit.bands] == kinds
    # Means of exactly summed neighbours (one division each), then the region's mean of them:
    # within 4u of the largest level of the curve.
    assert fit.low_mid_excess_db == pytest.approx(sig.curve_db[4], abs=4 * U * max(map(abs, sig.curve_db)))


def test_all_three_bands():
    fit = tf.fit_tonefit(signature(deep=4.0, low_mid=4.0, high=-4.0))
    assert fit.bands[1:] == (HighshelfBand(freq=3000.0, gain_db=3.0), LowshelfBand(freq=90.0, gain_db=-3.0))
    assert fit.bands[0].gain_db == -3.0
    assert len(fit.residual_db) == 21 and all(type(v) is float for v in fit.residual_db)


@pytest.mark.parametrize("kwargs", [{"strength": 0.0}, {"max_cut_db": 0.0, "max_boost_db": 0.0}])
def test_no_correction_leaves_the_smoothed_curve(kwargs):
    sig = signature(deep=4.0, low_mid=4.0, high=-4.0)
    sig.curve_db = (None,) + sig.curve_db[1:9] + (-0.0,) + sig.curve_db[10:]
    fit = tf.fit_tonefit(sig, **kwargs)
    assert fit.bands == ()
    assert list(fit.residual_db) == tf._smooth(sig.curve_db)
    assert fit.residual_db[0] is None and all(type(v) is float for v in fit.residual_db[1:])


def test_a_region_without_values_is_none():
    curve = (1.0,) * 16 + (None,) * 5
    fit = tf.fit_tonefit(SimpleNamespace(centers_hz=CENTERS, curve_db=curve))
    assert fit.high_excess_db is None and fit.confidence == "weak"
    assert [v is None for v in fit.residual_db] == [v is None for v in curve]


def test_the_result_record():
    fit = tf.fit_tonefit(signature(low_mid=3.0))
    assert [f.name for f in dataclasses.fields(tf.Tonefit)] == [
        "bands", "low_mid_excess_db", "high_excess_db", "residual_db", "confidence"]
    assert type(fit.bands) is tuple and type(fit.residual_db) is tuple
    with pytest.raises(dataclasses.FrozenInstanceError):
        fit.confidence = "weak"
    assert fit == tf.fit_tonefit(signature(low_mid=3.0))
    assert tf.MeasuredBand.__args__ == (PeakingBand, LowshelfBand, HighshelfBand)


def test_constants():
    floats = dict(DEFAULT_SAMPLE_RATE_HZ=48000.0, DEFAULT_STRENGTH=0.7, DEFAULT_MAX_CUT_DB=6.0,
                  DEFAULT_MAX_BOOST_DB=4.0, CONFIDENCE_SPREAD_DB=4.0, WEAK_STRENGTH_FACTOR=0.5,
                  CORRECTION_THRESHOLD_DB=1.5, DEEP_CUT_THRESHOLD_DB=3.0, LOW_MID_Q=1.0,
                  HIGH_SHELF_FREQ_HZ=3000.0, LOW_SHELF_FREQ_HZ=90.0, MAX_MISSING_FRACTION=0.5, GAIN_STEP_DB=0.5)
    ranges = dict(LOW_MID_MEAN_RANGE_HZ=(125.0, 315.0), HIGH_MEAN_RANGE_HZ=(2500.0, 6300.0),
                  DEEP_MEAN_RANGE_HZ=(63.0, 100.0), RELIABLE_RANGE_HZ=(100.0, 6300.0),
                  LOW_MID_CENTROID_RANGE_HZ=(100.0, 400.0), LOW_MID_CENTER_LIMITS_HZ=(140.0, 320.0))
    ints = dict(MIN_BLOCKS=60, SMOOTHING_BANDS=3, MAX_TONEFIT_BANDS=3)
    for table, kind in ((floats, float), (ranges, tuple), (ints, int)):
        for name, value in table.items():
            got = getattr(tf, name)
            assert type(got) is kind and got == value, name
    assert all(type(v) is float for name in ranges for v in getattr(tf, name))


def random_signature(rng):
    n = int(rng.integers(15, 22))
    centers = CENTERS[21 - n:]
    curve = [None if rng.random() < 0.15 else float(rng.normal(0.0, 4.0)) for _ in centers]
    spread = [None if rng.random() < 0.2 else float(abs(rng.normal(3.0, 2.0))) for _ in centers]
    return SimpleNamespace(centers_hz=centers, curve_db=curve, n_blocks=int(rng.integers(55, 90)),
                           spread_db=spread if rng.random() < 0.9 else None)


def test_matches_the_python_statement_on_random_signatures():
    rng = np.random.default_rng(11)
    for draw in range(400):
        sig = random_signature(rng)
        kwargs = dict(strength=float(rng.uniform(0.0, 1.2)), max_cut_db=float(rng.uniform(-0.5, 8.0)),
                      max_boost_db=float(rng.uniform(0.0, 8.0)))
        assert same(as_tuple(tf.fit_tonefit(sig, **kwargs)), ref.fit_tonefit(sig, **kwargs)), f"seed 11, draw {draw}"


def test_two_bands_at_most_when_the_document_allows_two_and_no_probe_loaded():
    code = textwrap.dedent("""
        from types import SimpleNamespace
        from vontra_ko.modules.audio.mix import document
        document.MAX_EQ_BANDS = 2
        from vontra_ko.modules.audio.mix import tonefit as tf
        import sys
        assert "vontra_ko.modules.audio.mix.hallsense" not in sys.modules   # the fit never loads the probe
        import tonefit_reference as ref
        curve = (4.0,) * 9 + (0.0,) * 6 + (-4.0,) * 6
        sig = SimpleNamespace(centers_hz=%r, curve_db=curve, n_blocks=65, spread_db=(1.0,) * 21)
        fit = tf.fit_tonefit(sig)
        assert tf.MAX_TONEFIT_BANDS == 2, tf.MAX_TONEFIT_BANDS
        assert [b.type for b in fit.bands] == ["peaking", "highshelf"], fit.bands
        expected = ref.fit_tonefit(sig, max_bands=2)
        assert repr(fit.residual_db) == repr(expected[3]), (fit.residual_db, expected[3])
        print("ok")
    """ % (CENTERS,))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(ref.__file__), *sys.path])
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stderr
