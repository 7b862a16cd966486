"""The operations of a planning call: coverage tests, shot ends, camera choice and air-time books."""

import pytest

from planner_inputs import bars, make_input, state

EPS = 1e-6
ALL = {"a": ((0.0, 100.0),)}
EVEN = {m: 50 for m in ("drop", "breakdown", "groove", "buildup", "mix")}  # (2, 8) bars everywhere


def test_coverage_operations():
    cov = {"one": ((10.0, 20.0),), "two": ((0.0, 10.0), (10.0, 20.0)), "three": ((0.0, 10.0), (5.0, 30.0)),
           "four": [[0.0, 10.0], [5.0, 15.0]], "none": ()}
    s = state(make_input(downbeats=bars(), coverage=cov))
    assert [s.covers("one", 10 - 0.5 * EPS, 20 + 0.5 * EPS), s.covers("one", 9.9, 15.0),
            s.covers("two", 5.0, 15.0), s.covers("missing", 0.0, 1.0), s.covers("none", 0.0, 0.0)] == [
        True, False, False, False, False]
    assert [s.coverage_end("three", t) for t in (7.0, 10.0, 40.0)] == [10.0, 30.0, 40.0]
    assert [s.overlap("four", 0.0, 20.0), s.overlap("four", 20.0, 30.0), s.overlap("none", 0.0, 9.0)] == [
        20.0, 0.0, 0.0]
    assert [s._on_air("one", 20.0), s._on_air("one", 10 - 0.5 * EPS), s._on_air("one", 10 - 2 * EPS)] == [
        False, True, False]


def test_malformed_span_fails_where_it_is_used():
    s = state(make_input(downbeats=bars(), coverage={"a": ((0.0, 100.0),), "b": ((1.0,),), "c": (("x", 2),)}))
    assert s.covers("a", 0.0, 10.0)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        s.covers("b", 0.0, 10.0)
    with pytest.raises(TypeError):
        s.overlap("c", 0.0, 10.0)


def ends(inp, starts, dev="a", scope_end=100.0):
    s = state(inp, 0.0, scope_end)
    return [s.target_end(t, dev) for t in starts]


@pytest.mark.parametrize("kw, t, end", [
    ({}, 0.0, 8.0),                                          # 4 bars, no phrase point within reach
    ({}, 6.0, 16.0),                                         # idx 3 + 4 = 7 moves to the phrase point 8
    ({"drops": [10.0], "follow_intensity": False}, 20.0, 26.0),  # origin 5: 14, 15 fail, 13 qualifies
    ({"rhythm": {**EVEN, "groove": 100}}, 0.0, 2.0),          # one step: 1, 2, 0, 3, -1 all fail
    ({"drops": [100.0]}, 100.0, 104.0),                      # on a drop the intensity is 1: min_bars
    ({"drops": [100.0], "follow_intensity": False}, 100.0, 108.0),  # no boost without intensity
    ({"drops": [100.0], "follow_intensity": False}, 86.0, 100.0),   # build-up: (0.5 + 0.125) / 2 -> 8 bars
    ({"drops": [51.0]}, 51.0, 56.0),                         # short steps after the drop: 4 s at least
    ({"coverage": {"a": ((0.0, 37.5),)}}, 32.0, 36.0),        # last bar line the camera still records
    ({"coverage": {"a": ((0.0, 33.0),)}}, 32.0, 33.0),        # no bar line before the coverage end
    ({"coverage": {"a": ((50.0, 60.0),)}}, 32.0, 32.0),       # no span running at t
    ({"drops": [35.0], "follow_intensity": False}, 32.0, 35.0),  # a shot never runs across a drop
])
def test_target_end(kw, t, end):
    args = {"downbeats": bars(2.0, 200.0), "coverage": {"a": ((0.0, 200.0),)}, "rhythm": EVEN, **kw}
    assert ends(make_input(**args), [t], scope_end=200.0) == [end]


@pytest.mark.parametrize("points, end", [(8, 14.0), (9, 16.0)])
def test_phrase_point_must_lie_inside_the_grid(points, end):
    grid = bars(2.0, 2.0 * (points - 1))
    inp = make_input(downbeats=grid, coverage={"a": ((0.0, 100.0),)}, rhythm=EVEN)
    assert ends(inp, [6.0], scope_end=grid[-1]) == [end]


def test_target_end_stays_within_the_scope():
    inp = make_input(downbeats=bars(2.0, 40.0), coverage=ALL, rhythm=EVEN)
    assert ends(inp, [30.0], scope_end=35.0) == [35.0]


def test_bars_range_and_missing_rhythm():
    s = state(make_input(downbeats=bars(), drops=[50.0], coverage=ALL, rhythm={**EVEN, "groove": 0}))
    assert (s.bars_range(0.0), s.min_shot_sec_at(0.0), s.bars_range(50.0), s.min_shot_sec_at(50.0)) == (
        (8, 16), 16.0, (2, 8), 4.0)
    s = state(make_input(downbeats=bars(), drops=[50.0], coverage=ALL, rhythm={"groove": 50}))
    with pytest.raises(KeyError) as err:
        s.bars_range(60.0)
    assert err.value.args == ("drop",)


def three(attempt=0):
    cov = {d: ((0.0, 100.0),) for d in ("A", "B", "C")}
    return state(make_input(downbeats=bars(), coverage=cov, rhythm=EVEN), attempt=attempt)


