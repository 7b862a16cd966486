"""Peaks of the curve, the global search and the creation-time window search: thresholds at
equality, separation, window bounds of any size, and the defaults bound at load."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import draws
from vontra_ko.modules.corvane import config, seatmend as sm


def twice_recorded(seed=5, noise=(0.05, 0.3)):
    """A reference holding the clip's sound twice: at lag 200 cleanly and at lag 700 with
    more noise, so that the curve has two separate positive peaks."""
    rng = np.random.default_rng(seed)
    ref = draws.lognormal(rng, 0.0, 0.6, 1200)
    clip = draws.lognormal(rng, 0.0, 0.6, 100)
    ref[200:300] = clip + rng.normal(0.0, noise[0], 100)
    ref[700:800] = clip + rng.normal(0.0, noise[1], 100)
    return clip, ref


def test_peaks_are_separated_python_scalars_best_first():
    clip, ref = twice_recorded()
    peaks = sm.top_ncc_peaks(clip, ref, k=3)
    assert [lag for lag, _ in peaks[:2]] == [200, 700]
    assert all(type(lag) is int and type(v) is float for lag, v in peaks)
    assert peaks[0][1] > peaks[1][1] > 0.0 and abs(peaks[2][0] - 200) > 100 and abs(peaks[2][0] - 700) > 100
    assert sm.top_ncc_peaks(clip, ref, 1) == peaks[:1] and sm.top_ncc_peaks(clip, ref, k=0) == []
    wide = sm.top_ncc_peaks(clip, ref, k=2, min_sep_samples=600)
    assert wide[0] == peaks[0] and wide[1][0] > 800


def test_without_separation_the_neighbour_comes_next():
    # A smooth envelope: lags next to the match correlate almost as well. A negative
    # separation excludes the chosen lag as no separation does, never reporting it twice.
    rng = np.random.default_rng(6)
    ref = np.convolve(draws.lognormal(rng, 0.0, 0.6, 1300), np.ones(25) / 25, mode="valid")
    clip = ref[500:700].copy()
    for sep in (0, -3):
        (lag0, _), (lag1, _) = sm.top_ncc_peaks(clip, ref, k=2, min_sep_samples=sep)
        assert lag0 == 500 and abs(lag1 - 500) == 1
    (_, _), (lag1, _) = sm.top_ncc_peaks(clip, ref, k=2, min_sep_samples=3)
    assert abs(lag1 - 500) == 4


def test_global_search_floor_and_margin_hold_at_equality():
    clip, ref = twice_recorded()
    (lag0, v0), (_, v1) = sm.top_ncc_peaks(clip, ref)
    up = lambda x: math.nextafter(x, math.inf)
    assert sm.recover_global_argmax(clip, ref, floor=v0, margin=0.0) == (lag0, v0)
    assert sm.recover_global_argmax(clip, ref, floor=up(v0), margin=0.0) is None
    assert sm.recover_global_argmax(clip, ref, floor=0.0, margin=v0 - v1) == (lag0, v0)
    assert sm.recover_global_argmax(clip, ref, floor=0.0, margin=up(v0 - v1)) is None
    assert sm.recover_global_argmax(clip, ref, 0, 0) == (lag0, v0)  # ints work as thresholds


def test_a_lone_peak_leads_minus_one():
    # The reference is shorter than two clip lengths: one peak only, second = -1.0.
    rng = np.random.default_rng(1)
    ref = draws.lognormal(rng, 0.0, 0.6, 150)
    clip = ref[30:130].copy()
    (lag, v), = sm.top_ncc_peaks(clip, ref)
    assert lag == 30
    assert sm.recover_global_argmax(clip, ref, floor=0.5, margin=v + 1.0) == (30, v)
    assert sm.recover_global_argmax(clip, ref, floor=0.5, margin=math.nextafter(v + 1.0, math.inf)) is None


def test_window_search_bounds():
    clip, ref = twice_recorded()
    curve = sm.ncc_full_curve(clip, ref)[1]
    last = len(curve) - 1

    def best(lo, hi):
        k = lo + int(np.argmax(curve[lo:hi + 1]))
        return k, float(curve[k])

    assert sm.recover_ct_window(clip, ref, 690, 20, floor=0.0) == best(670, 710)
    assert sm.recover_ct_window(clip, ref, 450, 250, floor=0.0) == (200, curve[200])
    assert sm.recover_ct_window(clip, ref, 433, 0, floor=-1.0) == (433, curve[433])   # one lag only
    assert sm.recover_ct_window(clip, ref, -5, 10, floor=-1.0) == best(0, 5)            # cut at lag 0
    assert sm.recover_ct_window(clip, ref, last + 3, 4, floor=-1.0) == best(last - 1, last)
    assert sm.recover_ct_window(clip, ref, -50, 10, floor=-1.0) is None
    assert sm.recover_ct_window(clip, ref, last + 50, 10, floor=-1.0) is None
    assert sm.recover_ct_window(clip, ref, 300, -1, floor=-1.0) is None                # empty window
    # Bounds beyond int64, and float bounds (ceil / floor).
    assert sm.recover_ct_window(clip, ref, 2**70, 2**70, floor=-1.0) == best(0, last)
    assert sm.recover_ct_window(clip, ref, -(2**80), 2**80 + 10, floor=-1.0) == best(0, 10)
    assert sm.recover_ct_window(clip, ref, 199.5, 0.6, floor=-1.0) == (200, curve[200])
    assert sm.recover_ct_window(clip, ref, float("nan"), 3, floor=-1.0) is None
    assert sm.recover_ct_window(clip, ref, 0, float("inf"), floor=-1.0) == best(0, last)
    # The floor: a match below it is refused, equality passes.
    k, v = best(670, 710)
    assert sm.recover_ct_window(clip, ref, 690, 20, floor=v) == (k, v)
    assert sm.recover_ct_window(clip, ref, 690, 20, floor=math.nextafter(v, 2.0)) is None


def test_window_search_on_flat_and_empty_curves():
    ref = draws.lognormal(np.random.default_rng(0), 0.0, 0.6, 50)
    # A constant clip: all zeros, so only a floor at or below 0.0 finds the earliest lag.
    assert sm.recover_ct_window([0.4] * 10, ref, 20, 3) is None
    assert sm.recover_ct_window([0.4] * 10, ref, 20, 3, floor=0.0) == (17, 0.0)
    assert sm.recover_global_argmax([0.4] * 10, ref, floor=-1.0, margin=-5.0) is None
    assert sm.recover_ct_window(ref, ref[:10], 0, 100, floor=-1.0) is None
    assert sm.recover_ct_window([], ref, 0, 100, floor=-1.0) is None


def test_equal_values_in_a_window_give_the_earliest_lag():
    # A periodic reference: the clip matches every period equally well.
    ref = np.tile([1.0, 3.0, 2.0, 5.0], 10)
    clip = ref[:8]
    assert sm.recover_ct_window(clip, ref, 10, 6, floor=0.5)[0] == 4
    assert sm.top_ncc_peaks(clip, ref, k=2, min_sep_samples=2)[:2][0][0] == 0


def test_defaults_are_the_settings_seen_at_load():
    # Settings changed before the module loads become its defaults; changed after, they
    # change nothing. Extension modules load once per process, hence the subprocess.
    script = f"""
