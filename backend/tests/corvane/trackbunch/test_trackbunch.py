"""trackbunch: timeline lanes with seam moves."""
import dataclasses

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import graph_model as model
from vontra_ko.modules.corvane import trackbunch
from vontra_ko.modules.corvane.trackbunch import SEAM_TOLERANCE_FRAMES, LaneItem, build_lanes


def test_module_names_and_record():
    names = [n for n in vars(trackbunch) if not n.startswith("__")]
    assert names == ["SEAM_TOLERANCE_FRAMES", "LaneItem", "build_lanes"]
    assert SEAM_TOLERANCE_FRAMES == 15 and type(SEAM_TOLERANCE_FRAMES) is int
    item = LaneItem("k", 0, 10, None)
    assert item == LaneItem(key="k", start_frames=0, duration_frames=10, channel_role=None)
    assert hash(item) == hash(LaneItem("k", 0, 10, None))
    with pytest.raises(dataclasses.FrozenInstanceError):
        item.start_frames = 5
    for args in [("k", 0, 10), ("k", 0, 10, None, "x")]:
        with pytest.raises(TypeError):
            LaneItem(*args)


def keys(lanes):
    return [[(it.key, it.start_frames) for it in lane] for lane in lanes]


CASES = {
    "empty": ([], [], 15),
    "15 frames of overlap: moved": (
        [("A", 0, 100, None), ("B", 85, 50, None)], [[("A", 0), ("B", 100)]], 15),
    "16 frames of overlap: new lane": (
        [("A", 0, 100, None), ("B", 84, 50, None)], [[("A", 0)], [("B", 84)]], 15),
    "start at the lane end": (
        [("A", 0, 100, None), ("B", 100, 10, None)], [[("A", 0), ("B", 100)]], 15),
    "same role preferred": (
        [("A", 0, 100, "X"), ("C", 0, 100, "Y"), ("D", 200, 10, "Y")],
        [[("A", 0)], [("C", 0), ("D", 200)]], 15),
    "absent role: first free lane": (
        [("A", 0, 100, "X"), ("C", 0, 100, "Y"), ("D", 200, 10, None)],
        [[("A", 0), ("D", 200)], [("C", 0)]], 15),
    "absent roles match each other": (
        [("A", 0, 100, "X"), ("C", 0, 100, None), ("D", 200, 10, None)],
        [[("A", 0)], [("C", 0), ("D", 200)]], 15),
    "equal starts keep input order": (
        [("B", 0, 10, None), ("A", 0, 10, None), ("C", -5, 10, None)],
        [[("C", -5), ("B", 5), ("A", 15)]], 15),
    "equal starts, overlap beyond tolerance": (
        [("B", 0, 30, None), ("A", 0, 10, None)], [[("B", 0)], [("A", 0)]], 15),
    "tolerance 0 never moves": (
        [("A", 0, 100, None), ("B", 99, 5, None), ("C", 104, 5, None)],
        [[("A", 0), ("C", 104)], [("B", 99)]], 0),
}


@pytest.mark.parametrize("rows, expected, tol", CASES.values(), ids=CASES.keys())
def test_build_lanes(rows, expected, tol):
    items = [LaneItem(*r) for r in rows]
    before = list(items)
    lanes = build_lanes(items, tol) if tol != 15 else build_lanes(items)
    assert keys(lanes) == expected
    assert items == before
    by_key = {it.key: it for it in items}
    for lane in lanes:
        for it in lane:
            if it.start_frames == by_key[it.key].start_frames:
                assert it is by_key[it.key]  # unmoved: the very record
            else:
                assert dataclasses.replace(it, start_frames=by_key[it.key].start_frames) \
                    == by_key[it.key]


def test_build_lanes_default_is_bound_at_load(monkeypatch):
    items = [LaneItem("A", 0, 100, None), LaneItem("B", 85, 50, None)]
    monkeypatch.setattr(trackbunch, "SEAM_TOLERANCE_FRAMES", 0)
    assert keys(build_lanes(items)) == [[("A", 0), ("B", 100)]]
    assert keys(build_lanes(items=iter(items), seam_tolerance_frames=0)) == [[("A", 0)], [("B", 85)]]


def test_build_lanes_errors_and_numeric_types():
    with pytest.raises(TypeError):
        build_lanes([LaneItem("A", 0, 10, None), LaneItem("B", None, 10, None)])
    with pytest.raises(TypeError):
        build_lanes([LaneItem("A", 0, 10, None), LaneItem("B", 5, 10, None)], None)
    with pytest.raises(TypeError):
        build_lanes([LaneItem("A", 0, "10", None), LaneItem("B", 5, 10, None)])
    with pytest.raises(AttributeError):
        build_lanes([LaneItem("A", 0, 10, None), object()])
    big = 2**70  # ints stay exact
    lanes = build_lanes([LaneItem("A", big, 10, None), LaneItem("B", big + 5, 10, None)])
    assert lanes[0][1].start_frames == big + 10 and type(lanes[0][1].start_frames) is int
    lanes = build_lanes([LaneItem("A", np.int64(0), np.int64(100), "m"),
                         LaneItem("B", np.int64(90), np.int64(10), "m")], np.int64(15))
    assert keys(lanes) == [[("A", 0), ("B", 100)]]


items_st = st.lists(st.builds(LaneItem, st.text(max_size=2), st.integers(-50, 400),
                              st.integers(0, 120), st.sampled_from([None, "mix", "room"])),
                    max_size=25)


@settings(max_examples=300)
@given(items_st, st.integers(0, 40))
def test_build_lanes_matches_model(items, tol):
    got = build_lanes(items, tol)
    want = model.build_lanes(items, tol)
    assert got == want
    inputs = {id(it) for it in items}
    for got_lane, want_lane in zip(got, want):
        for a, b in zip(got_lane, want_lane):
            assert (a is b) == (id(b) in inputs)


unique_items = st.lists(st.builds(LaneItem, st.integers(0, 10**6).map(str), st.integers(-50, 400),
                                  st.integers(1, 120), st.sampled_from([None, "mix", "room"])),
                       max_size=25, unique_by=lambda it: it.key)


@given(unique_items, st.integers(0, 40))
def test_lane_invariants(items, tol):
    lanes = build_lanes(items, tol)
    by_key = {it.key: it for it in items}
    placed = [it for lane in lanes for it in lane]
    assert sorted(it.key for it in placed) == sorted(by_key)
    for it in placed:
        orig = by_key[it.key]
        if it is not orig:  # a move: later by at most the tolerance, nothing else changed
            assert 0 < it.start_frames - orig.start_frames <= tol
            assert dataclasses.replace(it, start_frames=orig.start_frames) == orig
    for lane in lanes:
        for prev, cur in zip(lane, lane[1:]):
            assert cur.start_frames >= prev.start_frames + prev.duration_frames
    if tol == 0:
        assert all(it is by_key[it.key] for it in placed)
        # Greedy by start is optimal: as many lanes as the deepest overlap.
        events = sorted([(it.start_frames, 1) for it in items] +
                        [(it.start_frames + it.duration_frames, -1) for it in items])
        depth = deepest = 0
        for _, step in events:
            depth += step
            deepest = max(deepest, depth)
        assert len(lanes) == deepest
