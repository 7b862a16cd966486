"""File-order rescue: anchor cleaning, the interpolated prior and the rescue plan, in the
statement's rows and against the statement itself."""

import dataclasses

import pytest
from hypothesis import given, settings, strategies as st

import recovery_reference as ref_impl
from vontra_ko.modules.corvane import sequencesave as ss
from vontra_ko.modules.corvane.sequencesave import ClipPoint, RescueDecision


def pts(*pairs, score=10.0):
    return [ClipPoint(clip_id=f"p{i}", order=o, offset_sec=off, score=score) for i, (o, off) in enumerate(pairs)]


def pairs(points):
    return [(p.order, p.offset_sec) for p in points]


def test_records():
    p = ClipPoint(clip_id="a", order=3, offset_sec=1.5, score=7.0)
    assert p == ClipPoint("a", 3, 1.5, 7.0) and hash(p) == hash(ClipPoint("a", 3, 1.5, 7.0))
    assert [f.name for f in dataclasses.fields(RescueDecision)] == ["clip_id", "is_suspect", "prior_sec"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.order = 4
    with pytest.raises(TypeError):
        ClipPoint("a", 3, 1.5)


@pytest.mark.parametrize("given_pairs, kept", [
    ([(1, 0.0), (2, 100.0), (3, 20.0), (4, 30.0)], [(1, 0.0), (3, 20.0), (4, 30.0)]),
    ([(1, 50.0), (2, 10.0)], [(2, 10.0)]),                       # equal reduction and deviation: the first goes
    ([(3, 5.0), (1, 1.0), (2, 1.0)], [(1, 1.0), (2, 1.0), (3, 5.0)]),   # monotone once sorted
    ([(7, 3.0)], [(7, 3.0)]),
    ([], []),
    ([(1, 0.0), (2, 10.0), (2, 5.0), (3, 20.0)], [(1, 0.0), (2, 5.0), (3, 20.0)]),   # equal orders in input order
])
def test_clean_anchors(given_pairs, kept):
    points = pts(*given_pairs)
    out = ss.clean_anchors(points)
    assert pairs(out) == kept and out is not points
    assert all(any(o is p for p in points) for o in out)


def test_interp_prior():
    anchors = pts((20, 200.0), (10, 100.0))
    assert ss.interp_prior(15, anchors) == 150.0
    assert ss.interp_prior(5, anchors) == 100.0 and ss.interp_prior(30, anchors) == 200.0
    assert ss.interp_prior(20, anchors + pts((20, 250.0))) == 250.0     # the last of equal orders
    assert ss.interp_prior(10, []) is None
    assert pairs(anchors) == [(20, 200.0), (10, 100.0)]                 # the caller's list untouched
    big = pts((2**70, 0.0), (2**70 + 3, 3.0))
    assert ss.interp_prior(2**70 + 1, big) == ref_impl.interp_prior(2**70 + 1, big) == 1.0
    assert ss.interp_prior(2**70 + 1, pts((2**70, 0), (2**70 + 3, 3))) == 1.0


def test_neighbour_estimate_and_weight():
    assert ss._neighbor_estimate(pts((2, 0.0), (2, 7.0), (2, 10.0)), 1) == 5.0   # neighbours share an order
    assert ss._neighbor_estimate(pts((1, 0.0), (3, 7.0), (5, 10.0)), 1) == 5.0
    assert ss._neighbor_estimate(pts((1, 4)), 0) == 4 and ss._neighbor_estimate(pts((1, 4), (2, 9)), 0) == 9
    assert ss._violation_weight(pts((1, 10.0), (2, 4.0), (3, 6.0), (4, 1.0))) == 11.0
    assert ss._is_monotone(pts((1, 1.0), (2, 1.0))) and not ss._is_monotone(pts((1, 1.0), (2, 0.5)))


def test_missing_orders_raise_where_they_are_compared():
    with pytest.raises(TypeError):
        ss.clean_anchors(pts((None, 1.0), (2, 3.0)))
    with pytest.raises(TypeError):
        ss.interp_prior(None, pts((1, 1.0)))
    assert pairs(ss.clean_anchors(pts((None, 1.0)))) == [(None, 1.0)]


def test_plan_rescue():
    points = pts((10, 100.0), (20, 200.0), (30, 260.0), (15, 89.0), (None, 5.0), score=10.0)
    points[2:4] = [dataclasses.replace(p, score=2.0) for p in points[2:4]]     # untrusted
    got = ss.plan_rescue(points, trusted_score=10.0, margin_sec=60.0)
    assert got == [RescueDecision("p0", False, 100.0), RescueDecision("p1", False, 200.0),
                   RescueDecision("p2", False, 200.0),            # exactly the margin off, flat beyond the end
                   RescueDecision("p3", True, 150.0), RescueDecision("p4", False, None)]
    assert ss.plan_rescue(points, trusted_score=10.5, margin_sec=1.0) == [
        RescueDecision(p.clip_id, False, None) for p in points]
    one_left = pts((1, 50.0), (2, 10.0))
    assert ss.plan_rescue(one_left, trusted_score=0.0, margin_sec=1.0) == [
        RescueDecision("p0", False, None), RescueDecision("p1", False, None)]
    for call in (lambda: ss.plan_rescue(points, 10.0, 60.0), lambda: ss.plan_rescue(points, trusted_score=1.0),
                 lambda: ss.plan_rescue(points, trusted_score=1.0, margin_sec=1.0, extra=2)):
        with pytest.raises(TypeError):
            call()


def point_lists():
    orders = st.sampled_from([None, 0, 1, 2, 2, 3, 5, 8, 2.5, 2**60, 2**60 + 1])
    offsets = st.sampled_from([0.0, 1.0, 1, 10.0, 10.0, -3.5, 100, 55.25, 2**55])
    return st.lists(st.builds(ClipPoint, clip_id=st.sampled_from(["a", "b", "c"]), order=orders,
                              offset_sec=offsets, score=st.sampled_from([0.0, 5.0, 9.0])), max_size=9)


@settings(max_examples=300)
@given(points=point_lists(), trusted=st.sampled_from([0.0, 5.0, 9.0]), margin=st.sampled_from([0.0, 1.0, 50]))
def test_rescue_matches_its_statement(points, trusted, margin):
    orderable = [p for p in points if p.order is not None]
    assert ss.clean_anchors(orderable) == ref_impl.clean_anchors(orderable)
    want = ref_impl.plan_rescue(points, trusted_score=trusted, margin_sec=margin,
                                decision=lambda t: RescueDecision(*t))
    got = ss.plan_rescue(points, trusted_score=trusted, margin_sec=margin)
    assert got == want
    assert [type(d.prior_sec) for d in got] == [type(d.prior_sec) for d in want]
    for q in (0, 2, 2.5, 7):
        assert ss.interp_prior(q, orderable) == ref_impl.interp_prior(q, orderable)
