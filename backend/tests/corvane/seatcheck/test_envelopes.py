"""Envelopes and their correlation against numpy, and what the module binds at load."""

import math
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import assume, given, strategies as st
from hypothesis.extra import numpy as hnp

from vontra_ko.modules.corvane import config, preprocess, seatcheck as sc
from vontra_ko.modules.corvane import faithcheck

from fpbound import U
from support import ncc_reference, pearson_bound, rms_reference, window_bound, window_reference

CALL_TIME = ["vontra_ko.modules.corvane.preprocess", "vontra_ko.modules.corvane.sync_io",
             "vontra_ko.modules.corvane.cache", "vontra_ko.modules.ingest.audio_input"]


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


# ---- frame ------------------------------------------------------------------------------

def test_load_binds_names_and_imports_nothing_called_at_run_time():
    code = ("import sys\nfrom vontra_ko.modules.corvane import seatcheck as sc\n"
            "from vontra_ko.config import PLACED_STATUSES\n"
            f"print([m for m in {CALL_TIME!r} if m in sys.modules])\n"
            "print(sc._GATEABLE, sc._PLACED is PLACED_STATUSES, sc.TYPE_CHECKING)")
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["[]", "('auto_accepted',) True False"]
    assert sc._clock_basis is faithcheck._clock_basis


def test_a_missing_call_time_module_fails_only_the_call():
    code = ("import sys\nsys.modules['vontra_ko.modules.corvane.cache'] = None\n"
            "from vontra_ko.modules.corvane import seatcheck as sc\n"
            "assert len(sc.rms_envelope([1.0] * 8, 8, 2)) == 2\n"
            "try:\n    sc.build_placement_envelopes({'a': 'x.wav'})\n"
            "except ImportError:\n    print('ImportError')")
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ImportError"


def test_defaults_are_those_seen_at_load_and_globals_are_read_at_call_time(monkeypatch):
    x = np.ones(4000)
    before = len(sc.rms_envelope(x, 4000))
    monkeypatch.setattr(config, "PLACEMENT_ENV_HZ", 1)
    assert len(sc.rms_envelope(x, 4000)) == before == sc.PLACEMENT_ENV_HZ
    # The clock tolerance is read from the module when _clock_agrees runs.
    from support import Rec
    r = Rec("a", 10.0, 5.0)
    assert not sc._clock_agrees(r, ("start", 1.0), 2.0)  # 7 s off, tolerance 5 s
    monkeypatch.setattr(sc, "TRUST_CLOCK_TOLERANCE_SEC", 7.0)
    assert sc._clock_agrees(r, ("start", 1.0), 2.0)


def test_keyword_only_project_path_and_positional_limits():
    with pytest.raises(TypeError):
        sc.build_placement_envelopes({}, 8000, 50, None, "/project")
    assert sc.build_placement_envelopes({}, 8000, 50, None, project_path="/project") == {}
    with pytest.raises(TypeError):
        sc.select_reference()


# ---- rms_envelope ---------------------------------------------------------------------

@given(x=hnp.arrays(st.sampled_from([np.float32, np.float64, np.int16]), st.integers(0, 700),
                    elements={"allow_nan": False, "allow_infinity": False, "min_value": -3e4,
                              "max_value": 3e4}),
       rates=st.sampled_from([(8000, 50), (4000, 100), (22050, 100), (22150, 100), (100, 7),
                              (50, 100), (100, 3000), (44100, 1)]))
def test_rms_envelope_matches_numpy(x, rates):
    got = sc.rms_envelope(x, *rates)
    want = rms_reference(x, *rates)
    assert got.dtype == np.float64 and got.shape == want.shape
    # Each side's mean square of a block (at most len(x) exact squares of the samples) is within
    # (len(x) + 2)·u of itself in any order of summing; the square root halves that.
    np.testing.assert_allclose(got, want, rtol=(len(x) + 3) * U, atol=0)


@pytest.mark.parametrize("n, sr, env_hz, frames", [
    (0, 8000, 50, 0), (159, 8000, 50, 0), (400, 8000, 50, 2),  # 2.5 frames give 2
    (2205, 22050, 100, 10),   # hop 220 (220.5 to even)
    (2220, 22150, 100, 10),   # hop 222 (221.5 to even)
    (5, 10, 20, 5), (5, 10, 25, 5),  # env_hz of at least twice sr: hop 1
])
def test_hop_and_length(n, sr, env_hz, frames):
    assert len(sc.rms_envelope(np.ones(n, np.float32), sr, env_hz)) == frames


