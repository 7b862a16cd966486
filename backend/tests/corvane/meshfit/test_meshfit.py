"""meshfit: records, the union-find, and the solver's worked cases."""
import copy
import dataclasses
import pickle
import statistics

import pytest

from vontra_ko.modules.corvane import meshfit
from vontra_ko.modules.corvane.meshfit import (
    Placement, SolvedResults, SolverEdge as E, SolverNode, _UnionFind,
    _agreement, _reject_outliers, _spanning_tree_positions, connected_components,
    solve_components)


def nodes(ids):
    return [SolverNode(i, "dev", 10.0) for i in ids]


def test_module_defines_its_names_in_order():
    names = [n for n in vars(meshfit) if not n.startswith("__")]
    assert names == ["SolverNode", "SolverEdge", "Placement", "SolvedResults", "_UnionFind",
                     "connected_components", "_spanning_tree_positions", "_agreement",
                     "_reject_outliers", "solve_components"]


@pytest.mark.parametrize("cls, args", [
    (SolverNode, ("n1", "camA", 12.5, 1000.0)),
    (SolverEdge := E, ("x", "y", 2.0, 5)),
    (Placement, ("x", 0, 1.5, "auto_accepted", 2)),
])
def test_records_are_frozen_value_records(cls, args):
    names = [f.name for f in dataclasses.fields(cls)]
    by_pos, by_name = cls(*args), cls(**dict(zip(names, args)))
    assert by_pos == by_name and hash(by_pos) == hash(by_name) and by_pos is not by_name
    assert [getattr(by_pos, n) for n in names] == list(args)
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(by_pos, names[-1], None)
    assert pickle.loads(pickle.dumps(by_pos)) == by_pos
    assert copy.deepcopy(by_pos) == by_pos
    assert type(by_pos).__module__ == "vontra_ko.modules.corvane.meshfit"
    with pytest.raises(TypeError):
        cls(*args, "extra")
    assert dataclasses.replace(by_pos, **{names[0]: "other"}) != by_pos


def test_solver_node_defaults_and_refusals():
    node = SolverNode("n1", "camA", 12.5)
    assert node.creation_time is None
    with pytest.raises(TypeError):
        SolverNode("n1", "camA", 12.5, None, "extra")
    with pytest.raises(TypeError):
        SolverNode(node_id="n1", device_id="camA")
    with pytest.raises(TypeError):
        Placement("x", 0, 1.5, "parked")  # position_sec has no default either
    # Values are kept as given, neither converted nor validated.
    odd = SolverEdge = E(1, None, "lag", [])
    assert (odd.a, odd.b, odd.lag, odd.weight) == (1, None, "lag", [])


def test_solved_results_is_a_list_with_origin_ids():
    p1, p2 = Placement("a", 0, 0.0, "parked", 0), Placement("b", 0, 1.0, "parked", 0)
    res = SolvedResults([p1, p2], ["a", "b", "a"])
    assert isinstance(res, list) and len(res) == 2 and res[1] is p2
    assert res.solver_origin_ids == frozenset({"a", "b"})
    assert type(res.solver_origin_ids) is frozenset
    assert res == [p1, p2] and SolvedResults([p1, p2], ["zzz"]) == res
    for plain in (res[:], list(res), res.copy()):
        assert type(plain) is list and not hasattr(plain, "solver_origin_ids")
    for kept in (copy.copy(res), pickle.loads(pickle.dumps(res))):
        assert type(kept) is SolvedResults and kept == res
        assert kept.solver_origin_ids == res.solver_origin_ids
    res.append(p1)  # the list stays mutable
    assert len(res) == 3

    fs = frozenset({"x"})
    assert SolvedResults([], fs).solver_origin_ids is fs
    by_name = SolvedResults(results=iter([]), origin_ids=iter([]))
    assert by_name == [] and by_name.solver_origin_ids == frozenset()
    with pytest.raises(TypeError):
        SolvedResults([p1])
    with pytest.raises(TypeError):
        SolvedResults([p1], [], [])


def test_union_find_shapes():
    uf = _UnionFind(["x", "y", "z", "x"])
    assert uf.parent == {"x": "x", "y": "y", "z": "z"}
    parent = uf.parent
    assert uf.union("x", "y") is None
    assert uf.parent == {"x": "x", "y": "x", "z": "z"}
    uf.union("z", "x")
    assert uf.parent == {"x": "z", "y": "x", "z": "z"}
    assert uf.find("y") == "z"
    assert uf.parent == {"x": "z", "y": "z", "z": "z"} and uf.parent is parent
    with pytest.raises(TypeError):
        _UnionFind(["x", 1])
    with pytest.raises(KeyError):
        uf.find("w")


