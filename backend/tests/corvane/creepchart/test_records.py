"""Sync ranges, clock mappings, frame grids, segments and plans: validation, payloads and the
plan's content hash (against json + hashlib)."""
import dataclasses
import hashlib
import json
from fractions import Fraction as F

import pytest
from hypothesis import given, strategies as st

import creepchart_reference as ref
from vontra_ko.modules.corvane import creepchart as c

NTSC = F(30000, 1001)


def code_of(fn, *args, **kwargs):
    with pytest.raises(c.CreepchartError) as caught:
        fn(*args, **kwargs)
    return caught.value.code


def grid(**changes):
    values = dict(output_rate=NTSC, source_rate=NTSC, origin_sync=0, source_frame_count=1800,
                  source_pts_origin=0, source_cfr=True, rates_authoritative=True)
    return c.FrameGrid(**(values | changes))


def test_sync_range():
    r = c.SyncRange(F(2, 4), 1)
    assert (r.start, r.end) == (F(1, 2), F(1)) and type(r.end) is F
    assert c.SyncRange(1, 1).start == 1
    assert code_of(c.SyncRange, 2, 1) == "range_reversed"
    assert code_of(c.SyncRange, 0.5, 1) == "rational_required"
    assert code_of(c.SyncRange, 2, 0.5) == "rational_required"
    assert json.dumps(c.SyncRange(F(1, 2), 5).to_payload(), sort_keys=True, separators=(",", ":")) == \
        '{"end":{"denominator":"1","numerator":"5"},"start":{"denominator":"2","numerator":"1"}}'
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.start = F(0)
    assert r == c.SyncRange(F(1, 2), F(1)) and hash(r) == hash(c.SyncRange(F(1, 2), F(1)))


def test_creepchart():
    m = c.Creepchart(10, 2, F(1000001, 1000000), 8)
    assert m.source_at(10) == 2 and m.source_at(11) == F(3000001, 1000000)
    assert m.sync_at(2) == 10 and m.sync_at(m.source_at(F(7, 3))) == F(7, 3)
    assert m.delta_at(10) == 0 and m.delta_at(sync=11) == F(1, 1000000)
    assert code_of(m.source_at, 10.0) == "rational_required"
    assert code_of(m.delta_at, True) == "rational_required"
    assert c.Creepchart(0, 0, 1, 0).source_per_sync == 1
    for bad in (0, -1, F(-1, 3)):
        assert code_of(c.Creepchart, 0, 0, bad, 0) == "ratio_nonpositive"
    assert code_of(c.Creepchart, True, 0, 1, 0) == "rational_required"
    assert code_of(c.Creepchart, 0, 0, -1, 0.5) == "rational_required"  # conversions first
    assert list(m.to_payload()) == ["anchor_sync", "anchor_source", "source_per_sync", "legacy_offset"]
    assert m.to_payload()["source_per_sync"] == {"numerator": "1000001", "denominator": "1000000"}


@pytest.mark.parametrize("changes, code", [
    (dict(output_rate=29.97), "rate_ambiguous"),
    (dict(output_rate=True), "rate_ambiguous"),
    (dict(output_rate=0), "rate_nonpositive"),
    (dict(source_rate=F(-25)), "rate_nonpositive"),
    (dict(output_rate=0, source_rate=29.97), "rate_nonpositive"),
    (dict(output_rate=29.97, source_rate=0), "rate_ambiguous"),
    (dict(origin_sync=0.5), "rational_required"),
    (dict(source_pts_origin="0"), "rational_required"),
    (dict(source_frame_count=True), "integer_required"),
    (dict(source_frame_count=1800.0), "integer_required"),
    (dict(source_frame_count=-1), "source_frame_count"),
    (dict(source_frame_count=9007199254740992), "integer_unsafe"),
    (dict(source_cfr=1), "boolean_required"),
    (dict(rates_authoritative=None), "boolean_required"),
])
def test_frame_grid_refusals(changes, code):
    assert code_of(grid, **changes) == code


def test_frame_grid_values_and_payload():
    g = grid(source_frame_count=0)
    assert g.source_frame_count == 0
    p = grid().to_payload()
    assert p == {"output_rate": {"numerator": "30000", "denominator": "1001"},
                 "source_rate": {"numerator": "30000", "denominator": "1001"},
                 "origin_sync": {"numerator": "0", "denominator": "1"}, "source_frame_count": 1800,
                 "source_pts_origin": {"numerator": "0", "denominator": "1"}, "source_cfr": True,
                 "rates_authoritative": True}
    assert json.dumps(p).count("true") == 2 and '"source_frame_count": 1800' in json.dumps(p)


@pytest.mark.parametrize("fields, code", [
    ((0, 0, 0), "segment_invalid"), ((5, 3, 0), "segment_invalid"), ((0, 1, -1), "segment_invalid"),
    ((True, 2, 0), "integer_required"), ((0, 2.0, 0), "integer_required"),
    ((0, 2, 9007199254740991), "integer_unsafe"), ((-9007199254740992, 2, 0), "integer_unsafe"),
    ((5, 3, 9007199254740992), "integer_unsafe"),
])
def test_segment_refusals(fields, code):
    assert code_of(c.DriftSegment, *fields) == code


@pytest.mark.parametrize("frame, rate, samples", [
    (1, NTSC, 1602), (100, NTSC, 160160), (1, F(24), 2000), (1, F(32000), 2), (5, F(96000), 2),
    (-1, F(25), -1920), (0, F(7), 0),
])
def test_sample(frame, rate, samples):
    assert c._sample(frame, rate) == samples


