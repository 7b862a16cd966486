"""The zoom first pass and the look-ahead tail: alternation with the music, manual zooms, anchors."""

import pytest

from vontra_ko.modules.cuts import planner
from vontra_ko.modules.cuts.document import Zoom, ZoomAnchor
from planner_inputs import bars, cut, make_input

EVEN = {m: 50 for m in ("drop", "breakdown", "groove", "buildup", "mix")}


def music(**kw):
    """Flat energy, bars of 2 s from 0 to 200 and a drop at 100: groove before 84, build-up 84-100,
    drop 100-132, groove after."""
    args = {"downbeats": bars(2.0, 200.0), "drops": [100.0], "energy": [0.5] * 2001, "rhythm": EVEN, **kw}
    return make_input(**args)


def manual(d):
    return Zoom(dir=d, amount=15.0, source="manual")


def first_pass(cuts, inp=None, scope_end=200.0, enabled=True, zoom_max=20, **kw):
    trace = kw.pop("trace", [])
    got, previous = planner.zoom_first_pass(inp or music(), cuts, scope_end, enabled, zoom_max, trace=trace, **kw)
    return got, previous, trace


def dirs(cuts):
    return [c.zoom.dir if c.zoom else None for c in cuts]


@pytest.mark.parametrize("t, attempt, expected", [
    (10.0, 0, "in"), (10.0, 1, "out"), (10.0, 2, "in"), (10.0, -1, "out"), (10.0, 2**70 + 1, "out"),
    (110.0, 0, "out"), (110.0, 1, "out"), (90.0, 0, "in"), (90.0, 1, "in"),
])
def test_one_cut_takes_the_attempt_parity_or_the_moment(t, attempt, expected):
    got, previous, trace = first_pass([cut(t, "a")], attempt=attempt)
    assert dirs(got) == [expected] and previous == expected
    assert got[0].zoom.source == "auto" and got[0].zoom.amount == 12.5
    alternating = t < 84.0
    assert trace == [{"steps": 0 if alternating else None, "virtual": expected if alternating else None}]


def test_amounts_round_half_to_even():
    got, _, _ = first_pass([cut(10.0, "a")], inp=music(rhythm={**EVEN, "groove": 25}))
    assert got[0].zoom.amount == 11.2                       # 10 + 10 * 0.5 * 0.25 = 11.25


def test_alternation_runs_into_the_next_manual_zoom():
    cuts = [cut(0.0, "a"), cut(8.0, "off"), cut(16.0, "b"), cut(24.0, "off"), cut(32.0, "c"),
            cut(40.0, "d", zoom=manual("in")), cut(48.0, "e")]
    got, previous, trace = first_pass(cuts, off={"off"}, previous_index=6)
    # Three counted cuts up to the manual "in": the first cut starts with "out".
    assert dirs(got) == ["out", None, "in", None, "out", "in", "out"]
    assert got[5].zoom is cuts[5].zoom and previous == "out"
    assert [r["steps"] for r in trace] == [0, 1, 1, 0, 0, None, None]
    assert [r["virtual"] for r in trace] == ["out", None, "in", None, "out", None, None]
    assert all(set(r) == {"steps", "virtual"} for r in trace)


@pytest.mark.parametrize("kw", [{"enabled": False}, {"inp": music(downbeats=[0.0])}])
def test_without_zooms_only_manual_ones_stay(kw):
    cuts = [cut(0.0, "a"), cut(8.0, "b", zoom=manual("out")), cut(16.0, "c", zoom=Zoom(dir="in", amount=3, source="auto"))]
    got, previous, _ = first_pass(cuts, **kw)
    assert dirs(got) == [None, "out", None] and got[1].zoom is cuts[1].zoom and previous is None
    assert [c.t_start_sec for c in got] == [0.0, 8.0, 16.0] and all(c is not d for c, d in zip(got, cuts))


def test_order_off_state_and_empty_spans():
    cuts = [cut(16.0, "x"), cut(0.0, "b"), cut(8.0, "c"), cut(8.0, "a"), cut(30.0, "y")]
    got, previous, trace = first_pass(cuts, scope_end=30.0, previous_index=9)
    assert [c.device_id for c in got] == ["b", "c", "a", "x", "y"]
    assert dirs(got) == ["in", None, "out", "in", None]      # equal starts and the scope end give no span
    assert previous is None
    on, _, _ = first_pass([cut(0.0, "a"), cut(8.0, "b"), cut(16.0, "c")], off={"c"}, index_override=(2, True))
    off, _, _ = first_pass([cut(0.0, "a"), cut(8.0, "b"), cut(16.0, "c")], index_override=(1, False))
    assert dirs(on) == ["in", "out", "in"] and dirs(off) == ["in", None, "out"]
    assert first_pass([]) == ([], None, [])


