"""Result records from a solution, and each clip's best edge score."""

import math

import pytest

from vontra_ko.modules.corvane import freeweave as fw
from vontra_ko.modules.corvane.confidence import bucket_from_score
from vontra_ko.modules.corvane.meshfit import Placement

import reference as ref
from support import Task, edge, node


def test_best_edge_scores():
    nodes = [node("A/1"), node("B/1"), node("C/1")]
    edges = [edge("A/1", "B/1", 1.0, 9.0), edge("B/1", "X/9", 1.0, 9.0), edge("A/1", "B/1", 1.0, 4.0),
             edge("Y/1", "A/1", 0.0, -3.0)]
    scores = fw._best_edge_scores(nodes, edges)
    assert scores == {"A/1": 9.0, "B/1": 9.0, "C/1": 0.0, "X/9": 9.0}
    assert scores == ref.best_edge_scores(nodes, edges)


FPS = 25.0
CASES = {
    # id: (position, placement status, score) -> (offset_frames, status, recovered_via, gate_status)
    "placed": (1.5, "auto_accepted", 12.0, (38, "auto_accepted", "pairwise", None)),
    "placed parked": (0.04, "parked", 6.0, (1, "parked", "pairwise", None)),
    "unplaced": (None, "auto_accepted", 20.0, (0, "parked", "parked", "parked")),
    "no edges": (0.5, "pending_review", None, (12, "pending_review", "pairwise", None)),
    "tie 2.5 frames": (0.1, "auto_accepted", 9.0, (2, "auto_accepted", "pairwise", None)),
    "tie 3.5 frames": (0.14, "auto_accepted", 9.0, (4, "auto_accepted", "pairwise", None)),
    "tie -2.5 frames": (-0.1, "auto_accepted", 9.0, (-2, "auto_accepted", "pairwise", None)),
}


@pytest.mark.parametrize("pos,status,score,want", CASES.values(), ids=CASES.keys())
def test_record_of_one_node(pos, status, score, want):
    n = node("CAM/c1.mp4", ct=1234.5)
    scores = {} if score is None else {n.node_id: score}
    args = ([n], [Placement(node_id=n.node_id, component=0, position_sec=0.0, status=status, agree_count=1)],
            {n.node_id: pos}, {n.node_id: Task("CAM", "/x/c1.mp4")}, {n.node_id: 60.0}, FPS, scores)
    [r] = fw.emit_results(*args)
    assert (r.offset_frames, r.status, r.recovered_via, r.gate_status) == want
    assert r.offset_seconds == (0.0 if pos is None else pos)
    assert (r.clip_id, r.device_id, r.clip_name, r.duration_seconds, r.creation_time) == (
        "CAM/c1.mp4", "CAM", "c1.mp4", 60.0, 1234.5)
    assert r.standard_score == (score or 0.0) and r.confidence_bucket == bucket_from_score(score or 0.0)
    assert r == ref.emit_results(*args)[0]


def test_broken_inputs_raise_key_error():
    n = node("A/1")
    with pytest.raises(KeyError):
        fw.emit_results([n], [], {"A/1": None}, {"A/1": Task("A", "a.wav")}, {}, FPS, {})
    with pytest.raises(KeyError):
        fw.emit_results([n], [Placement("A/1", 0, 1.0, "auto_accepted", 2)], {"A/1": 1.0}, {}, {}, FPS, {})


def test_non_finite_position_raises_like_round():
    n = node("A/1")
    args = [[n], [Placement("A/1", 0, 1.0, "auto_accepted", 2)], {}, {"A/1": Task("A", "a.wav")}, {}, FPS, {}]
    for pos, exc in ((math.nan, ValueError), (math.inf, OverflowError)):
        args[2] = {"A/1": pos}
        with pytest.raises(exc):
            fw.emit_results(*args)
