import math
import os
import shutil
import subprocess

import numpy as np
import pytest
from hypothesis import given, strategies as st

import beds_reference as ref
from vontra_ko.modules.audio.mix import beds
from vontra_ko.modules.audio.mix.crowd_library import CrowdSample
from vontra_ko.modules.audio.mix.document import CrowdBed

# Tools that make fixtures run without the sanitizer runtime the tests may preload.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
reals = st.floats(allow_nan=True, allow_infinity=True)
finite = st.floats(allow_nan=False, allow_infinity=False)
small = st.floats(-1e6, 1e6) | st.integers(-10**6, 10**6)


def test_constants_in_order_with_their_types():
    names = ["BUILDUP_FRACTIONS_T", "BUILDUP_GAMMA_DEFAULT", "ROAR_SEC", "DECAY_FRACTIONS_T",
             "CROWD_TILE_TARGET_RMS_DB", "TILE_GAIN_CLAMP_DB", "XFADE_SEC", "XFADE_MAX_SEC",
             "XFADE_FRACTION", "XFADE_CURVE", "MAX_CHAIN_TILES"]
    values = [(0.4, 0.7, 0.9), 2.0, 2.5, (0.35, 0.65, 0.85), -23.0, 12.0, 0.8, 2.5, 0.4, "qsin", 128]
    for name, value in zip(names, values):
        got = getattr(beds, name)
        assert got == value and type(got) is type(value), name
    assert type(beds.MAX_CHAIN_TILES) is int and beds.USER_SAMPLE_PREFIX == "user/"
    assert [n for n in dir(beds) if n in names] == sorted(names)


@given(reals)
def test_rounding_and_number_text_equal_python(x):
    got = beds._r(x)
    want = round(x, 6)
    assert (math.isnan(got) and math.isnan(want)) or (got == want and type(got) is float)
    if math.isfinite(x):
        assert beds._num(x) == ref._num(x)


@pytest.mark.parametrize("x, r, text", [
    (2.6749995, 2.675, "2.675"), (0.0000005, 0.0, "0"), (1.0000005, 1.000001, "1.000001"),
    (0.0000015, 0.000002, "0.000002"), (2, 2.0, "2"), (100, 100.0, "100"), (-2.5, -2.5, "-2.5"),
    (1.23456789, 1.234568, "1.234568"), (12.3456785, 12.345678, "12.345678"), (-0.0, -0.0, "0"),
    (-0.0000001, -0.0, "0"),
])
def test_rounding_table(x, r, text):
    assert beds._r(x) == r and beds._num(x) == text


@given(st.none() | reals | st.integers(-10**6, 10**6))
def test_tile_gain_equals_python(loudness):
    assert beds.tile_gain_db(loudness) == ref.tile_gain_db(loudness)


@given(small, small)
def test_pair_xfade_equals_python(a, b):
    got = beds.pair_xfade_sec(a, b)
    assert got == ref.pair_xfade_sec(a, b) and type(got) is float


@pytest.mark.parametrize("fn, args, want", [
    (beds.tile_gain_db, (-30,), 7.0), (beds.tile_gain_db, (-40.0,), 12.0),
    (beds.tile_gain_db, (-5.0,), -12.0), (beds.tile_gain_db, (None,), 0.0),
    (beds.tile_gain_db, (math.nan,), 12.0), (beds.pair_xfade_sec, (0.5, 0.3), 0.8),
    (beds.pair_xfade_sec, (3, 5), 1.2), (beds.pair_xfade_sec, (30.0, 10.0), 2.5),
    (beds.peak_gain_linear, (0,), 1.0), (beds.peak_gain_linear, (-6,), 0.501187),
    (beds.peak_gain_linear, (-3.0,), 0.707946), (beds.peak_gain_linear, (6.0,), 1.995262),
    (beds.peak_gain_linear, (-20,), 0.1), (beds.bare_sample_id, ("user/user/x",), "user/x"),
    (beds.bare_sample_id, ("x/user/",), "x/user/"), (beds.bare_sample_id, ("",), ""),
])
def test_small_functions_table(fn, args, want):
    got = fn(*args)
    assert got == want and type(got) is type(want)