# --- components and tree ----------------------------------------------------------------

XYZ = [E("x", "y", 2.0, 5), E("y", "z", 3.0, 4), E("x", "z", 4.0, 1)]


@pytest.mark.parametrize("order, expected", [
    ("pqrs", {"p": 0, "q": 0, "r": 0, "s": 1}),
    ("spqr", {"s": 0, "p": 1, "q": 1, "r": 1}),
])
def test_connected_components_number_by_first_appearance(order, expected):
    edges = [E("p", "q", 1.0, 1), E("q", "r", 1.0, 1), E("r", "ghost", 1.0, 1)]
    got = connected_components(nodes(order), edges)
    assert got == expected and list(got) == list(order)


@pytest.mark.parametrize("comp_nodes, edges, expected", [
    (["solo"], [], {"solo": 0.0}),
    (["x", "y", "z"], XYZ, {"x": 0.0, "y": 2.0, "z": 5.0}),
    (["z", "x", "y"], XYZ, {"x": 0.0, "y": 2.0, "z": 5.0}),
    # equal weights closing one cycle: the earlier edge is taken
    (["x", "y", "z"], [E("x", "y", 1.0, 3), E("x", "z", 7.0, 2), E("y", "z", 2.0, 2)],
     {"x": 0.0, "y": 1.0, "z": 7.0}),
    # nodes the tree does not reach are absent
    (["z", "x", "y"], [E("x", "y", 1.0, 1)], {"z": 0.0}),
    # an end outside the node list is never taken
    (["x", "y"], [E("x", "q", 9.0, 9), E("x", "y", 1.0, 1)], {"x": 0.0, "y": 1.0}),
])
def test_spanning_tree_positions(comp_nodes, edges, expected):
    assert _spanning_tree_positions(comp_nodes, edges) == expected


def test_spanning_tree_walk_order_and_errors():
    got = _spanning_tree_positions(["z", "x", "y"], XYZ)
    assert list(got.items()) == [("z", 5.0), ("y", 2.0), ("x", 0.0)]
    with pytest.raises(IndexError):
        _spanning_tree_positions([], XYZ)
    with pytest.raises(TypeError):
        _spanning_tree_positions(["x", 3], XYZ)


# --- outlier rejection --------------------------------------------------------------------

@pytest.mark.parametrize("xz_lag, removed", [(9.0, True), (5.5, False)])
def test_reject_outliers_residual_bound_is_exclusive(xz_lag, removed):
    edges = [E("x", "y", 2.0, 5), E("y", "z", 3.0, 4), E("x", "z", xz_lag, 1)]
    kept = _reject_outliers(["x", "y", "z"], edges, 0.5, 8)
    assert kept == (edges[:2] if removed else edges)
    assert all(k is e for k, e in zip(kept, edges))


def test_reject_outliers_lightest_first_then_list_order():
    good = [E("x", "y", 2.0, 5), E("y", "z", 3.0, 5)]
    bad1, bad2 = E("x", "z", 9.0, 1), E("z", "x", 9.0, 1)
    edges = good + [bad1, bad2]
    once = _reject_outliers(["x", "y", "z"], edges, 0.5, 1)
    assert once == good + [bad2] and once[-1] is bad2
    assert _reject_outliers(["x", "y", "z"], edges, 0.5, 2) == good
    assert edges == good + [bad1, bad2]  # the input list is untouched


def test_reject_outliers_removes_by_identity():
    good = [E("x", "y", 2.0, 5), E("y", "z", 3.0, 5)]
    twin1, twin2 = E("x", "z", 9.0, 1), E("x", "z", 9.0, 1)
    kept = _reject_outliers(["x", "y", "z"], good + [twin1, twin2], 0.5, 1)
    assert len(kept) == 3 and kept[-1] is twin2
    bad = E("x", "z", 9.0, 1)
    assert _reject_outliers(["x", "y", "z"], good + [bad, bad], 0.5, 1) == good