@pytest.mark.parametrize("attempt, shot_index, pick", [
    (0, 0, "A"), (0, 1, "C"), (0, 2, "B"), (1, 0, "A"), (1, 1, "C"), (2, 0, "C"), (-1, 0, "B"), (2**40, 3, "B"),
])
def test_near_tie_pick(attempt, shot_index, pick):
    # Index (h >> 4) mod 3 of the hash of attempt and shot index: the worked values of the choice.
    assert three(attempt=attempt).choose(0.0, None, None, shot_index) == pick


def test_rotation_and_partial_coverage():
    s = three()
    assert s.choose(0.0, "A", None, 0) in {"B", "C"}
    assert s.choose(0.0, "A", "B", 0) == "C"          # B scores half: outside the near band
    cov = {"run": ((0.0, 100.0),), "part": ((0.0, 1.0),)}
    only = state(make_input(downbeats=bars(), coverage=cov, rhythm=EVEN))
    assert only.choose(0.0, "run", None, 0) == "run"  # the full list holds just the running camera


@pytest.mark.parametrize("roles, pick", [
    ({"a": "close", "c": "stage"}, "a"),
    ({"a": "drone", "c": "dj", "d": "stage"}, "a"),
])
def test_a_nan_score_leaves_the_pool_in_pythons_sorted_order(roles, pick):
    # Camera b's NaN score compares neither below nor above any other, so Python's sort finds
    # the pool (a, b, c, d) already in order and leaves it so: a is best and first in the near
    # band, whatever c and d score.
    cov = {d: ((0.0, 100.0),) for d in "abcd"}
    s = state(make_input(downbeats=bars(), coverage=cov, roles=roles, weights={"b": float("nan")}, rhythm=EVEN))
    assert s.choose(0.0, None, None, 0) == pick


def test_weightless_or_uncovered_cameras_fall_back_to_the_greatest_weight():
    cov = {"x": ((0.0, 100.0),), "y": ((0.0, 100.0),), "z": ((0.0, 100.0),)}
    s = state(make_input(downbeats=bars(), coverage=cov, weights={"x": 0, "y": -5, "z": 0}, rhythm=EVEN))
    assert s.choose(0.0, None, None, 0) == "z"
    away = {"x": ((60.0, 70.0),), "y": ((80.0, 90.0),)}
    s = state(make_input(downbeats=bars(), coverage=away, weights={"x": 90}, rhythm=EVEN))
    assert s.choose(0.0, None, None, 0) == "x"
    s = state(make_input(downbeats=bars(), coverage=away, shares={"y": 3, "x": 1}, rhythm=EVEN))
    assert s.choose(0.0, None, None, 0) == "y"


def test_ids_compare_by_code_point():
    cov = {"cam2": ((0.0, 100.0),), "cam10": ((0.0, 100.0),)}
    s = state(make_input(downbeats=bars(), coverage=cov, rhythm=EVEN))
    assert s.choose(0.0, None, None, 0) == "cam10"


def test_shares():
    cov = {"a": ((0.0, 100.0),), "b": ((0.0, 100.0),), "c": ((0.0, 100.0),), "d": ((0.0, 100.0),)}
    s = state(make_input(downbeats=bars(), coverage=cov, shares={"a": 30, "b": 10, "c": -5, "zz": 99},
                         rhythm=EVEN))
    assert [s._share(d) for d in "abcd"] == [30.0, 10.0, 0.0, 20.0]
    assert state(make_input(downbeats=bars(), coverage=cov, shares={}))._share("a") == 1.0


def test_share_choice_follows_the_deficit():
    cov = {"x": ((0.0, 100.0),), "y": ((0.0, 100.0),)}
    roles = {"x": "drone", "y": "drone"}                  # affinity 0.5 in a groove
    for attempt in range(4):
        s = state(make_input(downbeats=bars(), coverage=cov, roles=roles, shares={}, rhythm=EVEN), attempt=attempt)
        s.account("x", 0.0, 12.0)
        assert (s.entitled, s.used) == ({"x": 6.0, "y": 6.0}, {"x": 12.0})
        assert s.choose(12.0, None, None, 1) == "y"      # keys 4.0 and -2.0
    s.account("x", 12.0, 14.0)
    assert s.choose(14.0, "y", None, 2) == "x"
    solo = state(make_input(downbeats=bars(), coverage={"x": ((0.0, 100.0),)}, shares={}, rhythm=EVEN))
    assert solo.choose(0.0, "x", None, 1) == "x"         # the running camera, despite its penalty


def test_account_books():
    cov = {"x": ((0.0, 50.0),), "y": ((10.0, 100.0),)}
    s = state(make_input(downbeats=bars(), coverage=cov, shares={"x": 3, "y": 1}, rhythm=EVEN))
    s.account("x", 5.0, 5.0)
    s.account("x", 6.0, 2.0)
    assert (s.entitled, s.used) == ({}, {})
    s.account("x", 20.0, 60.0)                            # both on air at 20: 3:1 of 40 s; x covers 30 s
    assert (s.entitled, s.used) == ({"x": 30.0, "y": 10.0}, {"x": 30.0})
    s.account("gone", 100.0, 110.0)                       # nobody on air at 100
    assert (s.entitled, s.used) == ({"x": 30.0, "y": 10.0}, {"x": 30.0, "gone": 0.0})
    weighted = state(make_input(downbeats=bars(), coverage=cov, rhythm=EVEN))
    weighted.account("x", 0.0, 10.0)
    assert (weighted.entitled, weighted.used) == ({}, {})


def test_emit_appends_then_calls_back():
    seen, holder = [], {}
    s = holder["state"] = state(make_input(downbeats=bars(), coverage=ALL),
                                on_cut=lambda c: seen.append(list(holder["state"].result)))
    s.emit("cut")
    holder.clear()
    assert seen == [["cut"]] and s.result == ["cut"]
    assert s.grid == bars()