@given(st.floats(-1000, 1000) | st.integers(-1000, 1000))
def test_peak_gain_equals_python(db):
    assert beds.peak_gain_linear(db) == ref.peak_gain_linear(db)


@pytest.mark.parametrize("db, error", [
    (math.nan, ValueError), (math.inf, ValueError), (-math.inf, ValueError),
    (7000.0, OverflowError), ("6", TypeError), (None, TypeError),
])
def test_peak_gain_failures(db, error):
    # A gain that is not finite would write "nan"/"inf" into the expression: refused.
    with pytest.raises(error):
        beds.peak_gain_linear(db)
    with pytest.raises(error):
        beds.bed_envelope_expr(1.0, 1.0, db)


WORKED = ("if(lt(t,0.8),(0+0.2*(t-0)),if(lt(t,1.4),(0.16+0.55*(t-0.8)),if(lt(t,1.8),"
          "(0.49+0.8*(t-1.4)),if(lt(t,2),(0.81+0.95*(t-1.8)),if(lt(t,4.5),1,if(lt(t,5),"
          "(1-2*(t-4.5)),0))))))")
NATURAL = WORKED.replace(
    "if(lt(t,5),(1-2*(t-4.5)),0))))))",
    "if(lt(t,4.675),(1-3.3*(t-4.5)),if(lt(t,4.825),(0.4225-2*(t-4.675)),if(lt(t,4.925),"
    "(0.1225-1*(t-4.825)),if(lt(t,5),(0.0225-0.3*(t-4.925)),0)))))))))")


@pytest.mark.parametrize("args, kwargs, points, expr", [
    ((2, 3, 0), {}, [(0.0, 0.0), (0.8, 0.16), (1.4, 0.49), (1.8, 0.81), (2.0, 1.0), (4.5, 1.0),
                     (5.0, 0.0)], WORKED),
    ((2, 3, 0), {"decay_shape": "natural"}, None, NATURAL),
    ((0, 0, -6), {}, [(0.0, 0.501187)], "0.501187"),
    ((0, 4, -6), {}, [(0.0, 0.501187), (2.5, 0.501187), (4.0, 0.0)],
     "if(lt(t,2.5),0.501187,if(lt(t,4),(0.501187-0.334125*(t-2.5)),0))"),
    ((2, 0, 0), {}, [(0.0, 0.0), (0.8, 0.16), (1.4, 0.49), (1.8, 0.81), (2.0, 1.0)], None),
    ((1, 1, 0), {"decay_shape": "natural"},
     [(0.0, 0.0), (0.4, 0.16), (0.7, 0.49), (0.9, 0.81), (1.0, 1.0), (1.35, 0.4225),
      (1.65, 0.1225), (1.85, 0.0225), (2.0, 0.0)], None),
    ((1, 1, 0), {"decay_shape": "Natural"},
     [(0.0, 0.0), (0.4, 0.16), (0.7, 0.49), (0.9, 0.81), (1.0, 1.0), (2.0, 0.0)], None),
    ((-1, -2, 0), {}, [(0.0, 1.0)], "1"),
    ((1, 8, 0), {"buildup_gamma": 0.5, "sustain_sec": 10},
     [(0.0, 0.0), (0.4, 0.4), (0.7, 0.7), (0.9, 0.9), (1.0, 1.0), (7.0, 1.0), (9.0, 0.0)], None),
    ((1, 1, 0), {"buildup_gamma": 9}, [(0.0, 0.0), (0.4, 0.0256), (0.7, 0.2401), (0.9, 0.6561),
                                       (1.0, 1.0), (2.0, 0.0)], None),
    ((2, 2.5000004, 0), {}, [(0.0, 0.0), (0.8, 0.16), (1.4, 0.49), (1.8, 0.81), (2.0, 1.0),
                             (4.5, 1.0)], None),
    ((0.000001, 3, 0), {}, [(0.0, 0.0), (0.000001, 0.49), (2.500001, 1.0), (3.000001, 0.0)], None),
    ((math.nan, 2, 0), {"buildup_gamma": math.nan, "sustain_sec": math.nan},
     [(0.0, 1.0), (2.0, 0.0)], None),
])
def test_envelope_table(args, kwargs, points, expr):
    got = beds.bed_envelope_points(*args, **kwargs)
    if points is not None:
        assert got == points
    assert all(type(t) is float and type(g) is float for t, g in got)
    if expr is not None:
        assert beds.bed_envelope_expr(*args, **kwargs) == expr