def test_all_cuts_off_keep_the_seed():
    cuts = [cut(0.0, "a"), cut(8.0, "b")]
    _, previous, trace = first_pass(cuts, off={"a", "b"})
    assert previous is None and trace == [{"steps": 0, "virtual": None}] * 2
    anchor = ZoomAnchor(start_sec=0.0, off_previous=1)
    _, previous, trace = first_pass(cuts, off={"a", "b"}, anchor=anchor)
    assert previous == "out" and trace == [{"steps": None, "virtual": None}] * 2


def test_energy_window_past_the_envelope_is_the_midpoint():
    inp = music(energy=[0.0] * 500 + [1.0] * 500)          # p10 0, p90 1 over the scope
    got, _, _ = first_pass([cut(10.0, "a"), cut(60.0, "b"), cut(150.0, "c")], inp=inp, zoom_max=30)
    assert [c.zoom.amount for c in got] == [12.0, 20.0, 15.0]   # levels 0.2, 1 and the midpoint


@pytest.mark.parametrize("anchor, attempt, expected, previous", [
    (dict(phase=1), 0, ["out", "in"], "in"),                 # phase bit 1: the first cut "out"
    (dict(phase=1), 1, ["in", "out"], "out"),
    (dict(phase=1, phase_fixed=True), 1, ["out", "in"], "in"),
    (dict(lookahead_steps=1, lookahead_dir="out", lookahead_tail_steps=0), 0, ["in", "out"], "out"),
    (dict(lookahead_steps=1, lookahead_dir="out", lookahead_tail_steps=1), 0, ["out", "in"], "in"),
    (dict(after_phase=1), 0, ["in", "in"], "in"),            # the first cut hands over "out"
])
def test_anchor_hand_over(anchor, attempt, expected, previous):
    cuts = [cut(0.0, "a"), cut(8.0, "b")]
    got, prev, _ = first_pass(cuts, anchor=ZoomAnchor(start_sec=0.0, **anchor), attempt=attempt, previous_index=1)
    assert dirs(got) == expected and prev == previous


def test_lookahead_direction_without_its_tail_fails_after_the_records_so_far():
    trace = []
    anchor = ZoomAnchor(start_sec=0.0, lookahead_dir="in")
    with pytest.raises(TypeError):
        first_pass([cut(0.0, "a"), cut(8.0, "b")], anchor=anchor, trace=trace)
    assert trace == []
    no_drop = {m: v for m, v in EVEN.items() if m != "drop"}
    with pytest.raises(KeyError) as err:
        first_pass([cut(10.0, "a"), cut(110.0, "b")], inp=music(rhythm=no_drop), trace=trace)
    assert err.value.args == ("drop",) and trace == [{"steps": 0, "virtual": "in"}]


def test_argument_counts():
    with pytest.raises(TypeError):
        planner.zoom_first_pass(music(), [], 1.0, True)
    with pytest.raises(TypeError):
        planner.zoom_first_pass(music(), [], 1.0, True, 20, 0, (), None, 0, None, None, None)


# ---- look-ahead tail ------------------------------------------------------------------------

def tail(cuts, last_index=0, anchor=None, off=(), inp=None):
    return planner.zoom_lookahead_tail(inp or music(), cuts, 200.0, anchor, last_index, off)


@pytest.mark.parametrize("after, off, expected", [
    ([cut(10.0, "b", zoom=manual("in"))], (), ("in", 1)),
    ([cut(10.0, "b"), cut(20.0, "c"), cut(30.0, "d", zoom=manual("out"))], (), ("out", 1)),
    ([cut(10.0, "b"), cut(20.0, "x"), cut(30.0, "d", zoom=manual("in"))], ("x",), ("in", 0)),
    ([cut(10.0, "b"), cut(20.0, "x", zoom=manual("in"))], ("x",), ("in", 0)),
    ([cut(10.0, "b", zoom=manual("none")), cut(20.0, "c", zoom=manual("in"))], (), (None, 0)),
    ([cut(110.0, "b"), cut(120.0, "c", zoom=manual("in"))], (), (None, 0)),
    ([], (), (None, 0)),
])
def test_lookahead_tail(after, off, expected):
    assert tail([cut(0.0, "a")] + after, off=off) == expected


def test_lookahead_tail_continues_through_the_anchor():
    anchor = ZoomAnchor(start_sec=0.0, lookahead_dir="in", lookahead_tail_steps=0)
    cuts = [cut(0.0, "a"), cut(10.0, "b"), cut(20.0, "c"), cut(30.0, "d")]
    assert tail(cuts, anchor=anchor) == ("in", 1)
    assert tail(cuts, last_index=3, anchor=anchor.model_copy(update={"lookahead_tail_steps": 1})) == ("in", 1)
    assert tail(cuts[:2], inp=music(downbeats=[0.0])) == (None, 0)
    with pytest.raises(IndexError):
        tail([])
