"""Random draws for the tests whose bits are the same on any x86-64 processor.

numpy's normal, gamma and exponential draws are made of the generator's integers with correctly
rounded operations (their ziggurats' tails take log1p, which the C library computes one way on
every processor; exp and log only decide between candidates, where a variant's last bit could
change a decision once in some 1e16 draws), and so are the same on every processor. Its
lognormal draws are e to a normal draw, and the C library's exp has AVX2/FMA variants and plain
ones that round some values differently, as do Python's random.gauss (log, cos and sin) and
C++'s std::normal_distribution (log). `lognormal` here draws the same normal values from the same
generator and takes an exp made of correctly rounded operations only (the C++ tests' draws,
src/testing/include/testing/draws.h, take the same one): the same values as numpy's but for the
last bit of a few, on every processor.
"""

from __future__ import annotations

import numpy as np

_LN2_HI = 6.93147180369123816490e-01  # ln 2's leading bits: k·_LN2_HI is exact for |k| < 2^20
_LN2_LO = 1.90821492927058770002e-10  # the rest of ln 2
_LOG2E = 1.44269504088896338700


def exp(x):
    """e^x, elementwise, within a few ulps: x = k·ln 2 + r with |r| <= ln 2 / 2 (Cody and Waite's
    two parts of ln 2), e^r by its Taylor series to r^14 (the rest is under 1e-18 of it), times
    2^k; made of +, -, *, / and the exact rint and ldexp only."""
    x = np.asarray(x, dtype=np.float64)
    k = np.rint(np.clip(x, -746.0, 710.0) * _LOG2E)
    r = (x - k * _LN2_HI) - k * _LN2_LO
    p = np.ones_like(r)
    for n in range(14, 0, -1):
        p = 1 + p * r / n
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        out = np.ldexp(p, k.astype(np.int64))
    out = np.where(x > 709.8, np.inf, np.where(x < -745.2, 0.0, out))
    return np.where(np.isnan(x), x, out)


def lognormal(rng: np.random.Generator, mean=0.0, sigma=1.0, size=None):
    """rng.lognormal(mean, sigma, size), the same on every processor: e^(mean + sigma·z) of the
    same normal draws z, through `exp`."""
    return exp(rng.normal(mean, sigma, size))