def test_natural_fall_slopes():
    pts = beds.bed_envelope_points(2, 3, 0, decay_shape="natural")
    slopes = [beds._r((g1 - g0) / (t1 - t0)) for (t0, g0), (t1, g1) in zip(pts[5:], pts[6:])]
    assert slopes == [-3.3, -2.0, -1.0, -0.3]


envelope_args = st.tuples(small, small, st.floats(-60, 20), reals, reals,
                          st.sampled_from(["linear", "natural", "Natural", ""]))


@given(envelope_args)
def test_envelopes_equal_the_python_statement(args):
    points = beds.bed_envelope_points(*args)
    assert points == ref.bed_envelope_points(*args)
    assert points[0][0] == 0.0 and 1 <= len(points) <= 10
    assert all(a[0] < b[0] for a, b in zip(points, points[1:]))
    assert beds.bed_envelope_expr(*args) == ref.bed_envelope_expr(*args)


def test_envelope_arguments_by_name_and_count():
    assert beds.bed_envelope_expr(pre_sec=2, post_sec=3, peak_gain_db=0, buildup_gamma=2.0,
                                  sustain_sec=2.5, decay_shape="linear") == WORKED
    for call in (lambda: beds.bed_envelope_points(1, 2), lambda: beds.bed_envelope_points(1, 2, 3, pre=1),
                 lambda: beds.bed_envelope_points(1, 2, 3, 4, 5, "linear", 7),
                 lambda: beds.bed_envelope_points("1", 2, 3)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
@pytest.mark.parametrize("args", [(2, 3, 0, 2.0, 2.5, "natural"), (0.7, 4.3, -7.5, 1.3, 1.1, "linear"),
                                  (1.9, 0.6, 3.0, 3.7, 0.0, "natural")])
def test_ffmpeg_evaluates_the_expression_to_the_points(args):
    expr = beds.bed_envelope_expr(*args)
    rate = 1000
    out = subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
         "-i", f"aevalsrc=exprs='{expr}':s={rate}:d=6", "-f", "f64le", "-"],
        capture_output=True, timeout=60, check=True, env=TOOL_ENV).stdout
    got = np.frombuffer(out, dtype="<f8")
    t = np.arange(got.size) / rate
    pts = np.array(beds.bed_envelope_points(*args))
    want = np.interp(t, pts[:, 0], pts[:, 1], right=0.0)
    want[t >= pts[-1, 0]] = 0.0
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)


def S(sid, dur, kind="cheer", size="club"):
    return CrowdSample(sid, dur, kind, size)


CHAIN = [S("a", 2, "cheer", "club"), S("b", 3, "cheer", "club"), S("c", 5, "roar", "club")]


@pytest.mark.parametrize("lead, samples, total, xfade, want", [
    ("b", CHAIN, 10, 0.8, ["b", "a", "c", "b"]),
    ("user/b", CHAIN, 10.0, 0.8, ["b", "a", "c", "b"]),
    ("b", CHAIN[::-1], 10, 0.8, ["b", "a", "c", "b"]),
    ("x", CHAIN, 10, 0.8, []), ("a", [], 10, 0.8, []), ("a", [S("a", 0)], 10, 0.8, []),
    ("a", [S("a", -1.0), S("b", 9)], 10, 0.8, []),
    ("c", CHAIN, 5, 0.8, ["c"]), ("c", CHAIN, -1, 0.8, ["c"]),
    ("a", [S("a", 0.5), S("b", 0.8)], 10, 0.8, ["a"]),
    ("a", [S("a", 0.5), S("b", 3)], 10, 0.8, ["b", "b", "b", "b", "b"]),
    ("a", [S("a", 2), S("a", 5)], 4, 0.8, ["a"]),
    ("b", CHAIN, 10, 2.5, ["b", "c", "b", "c"]),
])
def test_chain_table(lead, samples, total, xfade, want):
    assert beds.plan_bed_chain(lead, samples, total, xfade) == want


