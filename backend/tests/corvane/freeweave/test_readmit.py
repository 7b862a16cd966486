"""Readmission of rejected weak edges that other recorders confirm."""

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.corvane import config, freeweave as fw

import reference as ref
from support import edge, node

TOL, AGREE = config.PAIRWISE_CONSENSUS_TOL_SEC, config.PAIRWISE_CONSENSUS_MIN_AGREE


def triangle(dev_a="CAM_A", dev_b="CAM_B", dev_c="CAM_C", weight=20.0):
    """Three clips of three devices at 0, 10 and 25 s, every pair measured strongly."""
    nodes = [node(f"{dev_a}/a", device=dev_a), node(f"{dev_b}/b", device=dev_b), node(f"{dev_c}/c", device=dev_c)]
    a, b, c = (n.node_id for n in nodes)
    return nodes, [edge(a, b, 10.0, weight), edge(b, c, 15.0, weight), edge(a, c, 25.0, weight)]


def readmit(nodes, edges, rejected, min_agree=AGREE):
    got = fw.readmit_by_device_consensus(nodes, edges, rejected, consensus_tol=TOL, min_agree=min_agree)
    assert got == ref.readmit_by_device_consensus(nodes, edges, rejected, consensus_tol=TOL, min_agree=min_agree)
    return got


def to_target(nodes, target="REC__ch1/t", at=50.0):
    """Rejected weak edges from the first two clips to a target at `at` seconds."""
    a, b = nodes[0].node_id, nodes[1].node_id
    return [edge(a, target, at - 0.0, 8.0), edge(target, b, 10.0 - at, 7.0)]


def test_two_other_recorders_confirm():
    nodes, edges = triangle()
    nodes.append(node("REC__ch1/t", device="REC__ch1"))
    rejected = [edge("CAM_C/c", "REC__ch1/t", 99.0, 6.0)] + to_target(nodes)
    assert readmit(nodes, edges, rejected) == rejected[1:]


@pytest.mark.parametrize("devices,weight,min_agree,readmitted", [
    (("REC__ch2", "REC__ch2", "CAM_C"), 20.0, AGREE, False),   # the target's own recorder
    (("REC_ch2", "CAM_B", "CAM_C"), 20.0, AGREE, True),        # no "__": a recorder of its own
    (("CAM_A", "CAM_B", "CAM_C"), 14.9, AGREE, False),         # no strong anchor
    (("CAM_A", "CAM_B", "CAM_C"), 15.0, AGREE, True),          # strong from 15.0 on
    (("CAM_A", "CAM_B", "CAM_C"), 20.0, 3, False),             # anchors only "pending_review"
])
def test_who_may_vote(devices, weight, min_agree, readmitted):
    nodes, edges = triangle(*devices, weight=weight)
    nodes.append(node("REC__ch1/t", device="REC__ch1"))
    rejected = to_target(nodes)
    assert readmit(nodes, edges, rejected, min_agree) == (rejected if readmitted else [])


def test_component_tie_goes_to_the_lower_id():
    first, first_edges = triangle("CAM_A", "CAM_B", "CAM_E")
    second, second_edges = triangle("CAM_C", "CAM_D", "CAM_F")
    nodes = first + second + [node("REC__ch1/t", device="REC__ch1")]
    rejected = to_target(second, at=70.0) + to_target(first)
    assert readmit(nodes, first_edges + second_edges, rejected) == rejected[2:]


def test_votes_outside_the_consensus_stay_rejected():
    nodes, edges = triangle()
    nodes.append(node("REC__ch1/t", device="REC__ch1"))
    rejected = to_target(nodes) + [edge("CAM_C/c", "REC__ch1/t", 25.0 + TOL + 0.05, 9.0)]
    assert readmit(nodes, edges, rejected) == rejected[:2]


def test_nothing_rejected_solves_nothing(monkeypatch):
    def boom(*a, **k):
        raise AssertionError("solved")
    monkeypatch.setattr(fw, "solve_components", boom)
    nodes, edges = triangle()
    assert fw.readmit_by_device_consensus(nodes, edges, [], consensus_tol=TOL, min_agree=AGREE) == []
    with pytest.raises(AssertionError):
        fw.readmit_by_device_consensus(nodes, edges, to_target(nodes), consensus_tol=TOL, min_agree=AGREE)


def test_inputs_unchanged_and_errors_pass():
    nodes, edges = triangle()
    rejected = to_target(nodes)
    before = (list(nodes), list(edges), list(rejected))
    readmit(nodes, edges, rejected)
    assert (nodes, edges, rejected) == before
    with pytest.raises(AttributeError):
        fw.readmit_by_device_consensus(nodes, edges, [object()], consensus_tol=TOL, min_agree=AGREE)


DEVICES = ["CAM_A", "CAM_B", "REC__ch1", "REC__ch2", "PHONE"]


@st.composite
def graphs(draw):
    n = draw(st.integers(2, 9))
    truth = [draw(st.sampled_from([0.0, 5.0, 10.0, 30.0, 30.05])) for _ in range(n)]
    nodes = [node(f"{DEVICES[i % 5]}/{i}", device=DEVICES[draw(st.integers(0, 4))]) for i in range(n)]
    ids = [x.node_id for x in nodes] + ["GHOST/0"]
    pairs = st.tuples(st.integers(0, n), st.integers(0, n - 1), st.sampled_from([0.0, 0.05, 0.1, 3.0]),
                      st.sampled_from([6.0, 14.9, 15.0, 22.0]))

    def make(i, j, noise, w):
        ti = truth[i] if i < n else 0.0
        return edge(ids[i], ids[j], truth[j] - ti + noise, w)

    accepted = [make(*p) for p in draw(st.lists(pairs, max_size=14))]
    rejected = [make(*p) for p in draw(st.lists(pairs, max_size=6))]
    return nodes, accepted, rejected


@given(graphs(), st.sampled_from([1, 2, 3]))
def test_matches_plain_statement(graph, min_agree):
    readmit(*graph, min_agree=min_agree)