def test_odd_inputs():
    assert sc.rms_envelope(None, 8000).shape == (0,)
    # No samples: no division, so env_hz 0 is no error; with samples it is Python's.
    assert sc.rms_envelope(np.zeros(0), 8000, 0).shape == (0,)
    with pytest.raises(ZeroDivisionError):
        sc.rms_envelope(np.ones(10), 8000, 0)
    with pytest.raises(ValueError):
        sc.rms_envelope(np.ones(10), math.nan, 1)
    # Any real rate; a strided float32 view is read in place.
    stereo = np.arange(40, dtype=np.float32).reshape(20, 2)
    # sums of four squares of small integers, a quarter and a square root: exact on both sides
    np.testing.assert_array_equal(sc.rms_envelope(stereo[:, 0], 8000.0, np.int64(2000)),
                                  rms_reference(stereo[:, 0].copy(), 8000, 2000))
    np.testing.assert_array_equal(sc.rms_envelope(np.full(12, -0.5), 4, 1), [0.5, 0.5, 0.5])
    with pytest.raises(ValueError):
        sc.rms_envelope(stereo, 4, 1)
    # A buffer at an odd address (numpy.frombuffer at an offset) reads like an aligned one.
    for dtype in (np.float32, np.float64):
        x = np.linspace(-1, 1, 4000).astype(dtype)
        unaligned = np.frombuffer(b"\0" + x.tobytes(), dtype=dtype, offset=1)
        assert not unaligned.flags.aligned
        np.testing.assert_array_equal(sc.rms_envelope(unaligned, 4000), sc.rms_envelope(x, 4000))


def test_decode_uses_the_callers_rate(monkeypatch):
    calls = []

    def fake(path, target_sr, start_sec=None, duration_sec=None):
        calls.append((path, target_sr))
        return np.ones(100, np.float32), 12345  # the returned rate is ignored

    monkeypatch.setattr(preprocess, "decode_sync_to_mono", fake)
    env = sc.decode_placement_envelope("clip.wav", 100, 10)
    assert calls == [("clip.wav", 100)] and len(env) == 10
    assert len(sc.decode_placement_envelope("clip.wav")) == 100 // round(sc.FS_COARSE_HZ / sc.PLACEMENT_ENV_HZ)


# ---- correlation ----------------------------------------------------------------------

@given(a=hnp.arrays(np.float64, st.integers(2, 300), elements=st.floats(0, 10)))
def test_pearson_matches_corrcoef(a):
    assume(np.ptp(a) > 1e-6)  # flat stretches: exact constants are a named case below
    rng = np.random.default_rng(len(a))
    b = a * rng.uniform(0.1, 3) + rng.normal(0, 1, len(a))
    assert abs(sc._pearson(a, b) - np.corrcoef(a, b)[0, 1]) <= pearson_bound(a, b)


@given(st.data())
def test_ncc_matches_the_numpy_reference(data):
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    clip = rng.random(data.draw(st.integers(0, 60)))
    ref = rng.random(data.draw(st.integers(0, 120)))
    start = data.draw(st.integers(-80, 140))
    tol = data.draw(st.integers(-2, 12))
    frac = data.draw(st.sampled_from([0.5, 0.25, 0.55, 0.9, 1]))
    for got, want, bound in [(sc._ncc_at(clip, ref, start, frac), ncc_reference(clip, ref, start, frac),
                              window_bound(clip, ref, start, 0, frac)),
                             (sc.compute_placement_ncc(clip, ref, start, tol, frac),
                              window_reference(clip, ref, start, tol, frac), window_bound(clip, ref, start, tol, frac))]:
        if math.isnan(want):
            assert math.isnan(got)
        else:
            assert abs(got - want) <= bound


def test_named_correlation_cases():
    r = np.random.default_rng(4).random(40)
    ramp = np.arange(10.0)
    assert math.isnan(sc._ncc_at(r[:1], r, 0)) and math.isnan(sc.compute_placement_ncc(r[:1], r, 0, 5))
    # 10 frames need an overlap of 5, 11 need 6 (0.5 * 11 rounded up).
    assert not math.isnan(sc._ncc_at(r[:10], r[:5], 0)) and math.isnan(sc._ncc_at(r[:10], r[:4], 0))
    assert not math.isnan(sc._ncc_at(r[:11], r[:6], 0)) and math.isnan(sc._ncc_at(r[:11], r[:5], 0))
    assert math.isnan(sc._ncc_at(r[:10], r, 36)) and not math.isnan(sc._ncc_at(r[:10], r, 35))
    # Exact anti-correlation: -1.0 at a position, never "found" by the window search.
    up, down = np.array([0.0, 2, 0, 2]), np.array([2.0, 0, 2, 0])
    assert sc._ncc_at(up, down, 0) == -1.0
    assert math.isnan(sc.compute_placement_ncc(up, down, 0, 0))
    # tol 0 is the single position; a negative tol searches nothing.
    assert sc.compute_placement_ncc(r[5:15], r, 5, 0) == sc._ncc_at(r[5:15], r, 5)
    assert math.isnan(sc.compute_placement_ncc(r[5:15], r, 5, -1))
    # A flat stretch correlates 0.0 and counts as found; NaN input gives NaN.
    assert sc._pearson(np.full(6, 0.5), ramp[:6]) == 0.0
    assert sc.compute_placement_ncc(np.full(6, 2.0), ramp, 2, 1) == 0.0
    assert math.isnan(sc._pearson(np.array([1.0, math.nan, 3.0]), ramp[:3]))
    # Huge positions and windows cost nothing and change nothing.
    assert sc.compute_placement_ncc(r[5:15], r, 10**30, 10**30 - 5) == pytest.approx(1.0)
    assert math.isnan(sc.compute_placement_ncc(r[5:15], r, 10**30, 10**30 - 40))
    with pytest.raises(TypeError):
        sc._ncc_at(r, r, 1.0)