def test_segment_payload():
    s = c.DriftSegment(100, 250, 98)
    assert c.DriftSegment(-5, -2, 0).out_frame_start == -5
    p = s.to_payload(grid(origin_sync=10))
    assert p == {"out_frame_start": 100, "out_frame_end": 250, "source_in_frame": 98,
                 "sync_start": {"numerator": "4001", "denominator": "300"},
                 "sync_end_exclusive": {"numerator": "2201", "denominator": "120"},
                 "wire_48k": {"timeline_start_sample": 160160, "timeline_end_sample": 400400,
                              "timeline_length_samples": 240240, "source_start_sample": 156957,
                              "source_end_sample": 397197, "source_length_samples": 240240}}
    # The same frames under another source rate: other source samples, same frame members.
    q = s.to_payload(grid(origin_sync=10, source_rate=F(25)))
    assert q["wire_48k"]["source_start_sample"] == 188160 and q["source_in_frame"] == 98
    assert code_of(c.DriftSegment(0, 2, 10 ** 15).to_payload, grid(source_rate=F(1))) == "integer_unsafe"


def plan(**changes):
    values = dict(mapping=c.Creepchart(0, 0, F(1001, 1000), 0), grid=grid(), certified_domain=c.SyncRange(0, 60),
                  scope=c.SyncRange(0, 60), measurement_id="m-1", source_identity="cam-A",
                  segments=(c.DriftSegment(0, 501, 0), c.DriftSegment(501, 1000, 502)), reasons=("source_clipped",))
    return c.DriftPlan(**(values | changes))


def expected_hash(p):
    payload = p._payload()
    return hashlib.sha256(json.dumps(payload, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=True).encode()).hexdigest()


def test_plan_payload_and_hash():
    p = plan()
    assert p.out_frame_range == (0, 1000)
    full = p.to_payload()
    assert list(full) == ["version", "mapping", "grid", "certified_domain", "scope", "measurement_id",
                          "source_identity", "out_frame_range", "reasons", "wire_rate", "segments", "plan_hash"]
    assert full["out_frame_range"] == [0, 1000] and full["wire_rate"] == 48000 and full["version"] == 1
    assert full["plan_hash"] == p.plan_hash == expected_hash(p) and len(p.plan_hash) == 64
    assert "plan_hash" not in p._payload()
    empty = plan(segments=(), reasons=("no_representable_frames",))
    assert empty.out_frame_range is None and empty.to_payload()["out_frame_range"] is None
    assert empty.plan_hash == expected_hash(empty)


def test_hash_follows_every_member_and_its_order():
    p = plan()
    assert plan().plan_hash == p.plan_hash and plan() == p and hash(plan()) == hash(p)
    changed = [plan(reasons=("domain_clipped", "source_clipped")), plan(reasons=("source_clipped", "domain_clipped")),
               plan(segments=p.segments[::-1]), plan(measurement_id="m-2"), plan(grid=grid(source_frame_count=1801)),
               plan(scope=c.SyncRange(0, F(119, 2)))]
    hashes = {q.plan_hash for q in changed} | {p.plan_hash}
    assert len(hashes) == len(changed) + 1
    assert dataclasses.replace(p, measurement_id="m-2").plan_hash == plan(measurement_id="m-2").plan_hash
    with pytest.raises(ValueError):
        dataclasses.replace(p, plan_hash="0" * 64)
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.plan_hash = "0" * 64


def test_non_ascii_identities_hash_through_their_escapes():
    p = plan(measurement_id="é1", source_identity="\U0001F600 \ud800 \x7f\t\"\\")
    assert p.plan_hash == expected_hash(p)
    assert '"\\u00e91"' in json.dumps(p._payload(), ensure_ascii=True)


def test_plans_of_other_shapes_hash_through_their_payload():
    class Plan(c.DriftPlan):
        pass
    assert Plan(**{f.name: getattr(plan(), f.name) for f in dataclasses.fields(plan()) if f.init}).plan_hash == \
        plan().plan_hash
    as_lists = plan(segments=list(plan().segments), reasons=["source_clipped"])
    assert as_lists.plan_hash == plan().plan_hash
    with pytest.raises(TypeError):
        plan(measurement_id=object())
    assert code_of(plan, segments=(c.DriftSegment(0, 2, 10 ** 15),), grid=grid(source_rate=F(1))) == \
        "integer_unsafe"


identities = st.text(alphabet=st.characters(blacklist_categories=()), max_size=12)
rationals = st.fractions(max_denominator=10 ** 25).filter(lambda q: abs(q) < 10 ** 30)


@given(st.tuples(rationals, rationals, rationals.filter(lambda q: q > 0), rationals),
       st.sampled_from([F(24), F(25), NTSC, F(60000, 1001)]), rationals, st.integers(0, 10 ** 9),
       st.lists(st.tuples(st.integers(-10 ** 6, 10 ** 6), st.integers(1, 10 ** 4), st.integers(0, 10 ** 6)),
                max_size=4),
       identities, identities, st.lists(identities, max_size=3))
def test_hash_equals_json_and_hashlib(mapping, rate, origin, count, raw_segments, mid, sid, reasons):
    segments = tuple(c.DriftSegment(s, s + n, src) for s, n, src in raw_segments)
    p = c.DriftPlan(c.Creepchart(*mapping), grid(output_rate=rate, source_rate=rate, origin_sync=origin,
                                                 source_frame_count=count), c.SyncRange(0, 1), c.SyncRange(-1, 2),
                    mid, sid, segments, tuple(reasons))
    payload = ref.plan_payload(mapping=mapping, grid=(rate, rate, origin, count, 0, True, True), domain=(0, 1),
                               scope=(-1, 2), measurement_id=mid, source_identity=sid,
                               segments=[(s, s + n, src) for s, n, src in raw_segments], reasons=reasons)
    assert p._payload() == payload
    assert p.plan_hash == ref.plan_hash(payload)
