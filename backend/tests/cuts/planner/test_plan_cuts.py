"""plan_cuts: kept cuts, the walk over the bar grid, the callback, presets and bad input."""

import copy
import os
import subprocess
import sys

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.cuts import planner
from vontra_ko.modules.cuts.document import RhythmPreset
from planner_inputs import bars, cut, make_input

EPS = 1e-6
EVEN = {m: 50 for m in ("drop", "breakdown", "groove", "buildup", "mix")}
BOTH = {"a": ((0.0, 100.0),), "b": ((0.0, 100.0),)}


def plan(inp, keep=(), start=0.0, end=100.0, attempt=0):
    seen = []
    got = planner.plan_cuts(inp, start, end, list(keep), attempt, seen.append)
    assert [id(c) for c in seen] == [id(c) for c in got]
    return got


def shots(cuts):
    return [(c.device_id, c.t_start_sec) for c in cuts]


def sorted_keeps(keep, start, end):
    """The kept cuts of a scope: inside it, sorted stably, near-duplicates dropped."""
    out = []
    for c in sorted((c for c in keep if start - EPS <= c.t_start_sec < end), key=lambda c: c.t_start_sec):
        if not out or c.t_start_sec >= out[-1].t_start_sec + EPS:
            out.append(c)
    return out


def test_without_coverage_or_downbeats_only_kept_cuts_are_delivered():
    keep = [cut(50.0, "b"), cut(10.0, "a"), cut(10.0 + 0.5 * EPS, "c"), cut(20.0, "a"), cut(20.0 + 2 * EPS, "b"),
            cut(-0.5 * EPS, "x"), cut(100.0, "y"), cut(-1.0, "z")]
    expected = sorted_keeps(keep, 0.0, 100.0)
    assert shots(expected) == [("x", -0.5 * EPS), ("a", 10.0), ("a", 20.0), ("b", 20.0 + 2 * EPS), ("b", 50.0)]
    for inp in (make_input(downbeats=bars(), coverage={"a": (), "b": []}),
                make_input(downbeats=bars(), coverage={}),
                make_input(downbeats=[0.0, 150.0], coverage=BOTH)):
        got = plan(inp, keep)
        assert [id(c) for c in got] == [id(c) for c in expected]


def test_one_camera_gets_one_cut_and_keeps_its_shot():
    got = plan(make_input(downbeats=bars(2.0, 100.0, 3.0), coverage={"a": ((0.0, 100.0),)}, rhythm=EVEN))
    assert shots(got) == [("a", 3.0)] and got[0].user_touched is False and got[0].zoom is None


def test_two_equal_cameras_alternate_from_the_smaller_id():
    got = plan(make_input(downbeats=bars(), coverage=BOTH, rhythm=EVEN))
    devices = [c.device_id for c in got]
    assert devices[0] == "a" and len(got) > 5
    assert all(x != y for x, y in zip(devices, devices[1:]))
    starts = [c.t_start_sec for c in got]
    assert starts == sorted(starts) and all(s in bars() for s in starts)


def test_same_input_same_plan_and_attempt_changes_only_near_ties():
    inp = make_input(downbeats=bars(), drops=[50.0], coverage={**BOTH, "c": ((0.0, 100.0),)}, rhythm=EVEN,
                     weights={"a": 100, "b": 100, "c": 20})
    first = plan(inp)
    assert plan(inp) == first
    for attempt in range(1, 4):
        other = plan(inp, attempt=attempt)
        assert [c.t_start_sec for c in other] == [c.t_start_sec for c in first]
        assert "c" not in {c.device_id for c in other}       # c never scores near the best


def test_drop_snap_carries_the_shot_on_air_to_the_drop():
    inp = make_input(downbeats=bars(), drops=[9.0], coverage=BOTH, rhythm=EVEN)
    assert shots(plan(inp))[:2] == [("a", 0.0), ("b", 9.0)]
    # A kept cut pending before the drop: no snap; the walk cuts at 8 and then at the kept cut.
    assert shots(plan(inp, [cut(8.5, "b")]))[:3] == [("a", 0.0), ("b", 8.0), ("b", 8.5)]


def test_cameras_without_footage_get_one_grid_step():
    inp = make_input(downbeats=bars(), coverage={"a": ((50.0, 100.0),)}, rhythm=EVEN)
    assert shots(plan(inp)) == [("a", 0.0)]
    assert shots(plan(inp, [cut(1.0, "ghost")])) == [("a", 0.0), ("ghost", 1.0), ("a", 2.0)]