@pytest.mark.parametrize("max_iters", [0, -3])
def test_reject_outliers_without_passes_returns_a_copy(max_iters):
    edges = [E("x", "y", 2.0, 5), E("x", "y", 99.0, 1)]
    kept = _reject_outliers(["x", "y"], edges, 0.5, max_iters)
    assert kept == edges and kept is not edges


# --- agreement ------------------------------------------------------------------------------

def proposals(*pw):
    """Incident edges proposing the given (position, weight) pairs to node n."""
    pos = {f"m{k}": p for k, (p, _) in enumerate(pw)}
    return pos, [E(f"m{k}", "n", 0.0, w) for k, (_, w) in enumerate(pw)]


@pytest.mark.parametrize("pw, tol, expected", [
    (((0.0, 1), (10.0, 1), (10.4, 1)), 0.5, (10.2, 2)),
    (((0.0, 2), (10.0, 2)), 0.5, (0.0, 1)),
    (((0.0, 5), (10.0, 1), (10.1, 1)), 0.5, (0.0, 1)),
    (((1.0, 1), (1.5, 1), (2.0, 1)), 0.5, (1.5, 3)),
    # negative weights: the heaviest group still wins
    (((0.0, -3.0), (10.0, -2.0)), 0.5, (10.0, 1)),
])
def test_agreement_groups(pw, tol, expected):
    pos, incident = proposals(*pw)
    assert _agreement("n", pos, incident, tol) == expected


def test_agreement_direction_and_fallbacks():
    assert _agreement("n", {"m": 10.0}, [E("n", "m", 3.0, 1)], 0.5) == (7.0, 1)
    assert _agreement("n", {"m": 10.0}, [E("m", "n", 3.0, 1)], 0.5) == (13.0, 1)
    own = {"n": 4.5, "m": 1.0}
    assert _agreement("n", own, [], 0.5) == (4.5, 0)
    assert _agreement("n", {}, [E("n", "m", 3.0, 1)], 0.5) == (0.0, 0)
    marker = object()
    assert _agreement("n", {"n": marker}, [], 0.5)[0] is marker


@pytest.mark.parametrize("tol", [-0.1, float("nan")])
def test_agreement_without_any_group_raises_statistics_error(tol):
    with pytest.raises(statistics.StatisticsError, match="no median for empty data"):
        _agreement("n", {"m": 1.0}, [E("n", "m", 0.0, 1)], tol)


NAN = float("nan")


@pytest.mark.parametrize("pw, tol", [
    (((0.0, 1), (NAN, 1), (0.2, 1), (0.4, 1)), 0.5),     # a NaN position is in no group
    (((NAN, 1), (3.0, 2), (NAN, 4), (3.2, 1), (9.0, 2)), 0.5),
    (((0.0, NAN), (0.1, 1), (5.0, 2)), 0.5),             # a NaN total never wins
    (((NAN, 1), (NAN, 2)), 0.5),                         # only empty groups
])
def test_agreement_with_nan_follows_the_plain_rule(pw, tol):
    import graph_model as model
    pos, incident = proposals(*pw)
    try:
        expected = model.agreement("n", pos, incident, tol)
    except statistics.StatisticsError:
        with pytest.raises(statistics.StatisticsError):
            _agreement("n", pos, incident, tol)
        return
    assert repr(_agreement("n", pos, incident, tol)) == repr(expected)


def test_tree_edges_with_nan_weights_are_taken_in_python_order():
    """sorted(edges, key=weight, reverse=True) puts the NaN-weighted edge first here, so the
    tree is a-c, b-c, not a-b, b-c."""
    import graph_model as model
    edges = [E("a", "b", 1.0, 2), E("b", "c", 1.0, 1), E("a", "c", 5.0, NAN), E("a", "b", 2.0, 3),
             E("b", "c", 3.0, 4)]
    assert _spanning_tree_positions(["a", "b", "c"], edges) == \
        model.spanning_tree_positions(["a", "b", "c"], edges) == {"a": 0.0, "b": 2.0, "c": 5.0}


def test_agreement_refuses_non_numbers():
    with pytest.raises(TypeError):
        _agreement("n", {"m": "5"}, [E("n", "m", 0.0, 1)], 0.5)
    with pytest.raises(TypeError):
        _agreement("n", {"m": 5.0}, [E("n", "m", 0.0, None)], 0.5)


# --- solve_components --------------------------------------------------------------------------

