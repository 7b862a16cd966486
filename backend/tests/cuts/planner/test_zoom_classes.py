"""Zoom classes and links, the constraints per class, the zoom assignment and the boundary contexts."""

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.cuts import planner
from vontra_ko.modules.cuts.document import Zoom, ZoomAnchor, ZoomBoundary, ZoomLink
from planner_inputs import bars, cut, make_input

EVEN = {m: 50 for m in ("drop", "breakdown", "groove", "buildup", "mix")}
INP = make_input(downbeats=bars(2.0, 200.0), energy=[0.5] * 2001, rhythm=EVEN)   # groove throughout


def seq(devices, step=8.0, zooms=None):
    zooms = zooms or {}
    return [cut(k * step, d, zoom=zooms.get(k)) for k, d in enumerate(devices)]


def z(d, source="manual"):
    return Zoom(dir=d, amount=15.0, source=source)


def classes_of(devices, links):
    cuts = seq(devices)
    return sorted({planner.zoom_class_bounds(cuts, i, links) for i in range(len(cuts))})


@pytest.mark.parametrize("devices, links, expected", [
    ("ABA", None, [(0, 0), (1, 1), (2, 2)]),
    ("AAB", {}, [(0, 1), (2, 2)]),
    ("AABB", {"A": {"group": "g", "framing": "wide"}, "B": {"group": "g", "framing": "tight"}}, [(0, 1), (2, 3)]),
    ("AABB", {"A": {"group": "g", "framing": "wide"}, "B": "g"}, [(0, 3)]),
    ("AABB", {"A": ZoomLink(group="g", framing="mid"), "B": {"group": "g", "framing": "mid"}}, [(0, 3)]),
    ("AB", {"A": "g", "B": "h"}, [(0, 0), (1, 1)]),
    ("AB", {"A": "g", "B": 17}, [(0, 0), (1, 1)]),             # a link that does not validate is dropped
])
def test_zoom_classes(devices, links, expected):
    assert classes_of(devices, links) == expected


def test_links_table_and_bounds_of_nothing():
    raw = {"A": "g", "B": 3, "C": ZoomLink(group="h")}
    table = planner._zoom_links(raw)
    assert list(table) == ["A", "C"] and table["C"] is raw["C"] and table["A"] == ZoomLink(group="g")
    assert planner._zoom_links(None) == {} and planner._zoom_class_bounds([], 0, {}) == (0, 0)


LINKS = {"A": ZoomLink(group="g", framing="wide"), "B": ZoomLink(group="g", framing="tight"),
         "M": ZoomLink(group="g", framing="mid"), "U": ZoomLink(group="g", framing="huge")}


@pytest.mark.parametrize("context, device, head, expected", [
    (None, "A", True, False),
    (ZoomBoundary(at_sec=0.0), "A", True, True),
    (ZoomBoundary(at_sec=1e-6), "A", True, False),
    (ZoomBoundary(at_sec=5.0), "A", False, False),
    (ZoomBoundary(at_sec=5.0, neighbor_device_id="A"), "A", False, True),
    (ZoomBoundary(at_sec=0.0, neighbor_device_id="A"), "B", True, False),
    (ZoomBoundary(at_sec=0.0, neighbor_device_id="X"), "B", True, False),
])
def test_boundary_matches(context, device, head, expected):
    assert planner._boundary_matches(context, cut(0.0, device), LINKS, head) is expected


def test_boundary_framing_and_first():
    def framing(neighbor, device, at=0.0):
        return planner._boundary_framing(ZoomBoundary(at_sec=at, neighbor_device_id=neighbor), cut(0.0, device), LINKS)
    assert [framing("B", "A"), framing("M", "B"), framing("A", "A"), framing("A", "X"), framing("A", "B", 1.0)] == [
        "out", "in", None, None, None]
    with pytest.raises(KeyError):
        framing("U", "A")
    assert [planner._boundary_first(ZoomBoundary(at_sec=0, first_phase=p), a) for p in (0, 1) for a in range(4)] == [
        "in", "out", "in", "out", "out", "in", "out", "in"]
    b = ZoomBoundary(at_sec=0, first_dir="sideways")
    assert planner._boundary_first(b, 1) is b.first_dir and planner._boundary_first(ZoomBoundary(at_sec=0), 0) is None


