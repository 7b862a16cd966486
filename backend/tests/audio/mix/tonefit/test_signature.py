"""Reading a room signature for the fit, and the statistics of its level curve."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

import tonefit_reference as ref
from fpbound import U
from vontra_ko.modules.audio.mix import tonefit as tf


def sig(centers, curve, **optional):
    """A signature-shaped object; n_blocks and spread_db only when given."""
    return SimpleNamespace(centers_hz=centers, curve_db=curve, **optional)


C3 = (100.0, 1000.0, 5000.0)
L3 = (0.5, 0.0, -1.0)


@pytest.mark.parametrize("signature, expected", [
    (sig((1000,), (2.5,)), ([1000.0], [2.5], [])),
    (sig([100.0, 200.0, 200.0], [1.0, 1.0, 1.0]), None),
    (sig((1000.0, 24000.0), (1.0, 2.0)), ([1000.0, 24000.0], [1.0, 2.0], [])),
    (sig((1000.0, 24000.5), (1.0, 2.0)), None),
    (sig((0.0, 1000.0), (1.0, 2.0)), None),
    (sig((), ()), None),
    (sig(C3, (1.0, 2.0)), None),
    (sig(C3, L3, n_blocks=60), ([100.0, 1000.0, 5000.0], [0.5, 0.0, -1.0], [])),
    (sig(C3, L3, n_blocks=np.int64(61)), ([100.0, 1000.0, 5000.0], [0.5, 0.0, -1.0], [])),
    (sig(C3, L3, n_blocks=59), None),
    (sig(C3, L3, n_blocks=True), None),
    (sig(C3, L3, n_blocks=60.0), None),
    (sig(C3, L3, n_blocks=None, spread_db=None), ([100.0, 1000.0, 5000.0], [0.5, 0.0, -1.0], [])),
    (sig((50.0, 63.0, 80.0), (1.0, 1.0, 1.0)), None),
    # Two of four reliable bands missing pass, three do not; 80 Hz does not count.
    (sig((80.0, 100.0, 200.0, 400.0, 6300.0), (None, None, 1.0, None, 2.0)),
     ([80.0, 100.0, 200.0, 400.0, 6300.0], [None, None, 1.0, None, 2.0], [])),
    (sig((100.0, 200.0, 400.0, 6300.0), (None, None, None, 2.0)), None),
    (sig(C3, L3, spread_db=(1.0, None, 2)), ([100.0, 1000.0, 5000.0], [0.5, 0.0, -1.0], [1.0, 2.0])),
    (sig(C3, L3, spread_db=(1.0, 2.0)), None),
    (sig(C3, L3, spread_db=(0.0, 0.0, -0.1)), None),
    (sig(C3, L3, spread_db=(None, None, None)), ([100.0, 1000.0, 5000.0], [0.5, 0.0, -1.0], [])),
    # The block count rejects before the spread is converted.
    (sig(C3, L3, n_blocks=59, spread_db=(math.nan, 0.0, 0.0)), None),
])
def test_read_signature(signature, expected):
    assert tf._read_signature(signature) == expected
    assert ref.read_signature(signature) == (None if expected is None else tuple(expected))


@pytest.mark.parametrize("signature, error, message", [
    (sig(C3, (math.nan, 0.0)), ValueError, "La misura deve essere finita"),   # also with unequal counts
    (sig((100.0, True, 300.0), L3), ValueError, "La misura deve essere un numero reale"),
    (sig(C3, L3, spread_db=(1.0, "2", 3.0)), ValueError, "La misura deve essere un numero reale"),
    (SimpleNamespace(curve_db=L3), AttributeError, "centers_hz"),
    (sig(C3, 5), TypeError, "not iterable"),
])
def test_read_signature_errors(signature, error, message):
    with pytest.raises(error, match=message):
        tf._read_signature(signature)


def test_optional_fields_swallow_only_a_missing_attribute():
    class Broken:
        centers_hz, curve_db = C3, L3

        @property
        def n_blocks(self):
            raise KeyError("n_blocks")
    with pytest.raises(KeyError):
        tf._read_signature(Broken())


def test_every_centre_and_level_is_read_before_any_rejection():
    read = []

    def gen(values):
        for v in values:
            read.append(v)
            yield v
    assert tf._read_signature(sig(gen([0.0, 5.0]), gen([1.0, None, 3.0]))) is None
    assert read == [0.0, 5.0, 1.0, None, 3.0]


@pytest.mark.parametrize("values, expected", [
    ((), None), ((None, None), None), ((1.0, None, 2.0), 1.5), ((1e16, 1.0, -1e16), 1 / 3), ((2, 3), 2.5),
])
def test_mean(values, expected):
    assert tf._mean(values) == expected
    assert tf._mean(iter(values)) == expected


@pytest.mark.parametrize("curve, expected", [
    ((1.0, None, 3.0, 5.0), [1.0, None, 4.0, 4.0]), ((2.0,), [2.0]), ((), []),
])
def test_smooth(curve, expected):
    assert tf._smooth(curve) == expected


@pytest.mark.parametrize("limits, expected", [((125.0, 315.0), 2.0), ((20.0, 50.0), None), ((400.0, 400.0), 9.0)])
def test_region_mean(limits, expected):
    assert tf._region_mean((100.0, 125.0, 160.0, 315.0, 400.0), (9.0, 1.0, None, 3.0, 9.0), limits) == expected


@pytest.mark.parametrize("centers, curve, excess, expected", [
    ((160.0, 250.0), (1.0, 1.0), 1.0, math.exp((math.log(160.0) + math.log(250.0)) / 2)),
    ((125.0, 160.0, 200.0, 250.0, 315.0), (4.0, -2.0, 2.0, None, 0.0), 1.0,
     math.exp((4 * math.log(125.0) + 2 * math.log(200.0)) / 6)),
    ((100.0, 500.0), (1.0, 9.0), 1.0, 140.0),
    ((50.0, 400.0), (9.0, 1.0), 1.0, 320.0),
    ((125.0, 160.0, 200.0), (-4.0, 2.0, -1.0), -1.5, 140.0),
    ((160.0, 250.0, 300.0), (-1.0, -1.0, 5.0), 0.0, 200.0),   # excess 0 weighs the negative side
])
def test_centroid(centers, curve, excess, expected):
    # exp of a weighted mean of logs (|y| < ln 500): the logs, the sums of at most five terms
    # and the quotient move y by 8u·|y| on either side, which exp turns into a relative error
    assert tf._centroid(centers, curve, excess) == pytest.approx(expected, rel=2 * (8 * math.log(500) + 1) * U)
    assert tf._centroid(centers, curve, excess) == ref.centroid(centers, curve, excess)


def test_centroid_without_weight_divides_by_zero():
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        tf._centroid((200.0, 250.0), (-1.0, None), 1.0)


@pytest.mark.parametrize("args, expected", [
    ((2.0, 0.7, 6.0, 4.0), -1.5), ((1.25, 1.0, 6.0, 4.0), -1.0), ((1.75, 1.0, 6.0, 4.0), -2.0),
    ((20.0, 1.0, 6.0, 4.0), -6.0), ((-5.0, 1.0, 6.0, 4.0), 4.0), ((-10.0, 0.7, 6.2, 4.9), 4.5),
    ((-3.0, 1.0, 6.2, 0.3), 0.0), ((0.25, 1.0, 6.0, 4.0), 0.0), ((0.75, 1.0, 6.0, 4.0), -1.0),
])
def test_correction_gain(args, expected):
    out = tf._correction_gain(*args)
    assert type(out) is float and repr(out) == repr(ref.correction_gain(*args)) and out == expected


def test_helpers_match_the_python_statement_on_random_curves():
    rng = np.random.default_rng(7)
    centers = [63.0, 80.0, 100.0, 125.0, 160.0, 200.0, 250.0, 315.0, 400.0, 500.0, 630.0]
    for draw in range(300):
        curve = [None if rng.random() < 0.2 else float(rng.normal(0.0, 6.0)) for _ in centers]
        smoothed = tf._smooth(curve)
        assert smoothed == ref.smooth(curve), f"seed 7, draw {draw}"
        for limits in ((125.0, 315.0), (63.0, 100.0)):
            assert tf._region_mean(centers, smoothed, limits) == ref.region_mean(centers, smoothed, limits), \
                f"seed 7, draw {draw}"
        excess = float(rng.normal(0.0, 4.0))
        try:
            expected = ref.centroid(centers, smoothed, excess)
        except ZeroDivisionError:
            with pytest.raises(ZeroDivisionError):
                tf._centroid(centers, smoothed, excess)
        else:
            assert tf._centroid(centers, smoothed, excess) == expected, f"seed 7, draw {draw}"
        args = (excess, float(rng.uniform(0, 1)), float(rng.uniform(0, 8)), float(rng.uniform(0, 8)))
        assert repr(tf._correction_gain(*args)) == repr(ref.correction_gain(*args)), f"seed 7, draw {draw}"