def solved(ns, edges, **kw):
    return [(p.node_id, p.component, p.position_sec, p.status, p.agree_count)
            for p in solve_components(ns, edges, **kw)]


@pytest.mark.parametrize("edges, kw, expected", [
    ([E("x", "y", 2.0, 5), E("y", "z", 3.0, 4), E("x", "z", 5.0, 1)], {},
     [("x", 0, 0.0, "auto_accepted", 2), ("y", 0, 2.0, "auto_accepted", 2),
      ("z", 0, 5.0, "auto_accepted", 2)]),
    ([E("x", "y", 2.0, 5), E("y", "z", 3.0, 4), E("x", "z", 9.0, 1)], {},
     [("x", 0, 0.0, "pending_review", 1), ("y", 0, 2.0, "auto_accepted", 2),
      ("z", 0, 5.0, "pending_review", 1)]),
    ([], {}, [("x", 0, 0.0, "parked", 0), ("y", 1, 0.0, "parked", 0),
              ("z", 2, 0.0, "parked", 0)]),
    ([], {"min_agree": 0}, [("x", 0, 0.0, "auto_accepted", 0), ("y", 1, 0.0, "auto_accepted", 0),
                            ("z", 2, 0.0, "auto_accepted", 0)]),
    ([E("x", "y", 2.0, 5), E("y", "ghost", 1.0, 9)], {"min_agree": 1},
     [("x", 0, 0.0, "auto_accepted", 1), ("y", 0, 2.0, "auto_accepted", 1),
      ("z", 1, 0.0, "parked", 0)]),
    # max_loop_iters 1 with two bad edges: the lighter goes, the other votes
    ([E("x", "y", 2.0, 5), E("y", "z", 3.0, 4), E("x", "z", 9.0, 2), E("x", "z", 7.0, 1)],
     {"max_loop_iters": 1},
     [("x", 0, 0.0, "pending_review", 1), ("y", 0, 2.0, "auto_accepted", 2),
      ("z", 0, 5.0, "pending_review", 1)]),
    # two components, each with its own origin
    ([E("y", "x", -4.0, 1)], {},
     [("x", 0, 0.0, "pending_review", 1), ("y", 0, 4.0, "pending_review", 1),
      ("z", 1, 0.0, "parked", 0)]),
])
def test_solve_components(edges, kw, expected):
    kw = {"consensus_tol": 0.5, "min_agree": 2, **kw}
    assert solved(nodes("xyz"), edges, **kw) == expected


def test_solve_components_contract():
    ns, edges = nodes("xy"), [E("x", "y", 2.0, 5)]
    ns_before, edges_before = list(ns), list(edges)
    out = solve_components(ns, edges, consensus_tol=0.5, min_agree=1)
    assert type(out) is list and all(type(p) is Placement for p in out)
    assert ns == ns_before and edges == edges_before
    assert solve_components([], [], consensus_tol=0.5, min_agree=1) == []
    for bad in (lambda: solve_components(ns, edges, 0.5, consensus_tol=0.5, min_agree=1),
                lambda: solve_components(ns, edges, consensus_tol=0.5),
                lambda: solve_components(ns, edges, consensus_tol=0.5, min_agree=1, tol=1),
                lambda: solve_components(ns, consensus_tol=0.5, min_agree=1)):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):  # min_agree is compared as Python compares it
        solve_components(ns, edges, consensus_tol=0.5, min_agree=None)
    assert solved(ns, edges, consensus_tol=0.5, min_agree=1.5)[0][3] == "pending_review"
    # A negative tolerance lets every edge violate: rejection takes them one by one, and
    # the edges it leaves form no group.
    assert solved(ns, edges, consensus_tol=-1.0, min_agree=1)[0][3] == "parked"
    with pytest.raises(statistics.StatisticsError):
        solve_components(ns, edges, consensus_tol=-1.0, min_agree=1, max_loop_iters=0)


def test_solve_components_repeated_node_id_yields_one_placement_per_entry():
    ns = [SolverNode("x", "d", 1.0), SolverNode("y", "d", 1.0), SolverNode("x", "e", 2.0)]
    got = solved(ns, [E("x", "y", 2.0, 5)], consensus_tol=0.5, min_agree=1)
    assert got == [("x", 0, 0.0, "auto_accepted", 1), ("y", 0, 2.0, "auto_accepted", 1),
                   ("x", 0, 0.0, "auto_accepted", 1)]