def test_constraints_per_class():
    cuts = seq("AABBA", zooms={0: z("in"), 1: z("out"), 3: z("none"), 4: z("out", "auto")})
    classes, entry, manual, first = planner._zoom_constraints(cuts, LINKS, None, 0)
    assert classes == {0: 0, 1: 0, 2: 2, 3: 2, 4: 4}
    assert entry == {2: "in", 4: "out"} and manual == {0: {"in", "out"}} and first == {0: "in", 4: "out"}
    assert planner._zoom_constraints([], LINKS, ZoomAnchor(start_sec=0), 0) == ({}, {}, {}, {})
    assert planner._zoom_constraints(seq("AB"), {"B": LINKS["B"]}, None, 0)[1] == {}


@pytest.mark.parametrize("first_steps, virtual, expected", [(1, "out", "out"), (0, "out", "in"), (1, None, "in")])
def test_start_record_hands_over_the_first_direction(first_steps, virtual, expected):
    cuts = seq("AA", zooms={0: z("in"), 1: z("in", "auto")})
    entry = ZoomBoundary(at_sec=0.0, first_phase=0, first_steps=first_steps, manuals=["out"], framing="in")
    anchor = ZoomAnchor(start_sec=0.0, entry=entry, exit=ZoomBoundary(at_sec=99.0, manuals=["in"]))
    trace = [{"steps": None, "virtual": None}, {"steps": None, "virtual": virtual}]
    classes, entries, manual, first = planner._zoom_constraints(cuts, None, anchor, 0, trace)
    assert (entries, manual, first) == ({0: "in"}, {0: {"in", "out"}}, {0: expected})
    off_time = anchor.model_copy(update={"entry": entry.model_copy(update={"at_sec": 1.0})})
    assert planner._zoom_constraints(cuts, None, off_time, 0, trace)[1:] == ({}, {0: {"in"}}, {0: "in"})


# ---- assignment ------------------------------------------------------------------------------

def assign(cuts, **kw):
    return planner.assign_zooms(INP, cuts, 200.0, kw.pop("enabled", True), 20, **kw)


def test_assignment_per_class():
    links = {"A": "g", "B": "g", "C": {"group": "h", "framing": "tight"}, "D": {"group": "h", "framing": "wide"}}
    # Classes A B A B (manual "in" and "out": its automatic zooms are switched off), C, D D, C;
    # the framing changes impose "out" on D D (entered from tight C) and "in" on the last C.
    cuts = seq("ABABCDDC", zooms={1: z("in"), 2: z("out")})
    got = assign(cuts, links=links)
    assert [(c.zoom.dir, c.zoom.amount, c.zoom.source) for c in got[:4]] == [
        ("none", 0.0, "auto"), ("in", 15.0, "manual"), ("out", 15.0, "manual"), ("none", 0.0, "auto")]
    assert got[1].zoom is cuts[1].zoom and got[2].zoom is cuts[2].zoom
    assert [c.zoom.dir for c in got[5:]] == ["out", "out", "in"]
    assert [c.zoom.amount for c in got[5:]] == [12.5] * 3


def test_assignment_follows_manual_or_first_direction():
    only_out = assign(seq("AAA", zooms={2: z("out")}))
    assert [c.zoom.dir for c in only_out] == ["out", "out", "out"] and only_out[0].zoom.amount == 12.5
    first = assign(seq("AAA"), attempt=1)
    assert [c.zoom.dir for c in first] == ["out", "out", "out"]
    imposed = assign(seq("AB", zooms={1: z("out")}), links={"A": {"group": "g", "framing": "wide"},
                                                             "B": {"group": "g", "framing": "tight"}})
    assert [c.zoom.dir for c in imposed] == ["in", "out"]
    assert [c.zoom for c in assign(seq("AB"), off={"A"}, enabled=True)][0] is None
    assert [c.zoom for c in assign(seq("AB"), enabled=False)] == [None, None]
    assert assign([]) == []


cuts_strategy = st.lists(
    st.tuples(st.floats(0.0, 190.0), st.sampled_from("ABCD"),
              st.none() | st.builds(Zoom, dir=st.sampled_from(["in", "out", "none"]), amount=st.just(15.0),
                                    source=st.sampled_from(["manual", "auto"]))),
    max_size=12)
links_strategy = st.dictionaries(st.sampled_from("ABCD"), st.sampled_from(
    ["g", "h", {"group": "g", "framing": "wide"}, {"group": "g", "framing": "tight"}, {"group": "g"}]))


