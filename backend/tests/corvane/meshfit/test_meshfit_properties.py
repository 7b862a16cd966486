"""meshfit on random graphs: identical to the plain-Python model, exact on consistent
measurements, and in agreement with scipy's graph algorithms."""
import random
import threading

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components as sp_components
from scipy.sparse.csgraph import minimum_spanning_tree

import graph_model as model
from vontra_ko.modules.corvane.meshfit import (
    SolverEdge as E, SolverNode, _agreement, _reject_outliers, _spanning_tree_positions,
    connected_components, solve_components)

# Multiples of 1/8 below 2**20: sums and differences of a few of them are exact.
dyadic = st.integers(-2**23, 2**23).map(lambda k: k / 8)
small_weight = st.one_of(st.integers(1, 4), st.integers(-16, 64).map(lambda k: k / 4))


@st.composite
def graphs(draw, max_nodes=12):
    """Nodes (ids may repeat), edges between them with tied weights, ghost ends, twin
    edges and one edge object listed twice."""
    pool = [f"n{k}" for k in range(draw(st.integers(1, max_nodes)))]
    ids = draw(st.lists(st.sampled_from(pool), min_size=1, max_size=max_nodes + 2))
    ends = st.sampled_from(pool + ["ghost"])
    edges = draw(st.lists(st.builds(E, ends, ends, dyadic, small_weight), max_size=30))
    if edges and draw(st.booleans()):
        twin = edges[draw(st.integers(0, len(edges) - 1))]
        edges.insert(draw(st.integers(0, len(edges))), E(twin.a, twin.b, twin.lag, twin.weight))
    if edges and draw(st.booleans()):
        edges.append(edges[draw(st.integers(0, len(edges) - 1))])  # the same object twice
    return [SolverNode(i, "dev", 1.0) for i in ids], edges


tolerances = st.sampled_from([0.0, 0.125, 0.5, 2.0, 1e6])


def as_tuples(placements):
    return [(p.node_id, p.component, p.position_sec, p.status, p.agree_count)
            for p in placements]


@settings(max_examples=300)
@given(graphs(), tolerances, st.integers(-1, 10), st.integers(-1, 3))
def test_solve_components_matches_model(graph, tol, iters, min_agree):
    ns, edges = graph
    kw = dict(consensus_tol=tol, min_agree=min_agree, max_loop_iters=iters)
    got = solve_components(ns, edges, **kw)
    assert as_tuples(got) == as_tuples(model.solve_components(ns, edges, **kw))
    assert all(type(p.position_sec) is float and type(p.agree_count) is int for p in got)


@given(graphs(), tolerances, st.integers(0, 6))
def test_steps_match_model(graph, tol, iters):
    ns, edges = graph
    comp = connected_components(ns, edges)
    assert list(comp.items()) == list(model.connected_components(ns, edges).items())
    members = list(dict.fromkeys(n.node_id for n in ns))
    tree = _spanning_tree_positions(members, edges)
    assert list(tree.items()) == list(model.spanning_tree_positions(members, edges).items())
    kept = _reject_outliers(members, edges, tol, iters)
    expected = model.reject_outliers(members, edges, tol, iters)
    assert len(kept) == len(expected) and all(a is b for a, b in zip(kept, expected))
    for node in members:
        incident = [e for e in edges if node in (e.a, e.b)]
        assert _agreement(node, tree, incident, tol) == model.agreement(node, tree, incident, tol)


@given(st.lists(st.tuples(st.integers(-40, 40).map(lambda k: k / 8),
                          st.sampled_from([1, 2, 0.5, 0.1, 1e16, -1e16, -3])),
                min_size=1, max_size=40),
       st.sampled_from([0.0, 0.25, 1.0, 3.0]))
def test_agreement_matches_model_on_dense_proposals(pw, tol):
    pos = {f"m{k}": p for k, (p, _) in enumerate(pw)}
    incident = [E(f"m{k}", "n", 0.0, w) for k, (_, w) in enumerate(pw)]
    assert _agreement("n", pos, incident, tol) == model.agreement("n", pos, incident, tol)


@st.composite
def consistent_graphs(draw):
    """True positions per node and edges whose lags are exactly t_b - t_a."""
    n = draw(st.integers(1, 12))
    truth = {f"n{k}": draw(dyadic) for k in range(n)}
    pairs = st.tuples(st.sampled_from(sorted(truth)), st.sampled_from(sorted(truth))).filter(
        lambda p: p[0] != p[1])
    edges = [E(a, b, truth[b] - truth[a], w)
             for (a, b), w in draw(st.lists(st.tuples(pairs, st.integers(10, 20)), max_size=25))]
    return truth, edges


def expected_positions(truth, comp):
    low = {}
    for node, c in comp.items():
        low[c] = min(low.get(c, truth[node]), truth[node])
    return {node: truth[node] - low[comp[node]] for node in truth}


@given(consistent_graphs(), st.sampled_from([0.0, 0.5]))
def test_consistent_lags_give_exact_positions_and_full_agreement(graph, tol):
    truth, edges = graph
    ns = [SolverNode(i, "dev", 1.0) for i in truth]
    out = solve_components(ns, edges, consensus_tol=tol, min_agree=1)
    comp = {p.node_id: p.component for p in out}
    want = expected_positions(truth, comp)
    for p in out:
        assert p.position_sec == want[p.node_id]
        assert p.agree_count == sum(p.node_id in (e.a, e.b) for e in edges)


