"""Solver nodes and the choice of the clip pairs to measure."""

import math

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.corvane import freeweave as fw

import reference as ref
from support import Task, node


def test_build_nodes_keys_and_missing_values():
    tasks = [Task("CAM", "/m/a.mp4"), Task(7, "/m/b.wav", clip_name="take")]
    nodes = fw.build_nodes(tasks, {"CAM/a.mp4": 12.5}, {"7/take": 100.0, "CAM/a.mp4": None})
    assert [(n.node_id, n.device_id, n.duration_sec, n.creation_time) for n in nodes] == [
        ("CAM/a.mp4", "CAM", 12.5, None), ("7/take", 7, 0.0, 100.0)]


N = node
CASES = {
    "none": ([], []),
    "one": ([N("A/1")], []),
    "two without times": ([N("B/1"), N("A/1")], [("A/1", "B/1")]),
    "two far apart in time": ([N("A/1", ct=0.0), N("B/1", ct=1e6)], [("A/1", "B/1")]),
    # Equal durations: the first anchor_k nodes in node order are the anchors.
    "anchors among equals": ([N("D/1", 5.0, 0.0), N("C/1", 5.0, 9e9), N("B/1", 5.0, 8e9), N("A/1", 5.0, 7e9)],
                             [("C/1", "D/1"), ("B/1", "D/1"), ("A/1", "D/1"), ("B/1", "C/1"),
                              ("A/1", "C/1")]),
}


@pytest.mark.parametrize("nodes,want", CASES.values(), ids=CASES.keys())
def test_small_graphs(nodes, want):
    anchor_k = 2 if len(nodes) == 4 else 6
    assert fw.candidate_pairs(nodes, 10.0, 0 if len(nodes) == 4 else 6, anchor_k) == sorted(want)


def test_slack_bound_is_inclusive():
    # A's interval ends at 10; B starts exactly slack later, C a hair beyond.
    nodes = [N("Z/long", 1.0), N("A/1", 10.0, 0.0), N("B/1", 10.0, 30.0), N("C/1", 10.0, 30.0 + 1e-9)]
    pairs = fw.candidate_pairs(nodes, 20.0, 6, anchor_k=0)
    assert ("A/1", "B/1") in pairs and ("A/1", "C/1") not in pairs


def test_run_values_node_without_time_adds_only_anchor_pairs():
    nodes = [N(f"D/{k}", 100.0 - k, float(k)) for k in range(8)] + [N("E/x", 1.0)]
    pairs = fw.candidate_pairs(nodes, fw.CT_WINDOW_SLACK_SEC, fw.CANDIDATE_TOP_K)
    assert sorted(p for p in pairs if "E/x" in p) == sorted(("D/%d" % k, "E/x") for k in range(6))


def test_ids_sort_by_code_point():
    nodes = [N("\udcff/a"), N("é/a"), N("z/a"), N("Z/a")]
    pairs = fw.candidate_pairs(nodes, 0.0, 6)
    assert pairs == sorted(pairs) and all(a < b for a, b in pairs) and len(pairs) == 6


ids = st.sampled_from([f"{d}/{k}" for d in "ABC" for k in range(4)])
times = st.one_of(st.none(), st.floats(0, 5000), st.sampled_from([0.0, 1800.0, math.nan]))
durs = st.one_of(st.floats(0, 3000), st.sampled_from([0.0, 10.0, math.nan]))
nodes_st = st.lists(st.builds(lambda i, d, t: N(i, d, t), ids, durs, times), max_size=14)


@given(nodes_st, st.sampled_from([0.0, 600.0, 1800.0]), st.integers(-2, 7), st.integers(-1, 7))
def test_matches_plain_statement(nodes, slack, top_k, anchor_k):
    got = fw.candidate_pairs(nodes, slack, top_k, anchor_k)
    assert got == ref.candidate_pairs(nodes, slack, top_k, anchor_k)
    distinct = {n.node_id for n in nodes}
    if top_k >= 1 and anchor_k >= 0:
        assert len(got) <= (anchor_k + top_k) * len(distinct)