@given(cuts_strategy, links_strategy, st.integers(-2, 3), st.sets(st.sampled_from("ABCD")), st.booleans())
def test_assignment_invariants(raw, links, attempt, off, anchored):
    cuts = [cut(t, d, zoom=zm) for t, d, zm in raw]
    before = [c.model_dump() for c in cuts]
    anchor = ZoomAnchor(start_sec=0.0, entry=ZoomBoundary(at_sec=0.0, manuals=["in"])) if anchored else None
    got = planner.assign_zooms(INP, cuts, 200.0, True, 20, attempt, links, off, anchor)
    assert len(got) == len(cuts)
    assert [c.t_start_sec for c in got] == sorted(c.t_start_sec for c in cuts)
    order = sorted(range(len(cuts)), key=lambda i: cuts[i].t_start_sec)
    for i, g in zip(order, got):
        assert g.device_id == cuts[i].device_id
        if cuts[i].zoom is not None and cuts[i].zoom.source == "manual":
            assert g.zoom is cuts[i].zoom
    for lo, hi in {planner.zoom_class_bounds(got, i, links) for i in range(len(got))}:
        auto = {c.zoom.dir for c in got[lo:hi + 1] if c.zoom is not None and c.zoom.source == "auto"}
        assert len(auto) <= 1
    assert [c.model_dump() for c in cuts] == before


# ---- boundary contexts ---------------------------------------------------------------------

def contexts(first_pass, index, last_index, attempt=0, anchor=None, links=None, child=None):
    child = child or [cut(first_pass[index].t_start_sec if index < len(first_pass) else 0.0, "new")]
    return planner.zoom_boundary_contexts(INP, first_pass, 200.0, True, 20, attempt, links or {}, (), anchor,
                                          index, last_index, child)


def test_edges_of_the_sequence_copy_the_anchor():
    entry = ZoomBoundary(at_sec=0.0, manuals=["in"], first_dir="out", neighbor_device_id="Z")
    exit_ = ZoomBoundary(at_sec=64.0, manuals=["out"])
    anchor = ZoomAnchor(start_sec=0.0, entry=entry, exit=exit_)
    seqn = seq("ABCD")
    head, tail = contexts(seqn, 0, 3, anchor=anchor, child=[cut(2.5, "n")])
    assert head.at_sec == 2.5 and head.manuals == ["in"] and head.first_dir == "out" and head is not entry
    assert tail.at_sec == 200.0 and tail.manuals == ["out"]
    head.manuals.append("out")
    assert entry.manuals == ["in"] and anchor.entry.at_sec == 0.0
    head, tail = contexts(seqn, 0, 3)
    assert head == ZoomBoundary(at_sec=0.0) and tail == ZoomBoundary(at_sec=200.0)
    with pytest.raises(IndexError):
        planner.zoom_boundary_contexts(INP, seqn, 200.0, True, 20, 0, {}, (), None, 0, 3, [])
    with pytest.raises(TypeError):
        planner.zoom_boundary_contexts(INP, seqn, 200.0, True, 20, 0, {}, (), None, 0, 3)


def zoomed(devices, attempt=0, zooms=None):
    return planner.zoom_first_pass(INP, seq(devices, zooms=zooms), 200.0, True, 20, attempt)[0]


@pytest.mark.parametrize("attempt", [2, 3])
def test_head_records_a_phase_that_flips_with_the_attempt(attempt):
    head, tail = contexts(zoomed("ABCD", attempt), 2, 2, attempt=attempt)
    assert (head.neighbor_device_id, head.first_phase, head.first_dir, head.first_steps) == ("B", 1, None, 1)
    assert head.framing is None and head.manuals == []
    assert (tail.neighbor_device_id, tail.manuals, tail.first_phase, tail.framing) == ("D", [], None, None)


def test_head_and_tail_manuals_and_fixed_directions():
    links = {"A": "g", "B": "g", "C": "g", "D": "g"}                # one class: no framings
    zooms = {0: z("out"), 1: z("in"), 2: z("none"), 5: z("out")}
    head, tail = contexts(zoomed("ABCABC", zooms=zooms), 3, 3, links=links)
    assert (head.manuals, head.first_dir, head.first_phase, head.first_steps) == (["in", "out"], "out", None, None)
    assert tail.manuals == ["out"] and tail.neighbor_link == ZoomLink(group="g")
    head, _ = contexts(zoomed("ABCD", zooms={1: z("out")}), 2, 2)
    assert (head.first_dir, head.first_phase, head.manuals) == ("out", None, ["out"])
    head, _ = contexts(seq("ABCD"), 2, 2)                          # no zoom before the stretch
    assert (head.first_dir, head.first_phase, head.first_steps) == (None, None, None)


def test_framing_of_the_class_before_the_stretch():
    links = {"A": {"group": "g", "framing": "wide"}, "B": {"group": "g", "framing": "tight"}}
    head, _ = contexts(zoomed("ABBC"), 3, 3, links=links)
    assert head.framing == "in" and head.neighbor_link == ZoomLink(group="g", framing="tight")