@given(consistent_graphs(), st.data())
def test_light_outliers_are_all_removed(graph, data):
    truth, good = graph
    if not good:
        return
    tol = 0.5
    outliers = []  # lighter than every good edge, across pairs the good edges connect
    for e in data.draw(st.lists(st.sampled_from(good), max_size=4)):
        error = data.draw(st.sampled_from([-1, 1])) * data.draw(st.integers(2, 64)) / 2
        outliers.append(E(e.a, e.b, e.lag + error, data.draw(st.integers(1, 9))))
    edges = list(good)
    for o in outliers:
        edges.insert(data.draw(st.integers(0, len(edges))), o)
    ns = [SolverNode(i, "dev", 1.0) for i in truth]
    out = solve_components(ns, edges, consensus_tol=tol, min_agree=1,
                           max_loop_iters=len(outliers))
    want = expected_positions(truth, {p.node_id: p.component for p in out})
    assert {p.node_id: p.position_sec for p in out} == want


@given(graphs(), st.randoms(use_true_random=False))
def test_edge_order_does_not_matter_with_distinct_weights(graph, rnd):
    ns, edges = graph
    edges = [E(e.a, e.b, e.lag, k + 1) for k, e in enumerate(edges)]
    shuffled = edges[:]
    rnd.shuffle(shuffled)
    kw = dict(consensus_tol=0.5, min_agree=2)
    assert as_tuples(solve_components(ns, edges, **kw)) == \
        as_tuples(solve_components(ns, shuffled, **kw))


@st.composite
def simple_graphs(draw):
    """Distinct nodes, at most one edge per pair, distinct positive weights, and lags that
    are distinct powers of two, so an edge is on the tree exactly when its residual is 0."""
    n = draw(st.integers(1, 12))
    pairs = [(a, b) for a in range(n) for b in range(a + 1, n)]
    chosen = draw(st.lists(st.sampled_from(pairs), unique=True, max_size=min(len(pairs), 30))) \
        if pairs else []
    weights = draw(st.permutations(range(1, len(chosen) + 1)))
    edges = [E(f"n{a}", f"n{b}", float(2 ** k), w)
             for k, ((a, b), w) in enumerate(zip(chosen, weights))]
    return [SolverNode(f"n{k}", "dev", 1.0) for k in range(n)], edges


@given(simple_graphs())
def test_components_and_tree_match_scipy(graph):
    ns, edges = graph
    n = len(ns)
    idx = {node.node_id: k for k, node in enumerate(ns)}
    rows = [idx[e.a] for e in edges]
    cols = [idx[e.b] for e in edges]

    ours = connected_components(ns, edges)
    _, labels = sp_components(csr_matrix((np.ones(len(edges)), (rows, cols)), shape=(n, n)),
                              directed=False)
    relabel = {}
    for lab in labels:
        relabel.setdefault(lab, len(relabel))
    assert [ours[node.node_id] for node in ns] == [relabel[lab] for lab in labels]

    top = max((e.weight for e in edges), default=0) + 1
    mst = minimum_spanning_tree(
        csr_matrix(([top - e.weight for e in edges], (rows, cols)), shape=(n, n))).tocoo()
    scipy_tree = {frozenset((int(i), int(j))) for i, j in zip(mst.row, mst.col)}
    our_tree = set()
    for c in set(ours.values()):
        members = [node.node_id for node in ns if ours[node.node_id] == c]
        pos = _spanning_tree_positions(members, edges)
        our_tree |= {frozenset((idx[e.a], idx[e.b])) for e in edges
                     if e.a in pos and e.b in pos and pos[e.b] - pos[e.a] - e.lag == 0}
    assert our_tree == scipy_tree


def test_threads_solving_separate_graphs_agree_with_one_thread():
    rnd = random.Random(7)
    jobs = []
    for _ in range(8):
        ns = [SolverNode(f"n{k}", "dev", 1.0) for k in range(300)]
        edges = [E(f"n{rnd.randrange(300)}", f"n{rnd.randrange(300)}",
                   rnd.randrange(-800, 800) / 8, rnd.randrange(1, 5)) for _ in range(1500)]
        jobs.append((ns, edges))
    kw = dict(consensus_tol=0.5, min_agree=2)
    expected = [as_tuples(solve_components(ns, edges, **kw)) for ns, edges in jobs]
    got = [None] * len(jobs)

    def work(k):
        for _ in range(3):
            got[k] = as_tuples(solve_components(*jobs[k], **kw))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected


@pytest.mark.parametrize("make", [np.float64, np.int64, int])
def test_numeric_types_and_odd_ids(make):
    odd = "\udcff.mov"  # an id decoded from an undecodable file name
    ns = [SolverNode(odd, "d", 1.0), SolverNode("b", "d", 1.0)]
    edges = [E(odd, "b", make(3), make(2))]
    out = solve_components(ns, edges, consensus_tol=make(1), min_agree=np.int64(1))
    assert as_tuples(out) == [(odd, 0, 0.0, "auto_accepted", 1), ("b", 0, 3.0, "auto_accepted", 1)]
    assert out[0].node_id is odd
