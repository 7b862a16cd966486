"""anchorlink: bridging solver components onto one timeline through creation times."""
import pytest
from hypothesis import given, settings, strategies as st

import graph_model as model
from vontra_ko.modules.corvane import anchorlink, meshfit
from vontra_ko.modules.corvane.anchorlink import _bridge_shift, _within, bridge_components
from vontra_ko.modules.corvane.meshfit import Placement, SolverNode


def P(node_id, component, pos):
    return Placement(node_id, component, pos, "auto_accepted", 1)


def N(node_id, device, ct=None):
    return SolverNode(node_id, device, 10.0, ct)


def test_module_binds_its_names_in_order():
    names = [n for n in vars(anchorlink) if not n.startswith("__")]
    assert names == ["statistics", "Placement", "SolverNode", "_within", "bridge_components",
                     "_bridge_shift"]
    assert anchorlink.Placement is meshfit.Placement
    assert anchorlink.SolverNode is meshfit.SolverNode


def test_within():
    assert _within(P("a", 0, 2.5)) == 2.5
    absent = _within(P("a", 0, None))
    assert absent == 0.0 and type(absent) is float


CASES = {
    "empty": ([], [], {}),
    "absent position counts as 0.0": (
        [P("a", 0, 3.0), P("b", 0, 5.0), P("c", 0, None)],
        [N("a", "D"), N("b", "D"), N("c", "D")],
        {"a": 3.0, "b": 5.0, "c": 0.0}),
    "one anchor bridges": (
        [P("a", 0, 0.0), P("b", 0, 5.0), P("c", 1, 2.0)],
        [N("a", "D", 1000.0), N("b", "E"), N("c", "D", 1030.0)],
        {"a": 0.0, "b": 5.0, "c": 30.0}),
    "two anchors: mean of the middle differences": (
        [P("a", 0, 0.0), P("b", 0, 4.0), P("c", 1, 0.0)],
        [N("a", "D", 1000.0), N("b", "D", 1002.0), N("c", "D", 2000.0)],
        {"a": 0.0, "b": 4.0, "c": 1001.0}),
    "no shared device: absent": (
        [P("a", 0, 0.0), P("c", 1, 2.0)],
        [N("a", "D", 1000.0), N("c", "E", 1030.0)],
        {"a": 0.0, "c": None}),
    "chained in one pass": (
        [P("r", 0, 0.0), P("x", 1, 0.0), P("y", 1, 1.0), P("z", 2, 0.0)],
        [N("r", "D", 100.0), N("x", "D", 110.0), N("y", "F", 111.0), N("z", "F", 121.0)],
        {"r": 0.0, "x": 10.0, "y": 11.0, "z": 21.0}),
    "chained across two passes": (
        [P("r", 0, 0.0), P("x", 1, 0.0), P("y", 1, 1.0), P("z", 2, 0.0), P("w", 2, 5.0)],
        [N("r", "D", 100.0), N("x", "F", 131.0), N("y", "F", 132.0), N("z", "D", 120.0),
         N("w", "F", 125.0)],
        {"r": 0.0, "z": 20.0, "w": 25.0, "x": 31.0, "y": 32.0}),
    "equal earliest times: more ids wins": (
        [P("a", 0, 0.0), P("b", 1, 0.0), P("c", 1, 5.0)],
        [N("a", "D", 100.0), N("b", "E", 100.0), N("c", "E", 105.0)],
        {"b": 0.0, "c": 5.0, "a": None}),
    "equal times and sizes: smaller number wins": (
        [P("a", 3, 0.0), P("b", 1, 0.0)],
        [N("a", "D", 100.0), N("b", "E", 100.0)],
        {"b": 0.0, "a": None}),
    "no creation time: the largest component": (
        [P("a", 0, 0.0), P("b", 1, 1.0), P("c", 1, 2.0), P("d", 2, 0.0), P("e", 2, 7.0)],
        [N(i, "D") for i in "abcde"],
        {"b": 0.0, "c": 1.0, "a": None, "d": None, "e": None}),
    "one early clip beats a larger later component": (
        [P("a", 0, 0.0), P("b", 0, 1.0), P("c", 1, 0.0)],
        [N("a", "D", 500.0), N("b", "D", 501.0), N("c", "E", 10.0)],
        {"c": 0.0, "a": None, "b": None}),
    "creation time 0.0 is present": (
        [P("a", 0, 0.0), P("b", 1, 0.0)],
        [N("a", "D", 50.0), N("b", "D", 0.0)],
        {"b": 0.0, "a": 50.0}),
}


@pytest.mark.parametrize("placements, nodes, expected", CASES.values(), ids=CASES.keys())
def test_bridge_components(placements, nodes, expected):
    before = (list(placements), list(nodes))
    got = bridge_components(placements, nodes, agree_tol_sec=5.0)
    assert list(got.items()) == list(expected.items())
    assert (placements, nodes) == before
    assert got == model.bridge_components(placements, nodes, agree_tol_sec=5.0)