def test_kept_cuts_stay_as_they_are():
    keep = [cut(30.0, "b", user_touched=True), cut(99.0, "a")]
    got = plan(make_input(downbeats=bars(), coverage=BOTH, rhythm=EVEN), keep)
    assert got[-1] is keep[1] and keep[0] in got


def test_a_kept_cut_one_tolerance_before_the_next_stops_the_walk():
    keep = [cut(50.0, "b"), cut(50.0 + EPS, "a")]
    got = plan(make_input(downbeats=bars(), coverage=BOTH, rhythm=EVEN), keep)
    assert got[-1] is keep[0] and len(got) > 2


@pytest.mark.parametrize("on_cut", [None, 0, "", False])
def test_false_callbacks_are_not_called(on_cut):
    inp = make_input(downbeats=bars(), coverage=BOTH, rhythm=EVEN)
    assert planner.plan_cuts(inp, 0.0, 100.0, [], 0, on_cut) == planner.plan_cuts(inp, 0.0, 100.0, [])


def test_empty_shares_select_equal_shares():
    cov = {**BOTH, "c": ((0.0, 60.0),)}
    empty = plan(make_input(downbeats=bars(), coverage=cov, rhythm=EVEN, shares={}))
    equal = plan(make_input(downbeats=bars(), coverage=cov, rhythm=EVEN, shares={"a": 5, "b": 5, "c": 5}))
    weighted = plan(make_input(downbeats=bars(), coverage=cov, rhythm=EVEN))
    assert shots(empty) == shots(equal) != shots(weighted)


def test_rhythm_presets(monkeypatch):
    inp = make_input(downbeats=bars(), coverage=BOTH, rhythm=None, pace="calm")
    slow = RhythmPreset(drop=0, breakdown=0, groove=0, buildup=0, mix=0)
    fast = RhythmPreset(drop=100, breakdown=100, groove=100, buildup=100, mix=100)
    monkeypatch.setattr(planner, "PRESET_RHYTHMS", {"dynamic": fast, "calm": slow})
    calm = plan(inp)
    assert plan(make_input(downbeats=bars(), coverage=BOTH, rhythm={}, pace="calm")) == calm
    monkeypatch.setattr(planner, "PRESET_RHYTHMS", {"dynamic": fast})
    assert len(plan(inp)) > len(calm)                       # an unknown pace cuts as "dynamic"
    monkeypatch.setattr(planner, "PRESET_RHYTHMS", {"calm": slow})
    with pytest.raises(KeyError) as err:
        plan(inp)
    assert err.value.args == ("dynamic",)


def test_bad_input():
    with pytest.raises(KeyError) as err:
        plan(make_input(downbeats=bars(), drops=[50.0], coverage=BOTH,
                        rhythm={k: v for k, v in EVEN.items() if k != "drop"}))
    assert err.value.args == ("drop",)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        plan(make_input(downbeats=bars(), coverage={"a": ((1.0,),)}, rhythm=EVEN))
    with pytest.raises(TypeError):
        planner.plan_cuts(make_input(), 0.0, 1.0)
    with pytest.raises(TypeError):
        planner.plan_cuts(make_input(), 0.0, 1.0, [], 0, None, None)
    with pytest.raises(TypeError):
        planner.plan_cuts(make_input(), 0.0, 1.0, [], scope=2)