import sys
sys.path.insert(0, {os.path.dirname(draws.__file__)!r})  # the tests' shared helpers, as conftest.py puts them
import numpy as np
from vontra_ko.modules.corvane import config
config.GLOBAL_ARGMAX_MARGIN, config.TRUST_PLACEMENT_NCC_FLOOR = 0.0, 2.0
from vontra_ko.modules.corvane import seatmend as sm
import test_searches
clip, ref = test_searches.twice_recorded(noise=(0.05, 0.06))
config.GLOBAL_ARGMAX_MARGIN, config.TRUST_PLACEMENT_NCC_FLOOR = 0.1, 0.3
assert sm.recover_global_argmax(clip, ref)[0] == 200
assert sm.recover_ct_window(clip, ref, 200, 5) is None
"""
    subprocess.run([sys.executable, "-c", script], check=True, cwd=os.path.dirname(__file__))
    clip, ref = twice_recorded(noise=(0.05, 0.06))
    v0, v1 = (v for _, v in sm.top_ncc_peaks(clip, ref))
    assert 0.0 < v0 - v1 < config.GLOBAL_ARGMAX_MARGIN
    assert sm.recover_global_argmax(clip, ref) is None
    assert sm.recover_ct_window(clip, ref, 200, 5) == (200, v0)


def test_argument_errors():
    clip, ref = twice_recorded()
    with pytest.raises(TypeError):
        sm.top_ncc_peaks(clip, ref, 2.0)
    with pytest.raises(TypeError):
        sm.top_ncc_peaks(clip, ref, 2, 3.5)
    with pytest.raises(TypeError):
        sm.recover_ct_window(clip, ref, 3)
    with pytest.raises(TypeError):
        sm.ncc_full_curve(clip, ref, ref)
    assert sm.top_ncc_peaks([], ref, "not a count") == []   # an empty curve reads neither