def test_bridge_components_refusals():
    with pytest.raises(KeyError):
        bridge_components([P("a", 0, 0.0), P("ghost", 0, 1.0)], [N("a", "D")],
                          agree_tol_sec=1.0)
    with pytest.raises(TypeError):
        bridge_components([], [])
    with pytest.raises(TypeError):
        bridge_components([], [], 1.0)
    assert bridge_components([], [], agree_tol_sec=None) == {}


def test_bridge_shift_reads_only_its_arguments():
    node_by_id = {"a": N("a", "D", 1000.0), "c": N("c", "D", 1030.0)}
    pl_by_id = {"a": P("a", 0, 0.0), "c": P("c", 1, 2.0)}
    args = (["c"], {0}, pl_by_id, node_by_id, {"a": 0.0})
    assert _bridge_shift(*args) == 28.0
    assert args[1] == {0} and args[4] == {"a": 0.0}
    assert _bridge_shift(["c"], set(), pl_by_id, node_by_id, {"a": 0.0}) is None
    assert _bridge_shift(["c"], {0}, pl_by_id, node_by_id, {"a": None}) is None


# --- random timelines ---------------------------------------------------------------------

eighths = st.integers(-2**16, 2**16).map(lambda k: k / 8)


@st.composite
def timelines(draw):
    """True start times, device clocks and components; placements sit at their true time
    minus their component's earliest time, creation times at true time plus the clock."""
    n = draw(st.integers(1, 14))
    n_dev = draw(st.integers(1, 4))
    clocks = [draw(eighths) for _ in range(n_dev)]
    truth, comp, device, has_ct = {}, {}, {}, {}
    for k in range(n):
        i = f"c{k}"
        truth[i], comp[i] = draw(eighths), draw(st.integers(0, 5))
        device[i], has_ct[i] = draw(st.integers(0, n_dev - 1)), draw(st.booleans())
    low = {}
    for i, c in comp.items():
        low[c] = min(low.get(c, truth[i]), truth[i])
    placements = [P(i, comp[i], truth[i] - low[comp[i]]) for i in truth]
    nodes = [N(i, f"d{device[i]}", truth[i] + clocks[device[i]] if has_ct[i] else None)
             for i in truth]
    return truth, comp, device, has_ct, draw(st.permutations(placements)), nodes


@settings(max_examples=300)
@given(timelines())
def test_bridged_positions_are_true_times(timeline):
    truth, comp, device, has_ct, placements, nodes = timeline
    got = bridge_components(placements, nodes, agree_tol_sec=1.0)
    assert set(got) == set(truth)

    with_ct = [i for i in truth if has_ct[i]]
    ct = {n.node_id: n.creation_time for n in nodes}
    sizes = {c: sum(comp[j] == c for j in truth) for c in set(comp.values())}
    if with_ct:  # the earliest creation time, then more clips, then the smaller number
        ref = min((min(ct[j] for j in with_ct if comp[j] == c), -sizes[c], c)
                  for c in {comp[j] for j in with_ct})[2]
    else:
        ref = min(sizes, key=lambda c: (-sizes[c], c))
    # Components reachable from the reference through devices with creation times.
    bridged = {ref}
    grew = True
    while grew:
        grew = False
        devices_on = {device[i] for i in with_ct if comp[i] in bridged}
        for i in with_ct:
            if comp[i] not in bridged and device[i] in devices_on:
                bridged.add(comp[i])
                grew = True
    on = [i for i in truth if comp[i] in bridged]
    low = min(truth[i] for i in on)
    assert got == {i: (truth[i] - low if comp[i] in bridged else None) for i in truth}


@st.composite
def messy(draw):
    """Repeated ids, absent positions, integer creation times, nodes without placements."""
    ids = [f"c{k}" for k in range(draw(st.integers(1, 8)))]
    placements = draw(st.lists(st.builds(
        P, st.sampled_from(ids), st.integers(0, 3), st.one_of(st.none(), eighths)),
        max_size=12))
    ct = st.one_of(st.none(), eighths, st.integers(-100, 100))
    nodes = draw(st.lists(st.builds(N, st.sampled_from(ids), st.sampled_from("DEF"), ct),
                          max_size=12))
    nodes += [N(i, "D", draw(ct)) for i in ids]  # every placed id has a node
    return draw(st.permutations(placements)), draw(st.permutations(nodes))


@settings(max_examples=300)
@given(messy())
def test_bridge_components_matches_model(case):
    placements, nodes = case
    got = bridge_components(placements, nodes, agree_tol_sec=1.0)
    want = model.bridge_components(placements, nodes, agree_tol_sec=1.0)
    assert list(got.items()) == list(want.items())
    assert all(v is None or type(v) is float for v in got.values())


def test_odd_ids_keep_their_identity():
    odd = "\udcff.mov"
    got = bridge_components([P(odd, 0, 1.5)], [N(odd, "D", 3.0)], agree_tol_sec=1.0)
    assert got == {odd: 0.0} and next(iter(got)) is odd