# Bad numbers that leave no camera near the best score (a NaN or infinite score, NaN air-time
# books), and a NaN bar time. Each case runs in an interpreter of its own, so that a crash shows
# as a signal rather than ending the test run.
PLAN_IN_CHILD = """
import math, sys
from vontra_ko.modules.cuts import planner
from planner_inputs import bars, make_input
nan, inf = math.nan, math.inf
beats = bars()
beats[25] = nan
EVEN = {m: 50 for m in ("drop", "breakdown", "groove", "buildup", "mix")}
kw = dict(downbeats=bars(), coverage={"a": ((0.0, 100.0),), "b": ((0.0, 100.0),)}, rhythm=EVEN)
kw.update(eval(sys.argv[1]))
try:
    planner.plan_cuts(make_input(**kw), 0.0, 100.0, [])
    print("planned")
except Exception as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("fields, outcome", [
    ("dict(downbeats=beats)", "ValueError downbeats must not hold NaN"),
    ("dict(downbeats=beats, shares={})", "ValueError downbeats must not hold NaN"),
    ("dict(weights={'a': nan})", "ZeroDivisionError integer modulo by zero"),
    ("dict(weights={'a': inf, 'b': inf})", "ZeroDivisionError integer modulo by zero"),
    ("dict(shares={'a': inf})", "ZeroDivisionError integer modulo by zero"),
    ("dict(shares={'a': inf, 'b': 1})", "ZeroDivisionError integer modulo by zero"),
    ("dict(weights={'a': inf})", "ZeroDivisionError integer modulo by zero"),  # inf x 0 once it is on air
    ("dict(weights={'b': nan})", "planned"),                # a NaN score behind a number is never near
])
def test_bad_numbers_raise_and_never_end_the_process(fields, outcome):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", PLAN_IN_CHILD, fields], env=env, capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, outcome), done.stderr


def test_a_raising_callback_ends_the_call_after_delivering():
    seen = []

    def on_cut(c):
        seen.append(c)
        if len(seen) == 3:
            raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        planner.plan_cuts(make_input(downbeats=bars(), coverage=BOTH, rhythm=EVEN), 0.0, 100.0, [], 0, on_cut)
    assert len(seen) == 3


def test_duplicated_downbeats_plan_nothing_new():
    beats = sorted(bars() * 2)                              # every bar detected twice: median bar 0
    keep = [cut(10.0, "a")]
    for shares in (None, {}):
        got = plan(make_input(downbeats=beats, coverage=BOTH, rhythm=EVEN, shares=shares), keep)
        assert got == keep and got[0] is keep[0]


# ---- properties over small scopes -----------------------------------------------------------

DEVICES = ["cam1", "cam10", "cam2", "dj"]
ROLES = ["stage", "wide", "crowd", "drone", "dj", "close", "other", "mystery"]


@st.composite
def scopes(draw):
    n = draw(st.integers(2, 30))
    origin = draw(st.floats(-5.0, 5.0))
    beats = [origin + 2.0 * k + draw(st.floats(-0.2, 0.2)) for k in range(n)]
    span = beats[-1] - beats[0]
    drops = draw(st.lists(st.floats(beats[0] - 2.0, beats[-1] + 2.0), max_size=3))
    energy = draw(st.lists(st.floats(0.0, 1.0), max_size=120))
    devices = draw(st.lists(st.sampled_from(DEVICES), min_size=1, max_size=4, unique=True))
    t = st.floats(beats[0] - 5.0, beats[-1] + 5.0)
    coverage = {}
    for d in devices:
        spans = draw(st.lists(st.tuples(t, st.floats(0.5, span + 10.0)), max_size=3))
        coverage[d] = tuple((s, s + length) for s, length in spans)
    shares = draw(st.none() | st.dictionaries(st.sampled_from(DEVICES), st.integers(-2, 5), max_size=4))
    inp = make_input(
        downbeats=beats, drops=drops, energy=energy, rate=4.0, coverage=coverage,
        roles=draw(st.dictionaries(st.sampled_from(DEVICES), st.sampled_from(ROLES))),
        weights=draw(st.dictionaries(st.sampled_from(DEVICES), st.integers(-10, 120))),
        rhythm={m: draw(st.integers(0, 100)) for m in EVEN},
        follow_intensity=draw(st.booleans()), track_starts=draw(st.lists(t, max_size=2)), shares=shares)
    keep = [cut(draw(t), draw(st.sampled_from(DEVICES + ["ghost"]))) for _ in range(draw(st.integers(0, 4)))]
    start = draw(st.floats(beats[0] - 3.0, beats[-1]))
    end = draw(st.floats(start, beats[-1] + 3.0))
    return inp, keep, start, end, draw(st.integers(-3, 3))


@given(scopes())
def test_plans_hold_their_invariants(case):
    inp, keep, start, end, attempt = case
    before = (copy.deepcopy(inp), [c.model_dump() for c in keep])
    got = plan(inp, keep, start, end, attempt)
    starts = [c.t_start_sec for c in got]
    assert starts == sorted(starts) and all(start - EPS <= s < end for s in starts)
    ids = {id(c) for c in keep}
    kept = [c for c in got if id(c) in ids]
    expected = sorted_keeps(keep, start, end)
    assert [id(c) for c in kept] == [id(c) for c in expected[:len(kept)]]
    for prev, c in zip([None] + got, got):
        if id(c) not in ids:
            assert c.user_touched is False and (prev is None or prev.device_id != c.device_id)
            assert c.device_id in inp.coverage
    assert plan(inp, keep, start, end, attempt) == got
    assert (inp, [c.model_dump() for c in keep]) == before
