"""Floating-point comparisons with tolerances under 1e-9, with and without their source."""

import functools
import math
import unittest

import numpy as np
import pytest
from numpy.testing import assert_allclose as close

TIGHT = 1e-12
SCALED = 3 * TIGHT
U = 2.0 ** -53  # float64's unit roundoff


def ways_around(ours, theirs, n, scale):
    np.testing.assert_allclose(ours, theirs, rtol=1e-12)  # finds: tolerance
    close(ours, theirs, 1e-13)  # finds: tolerance
    close(ours, theirs, rtol=0, atol=TIGHT)  # finds: tolerance
    close(ours, theirs, atol=SCALED * scale)  # finds: tolerance
    close(ours, theirs, atol=1e-12 * scale)  # finds: tolerance
    close(ours, theirs, atol=scale / 1e12)  # finds: tolerance
    close(ours, theirs, atol=1e-6 if n < 10 else 1e-11)  # finds: tolerance
    assert ours == pytest.approx(theirs, abs=1e-10)  # finds: tolerance
    assert ours == pytest.approx(theirs, 2 ** -40)  # finds: tolerance
    assert math.isclose(ours, theirs, rel_tol=1e-15)  # finds: tolerance
    assert np.allclose(ours, theirs, 0, 1e-14)  # finds: tolerance
    assert np.isclose(ours, theirs, rtol=4 * np.finfo(np.float64).eps).all()  # finds: tolerance
    np.testing.assert_array_almost_equal(ours, theirs, decimal=12)  # finds: tolerance
    assert abs(ours - theirs) < 1e-12  # finds: tolerance
    assert np.abs(ours - theirs).max() <= TIGHT * scale  # finds: tolerance
    assert 1e-12 > abs(ours - theirs)  # finds: tolerance
    assert abs(theirs) < 1e-12  # finds: tolerance
    assert np.linalg.norm(ours - theirs) < 1e-11  # finds: tolerance
    assert math.hypot(ours - theirs, 0.0) <= 1e-12  # finds: tolerance
    assert np.all(np.abs(np.subtract(ours, theirs) - (ours - theirs)) <= math.ulp(1.0))  # finds: tolerance
    close(ours, theirs,  # finds: tolerance
          rtol=1e-12)
    kw = dict(rtol=0, atol=1e-13)
    close(ours, theirs, **kw)  # finds: tolerance
    close(ours, theirs, **{"rtol": 1e-14})  # finds: tolerance
    near = functools.partial(np.testing.assert_allclose, rtol=1e-12)  # finds: tolerance
    near(ours, theirs)


class Case(unittest.TestCase):
    def test_places(self):
        self.assertAlmostEqual(1.0, 1.0, places=12)  # finds: tolerance
        self.assertAlmostEqual(1.0, 1.0, delta=1e-12)  # finds: tolerance
        self.assertAlmostEqual(1.0, 1.0, places=7)


def legitimate(ours, theirs, n, scale, tol):
    close(ours, theirs, rtol=1e-12)  # the sum of two correctly rounded terms: 2u
    # A running total of n terms is off by at most n·u of the total.
    close(ours, theirs, rtol=0, atol=n * U * scale)
    close(ours, theirs, rtol=0,
          atol=TIGHT)  # the C core and numpy add in the same order
    close(ours, theirs, rtol=1e-6)
    close(ours, theirs, rtol=0, atol=0)
    close(ours, theirs, atol=tol)
    assert ours == pytest.approx(theirs, abs=1e-3)
    assert math.isclose(ours, theirs)
    assert abs(ours - theirs) <= 0.5 / 48000
    assert abs(ours) < 1e-12  # a sum of cancelling exact halves: exactly zero, or one rounding
    assert ours - theirs < 1e-12 or n > 3
    np.testing.assert_array_almost_equal(ours, theirs, decimal=6)
    loose = dict(rtol=1e-6)
    close(ours, theirs, **loose)
    assert ours == theirs
