"""ClipMeta, gap-less chains, their placement and the priors of weak clips."""

import dataclasses

import pytest
from hypothesis import given, settings, strategies as st

import recovery_reference as ref_impl
from vontra_ko.modules.corvane import faintmend as fm
from vontra_ko.modules.corvane.faintmend import ClipMeta


def meta(clip_id, order=None, ct=None, dur=60.0, offset=0.0, status="pending_review", device="cam", score=0.0):
    return ClipMeta(clip_id=clip_id, device_id=device, order=order, duration_sec=dur, creation_time=ct,
                    offset_sec=offset, score=score, status=status)


def ids(chains):
    return [[m.clip_id for m in chain] for chain in chains]


def test_clip_meta_is_a_frozen_record_with_a_computed_confidence():
    m = ClipMeta("a", "cam", 3, 10, None, 5, 7.5, "auto_accepted")
    assert [f.name for f in dataclasses.fields(ClipMeta)] == [
        "clip_id", "device_id", "order", "duration_sec", "creation_time", "offset_sec", "score", "status"]
    assert m == meta("a", 3, None, 10, 5, "auto_accepted", score=7.5) and hash(m) == hash(meta(
        "a", 3, None, 10, 5, "auto_accepted", score=7.5))
    assert m.duration_sec == 10 and type(m.duration_sec) is int        # kept as given
    assert m.is_confident and "is_confident" not in dataclasses.asdict(m) and "is_confident" not in repr(m)
    assert not dataclasses.replace(m, status="pending_review").is_confident
    assert dataclasses.replace(m, status="manual_override").is_confident
    assert fm.CONFIDENT_STATUSES == ("auto_accepted", "manual_override")
    with pytest.raises(dataclasses.FrozenInstanceError):
        m.offset_sec = 1.0
    with pytest.raises(TypeError):
        ClipMeta("a", "cam", 3, 10, None, 5, 7.5)


def test_chains_join_within_the_tolerance_both_ways():
    metas = [meta("a", 1, 1000.0), meta("b", 2, 1062.0), meta("c", 3, 1120.0), meta("d", 4, 1182.5)]
    # b starts exactly 2 s after a ends, c exactly 2 s before b ends; d 2.5 s late.
    assert ids(fm.detect_gapless_chains(metas, gap_tol=2.0)) == [["a", "b", "c"], ["d"]]
    assert ids(fm.detect_gapless_chains(metas, 2.5)) == [["a", "b", "c", "d"]]
    assert ids(fm.detect_gapless_chains(metas, 1.9)) == [["a"], ["b"], ["c"], ["d"]]
    assert fm.detect_gapless_chains([], 2.0) == []


def test_chains_per_device_in_file_order():
    metas = [
        meta("x2", 2, 1060.0, device="X"), meta("y1", 1, 1000.0, device="Y"), meta("x1", 1, 1000.0, device="X"),
        meta("y2", 2, 1060.0, device="Y"),
        meta("x_no_order", None, 5000.0, device="X"),          # a chain of its own, after X's
        meta("x_no_ct", 3, None, device="X"),                  # in no chain
        meta("y_back", 3, 900.0, device="Y"),                  # time runs backwards: breaks
        meta("x1_again", 1, 1000.0, device="X"),               # equal number: after x1
    ]
    chains = fm.detect_gapless_chains(metas, 2.0)
    # x1_again, walked after x1, starts 60 s before x1 ends; x2 follows it back to back.
    assert ids(chains) == [["x1"], ["x1_again", "x2"], ["x_no_order"], ["y1", "y2"], ["y_back"]]
    assert chains[0][0] is metas[2]


def test_place_chain():
    a, b, c = meta("a", dur=60.0), meta("b", dur=60.0, offset=500.0, status="auto_accepted"), meta("c", dur=60.0)
    assert fm.place_chain([a, b, c], tol=1.0) == {"a": 440.0, "c": 560.0}
    first = meta("f", dur=30.0, offset=10.0, status="manual_override")
    weak = meta("w", dur=20.0)
    last = meta("l", dur=45.0, offset=62.0, status="auto_accepted")
    assert fm.place_chain([first, weak, last], tol=2.0) == {"w": 41.0}   # starts 10 and 12: median 11
    assert fm.place_chain([first, weak, last], 1.9) == {}
    assert fm.place_chain([a, c], 5.0) == {} and fm.place_chain([b, dataclasses.replace(a, status="auto_accepted")],
                                                                  5.0) == {}
    assert fm.place_chain([a], 5.0) == {} and fm.place_chain([], 5.0) == {}
    # A repeated id keeps the later value at its first place.
    twin = dataclasses.replace(c, clip_id="a")
    out = fm.place_chain([a, b, c, twin], 1.0)
    assert list(out.items()) == [("a", 620.0), ("c", 560.0)]


def test_priors():
    weak = meta("w", ct=1000.0, device="D", score=4.0, offset=33.0)
    confident = [meta(f"c{v}", ct=100.0, offset=100.0 + v, device="D", status="failed") for v in (5.0, 100.0, 7.0)]
    confident += [meta("other", ct=0.0, offset=1e6, device="E"), meta("no_ct", ct=None, offset=9.0, device="D")]
    assert fm.clock_prior(weak, confident) == 1007.0
    assert fm.clock_prior(weak, []) is None
    assert fm.clock_prior(dataclasses.replace(weak, creation_time=None), confident) is None
    assert fm.clock_prior(dataclasses.replace(weak, creation_time=0.0), confident) == 7.0
    assert fm.best_prior(weak, 0.0, confident, score_floor=100.0) == 0.0
    assert fm.best_prior(weak, None, confident, 100.0) == 1007.0
    lone = dataclasses.replace(weak, creation_time=None)
    assert fm.best_prior(lone, None, confident, score_floor=4.0) == 33.0
    assert fm.best_prior(lone, None, confident, 4.000001) is None


def metas_strategy():
    numbers = st.sampled_from([None, 0, 1, 2, 2, 3, 7])
    times = st.sampled_from([None, 0.0, 60.0, 60.5, 121.0, 180.0, 240.0])
    return st.lists(st.builds(
        ClipMeta, clip_id=st.sampled_from(["a", "b", "c", "d", "e"]), device_id=st.sampled_from(["X", "Y"]),
        order=numbers, duration_sec=st.sampled_from([0.0, 60.0, 59.5, 120]), creation_time=times,
        offset_sec=st.sampled_from([0.0, 10.0, 70.0, 130.5, 500]), score=st.sampled_from([0.0, 5.0, 9.0]),
        status=st.sampled_from(["auto_accepted", "manual_override", "pending_review"])), max_size=8)


@settings(max_examples=150)
@given(metas=metas_strategy(), tol=st.sampled_from([0.0, 0.5, 1.0, 2.0]))
def test_chains_and_priors_match_their_statement(metas, tol):
    chains = fm.detect_gapless_chains(metas, tol)
    assert chains == ref_impl.detect_gapless_chains(metas, tol)
    for chain in chains:
        got, want = fm.place_chain(chain, tol), ref_impl.place_chain(chain, tol)
        assert list(got.items()) == list(want.items())
    confident = [m for m in metas if m.is_confident]
    for m in metas:
        assert fm.clock_prior(m, confident) == ref_impl.clock_prior(m, confident)
        assert fm.best_prior(m, None, confident, score_floor=5.0) == ref_impl.best_prior(m, None, confident, 5.0)
