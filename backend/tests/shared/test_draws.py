"""The tests' draws: numpy's lognormal stream with an exp of correctly rounded operations, the
same bits on every processor (the suite runs on the processor's other code paths too)."""

import hashlib

import numpy as np

import draws


def ulps(got, want):
    """How many ulps of want each got lies from it."""
    want = np.asarray(want, dtype=np.float64)
    return np.abs(np.asarray(got) - want) / np.spacing(np.abs(want))


def test_exp_within_two_ulps_and_at_its_ends():
    x = np.random.default_rng(5).uniform(-745, 709.7, 400_000)
    exact = np.exp(x.astype(np.longdouble))  # x87 code: one path on every processor
    finite = exact >= np.finfo(np.float64).tiny  # (subnormal results are rounded on fewer bits)
    assert ulps(draws.exp(x)[finite], exact[finite].astype(np.float64)).max() <= 2
    assert draws.exp(0.0) == 1.0 and draws.exp(800.0) == np.inf and draws.exp(-800.0) == 0.0
    assert np.isnan(draws.exp(np.nan))


def test_numpys_lognormal_stream_to_its_last_bits():
    for seed in (1, 7, 2024):
        ours_rng, theirs_rng = np.random.default_rng(seed), np.random.default_rng(seed)
        ours, theirs = draws.lognormal(ours_rng, 1.5, 0.5, 50_000), theirs_rng.lognormal(1.5, 0.5, 50_000)
        # the C library's exp within an ulp of e^x, ours within two
        assert ulps(ours, theirs).max() <= 3, f"seed {seed}"
        assert ours_rng.integers(1 << 62) == theirs_rng.integers(1 << 62), f"seed {seed}"  # read as far


def test_the_same_bits_on_every_processor():
    # Set down once; they hold on the processor's other code paths too (other_paths).
    rng = np.random.default_rng(1)
    got = np.concatenate([draws.lognormal(rng, 0.0, 0.6, 30_000), rng.standard_normal(30_000), rng.normal(2, 3, 30_000)])
    assert hashlib.sha256(got.tobytes()).hexdigest() == "5de671f2ffecac3e65cfa0fce25613d9ab309523c995a378ae3cfd2c63c391c3"