def test_chain_stops_at_the_tile_limit():
    chain = beds.plan_bed_chain("s", [S("s", 1.0)], 30)
    assert len(chain) == 128 and set(chain) == {"s"}
    assert round(128 * 1.0 - 127 * beds.pair_xfade_sec(1.0, 1.0), 6) == 26.4


ids = st.text(alphabet="abcd", min_size=1, max_size=3)
libraries = st.lists(st.builds(S, ids, st.floats(0, 6) | st.integers(0, 6), st.sampled_from(["cheer", "roar"]),
                               st.sampled_from(["club", "festival"])), max_size=8)


@given(libraries, st.data())
def test_chain_equals_the_python_statement(samples, data):
    lead = data.draw(st.sampled_from([s.id for s in samples] + ["zz"]))
    total = data.draw(st.floats(-1, 40))
    xfade = data.draw(st.sampled_from([0.8, 1.5]))
    assert beds.plan_bed_chain(lead, samples, total, xfade) == ref.plan_bed_chain(lead, samples, total, xfade)


def test_kinds_compare_as_python_expressions():
    # A kind equal to nothing, itself included (NaN), matches no sample's: c, holding the
    # very same kind object as the lead, does not move ahead of b.
    nan = float("nan")
    samples = [S("a", 2, nan, "club"), S("b", 3, "roar", "club"), S("c", 5, nan, "club")]
    assert beds.plan_bed_chain("a", samples, 9) == ref.plan_bed_chain("a", samples, 9) == ["a", "b", "c", "a"]


def test_chain_failures_reach_the_caller():
    with pytest.raises(AttributeError):
        beds.plan_bed_chain("a", [object()], 10)
    with pytest.raises(TypeError):
        beds.plan_bed_chain("a", [S("a", "2")], 10)
    with pytest.raises(TypeError):
        beds.plan_bed_chain("a", [S("a", 2), S(3, 2)], 10)
    with pytest.raises(TypeError):
        beds.plan_bed_chain("a", CHAIN)


def test_clamp_examples_keep_the_very_beds():
    first, second = CrowdBed(10, 2, 6), CrowdBed(14, 3, 5)
    got = beds.clamp_overlapping_beds([second, first])
    assert got == [(first, 2.0, 2.0), (second, 2.0, 5.0)]
    assert got[0][0] is first and got[1][0] is second
    same_a, same_b = CrowdBed(5, 1, 1), CrowdBed(5, 2, 2)
    assert beds.clamp_overlapping_beds([same_a, same_b]) == [(same_a, 1.0, 0.0), (same_b, 0.0, 2.0)]
    early = CrowdBed(1.5, 4.0, 1)
    assert beds.clamp_overlapping_beds([early]) == [(early, 1.5, 1.0)]
    assert beds.clamp_overlapping_beds([]) == []
    touching = [CrowdBed(10, 1, 2), CrowdBed(14, 2, 1)]
    assert [(p, q) for _, p, q in beds.clamp_overlapping_beds(touching)] == [(1.0, 2.0), (2.0, 1.0)]


drops = st.floats(-5, 60) | st.integers(-5, 60)
windows = st.floats(0, 10) | st.integers(0, 10)


@given(st.lists(st.builds(CrowdBed, drops, windows, windows), max_size=8))
def test_clamp_equals_the_python_statement(beds_list):
    got = beds.clamp_overlapping_beds(beds_list)
    want = ref.clamp_overlapping_beds(beds_list)
    assert [(id(b), p, q) for b, p, q in got] == [(id(b), p, q) for b, p, q in want]
