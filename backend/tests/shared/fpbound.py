"""The error bounds that the tolerances of the floating-point comparisons come from, so that a
comparison holds on whatever code paths the processor makes the libraries take (FFTW's, numpy's
and the C library's vector variants, or none) and still catches a real fault.

U is float64's unit roundoff; a sum of n terms in any order is off by at most (n - 1)·U times
the sum of their sizes (Higham, Accuracy and Stability of Numerical Algorithms, 4.2).
"""

from __future__ import annotations

import math

import numpy as np

U = 2.0 ** -53  # float64's unit roundoff: a correctly rounded operation is within U of exact
U32 = 2.0 ** -24  # float32's


def prime_factors(n: int) -> list[int]:
    """n's prime factors with their multiplicity (none for 0 and 1)."""
    found, p = [], 2
    while p * p <= n:
        while n % p == 0:
            found.append(p)
            n //= p
        p += 1
    return found + ([n] if n > 1 else [])


def fft_error(n: int, u: float = U) -> float:
    """A bound on the error of any bin of an n-point transform, relative to the norm of all its
    bins (‖X‖₂ = √n·‖x‖₂ for the forward transform), whatever library computes it and however.

    Each radix-p pass computes p-point sums of products with twiddles that are off by at most
    2u: at most (p + 4)·2u of the pass's norm, which the passes keep (Higham, 24.1, for p = 2:
    log2(n)·(u + γ4·(√2 + u)), within this). Libraries that do a large prime factor by Rader's
    or Bluestein's convolution stay within the direct pass's p terms too.
    """
    return sum((p + 4) * 2 * u for p in prime_factors(n)) if n > 1 else 2 * u


def pearson_bound(a, b):
    """How far two computations of a and b's correlation may lie apart, in any order of summing.

    The means of n values are within n·u of the largest, so each centred value within
    e = (n + 2)·u·max|x|; the centred sums S_ab, S_aa, S_bb are then within
    √n·(e_b·√S_aa + e_a·√S_bb) + n·e_a·e_b + (n + 1)·u·√(S_aa·S_bb) of themselves (Cauchy-Schwarz),
    which moves r = S_ab/√(S_aa·S_bb) by that over √(S_aa·S_bb), and by |r|/2 of the other two
    sums' relative errors; three roundings more. Twice that, one for each side.
    """
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    da, db = a - a.mean(), b - b.mean()
    saa, sbb = math.fsum(da * da), math.fsum(db * db)
    if saa == 0 or sbb == 0:
        return math.inf
    r = abs(math.fsum(da * db)) / math.sqrt(saa * sbb)
    return pearson_bound_of(len(a), np.abs(a).max(), math.sqrt(saa), np.abs(b).max(), math.sqrt(sbb), r)


def pearson_bound_of(n, max_a, norm_a, max_b, norm_b, r=1.0):
    """pearson_bound from n, each side's largest size and centred norm (a lower bound of it
    serves), and the correlation's size (1 serves)."""
    if norm_a == 0 or norm_b == 0:
        return math.inf
    ra, rb = (n + 2) * U * max_a / norm_a, (n + 2) * U * max_b / norm_b
    cross = math.sqrt(n) * (ra + rb) + n * ra * rb + (n + 1) * U
    own = 2 * math.sqrt(n) * (ra + rb) + n * (ra * ra + rb * rb) + 2 * (n + 1) * U
    return 2 * (cross + r * own / 2 + 3 * U)


def least_window_norm(x, n):
    """A lower bound of the centred norms of x's windows of n values, from running sums: their
    own error is within 2·len(x)·u of the sums of squares, taken off."""
    x = np.asarray(x, dtype=np.float64)
    sums = np.concatenate(([0.0], np.cumsum(x)))
    squares = np.concatenate(([0.0], np.cumsum(x * x)))
    s, q = sums[n:] - sums[:-n], squares[n:] - squares[:-n]
    slack = 4 * (len(x) + 2) * U * squares[-1]
    return math.sqrt(max(float((q - s * s / n).min()) - slack, 0.0))


def mean_square_db_bound(n, exact_sums=False):
    """How far two computations of a level 10·log10 of a mean square of n samples (within ±180
    dB) may lie apart: each side's sum of n squares within (n + 2)·u of itself in any order,
    or exactly summed (samples of 16 bits or fewer: every partial sum is exact), the channels'
    mean, the division and the square root 3u more: 10/ln 10 of that in dB; log10 and the
    scaling 3u of the level each."""
    sums = 0 if exact_sums else n + 2
    return 2 * (10 / math.log(10) * (sums + 3) * U + 3 * U * 180)


def smooth_fft_error(n_max: int, u: float = U) -> float:
    """fft_error for any 7-smooth length up to n_max, the lengths the FFT facility and scipy
    choose: a radix-p pass adds (p + 4)·2u for log2(p) doublings, at most 12u per doubling."""
    return 12 * u * math.log2(max(n_max, 2))


def correlation_error(a, c, n_max: int) -> float:
    """A bound on each lag's error of a cross-correlation of a and c computed through transforms
    of a length up to n_max: two forward transforms and the inverse, each within
    smooth_fft_error of their norms (√n·‖a‖, √n·‖c‖), the products 2u more; every lag is then
    within that of √n·‖a‖·‖c‖ (no bin of a transform exceeds √n times its input's norm)."""
    norm = float(np.linalg.norm(a)) * float(np.linalg.norm(c))
    return (3 * smooth_fft_error(n_max) + 4 * U) * math.sqrt(n_max) * norm


def ncc_curve_bound(clip, ref, lags):
    """Per lag, how far two computations of the normalised correlation of clip with each window
    of ref may lie apart when one correlates through transforms and the other sums directly:
    the transforms' error over the window's and the clip's centred norms, and pearson_bound."""
    clip, ref = np.asarray(clip, dtype=np.float64), np.asarray(ref, dtype=np.float64)
    m = len(clip)
    error = correlation_error(ref - ref.mean(), clip - clip.mean(), 2 * (len(ref) + m))
    cc = math.sqrt(math.fsum((clip - clip.mean()) ** 2))
    out = np.zeros(len(lags))
    for i, k in enumerate(lags):
        w = ref[k:k + m]
        sw = math.sqrt(math.fsum((w - w.mean()) ** 2))
        out[i] = math.inf if sw == 0 or cc == 0 else 2 * error / (sw * cc) + pearson_bound(clip, w)
    return out


def assert_within(got, want, bound, what: str = "") -> None:
    """got equals want where want is nan or infinite (same sign), and lies within bound of it
    elsewhere; a failure names the worst element and how far beyond its bound it lies."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    bound = np.broadcast_to(np.asarray(bound, dtype=np.float64), want.shape)
    assert got.shape == want.shape, f"{what}shapes {got.shape} and {want.shape}"
    finite = np.isfinite(want)
    assert np.array_equal(got[~finite], want[~finite], equal_nan=True), f"{what}non-finite values differ"
    if not finite.any():
        return
    excess = np.abs(got[finite] - want[finite]) - bound[finite]
    worst = int(excess.argmax())
    at = np.argwhere(finite)[worst]
    assert excess[worst] <= 0, (f"{what}{got[finite][worst]!r} against {want[finite][worst]!r} at {tuple(at)}: "
                                f"{excess[worst]:.3g} beyond its bound {bound[finite][worst]:.3g}")


def db_of_relative(relative):
    """How far in dB (20·log10 of an amplitude) a relative error moves a level, first order."""
    return 20 / math.log(10) * np.asarray(relative)
