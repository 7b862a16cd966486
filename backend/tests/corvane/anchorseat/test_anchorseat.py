"""Creation-time placement per device: the epoch fit, the scope of the pass, the three
outcomes and what each writes, on a small event with one audio recorder and cameras whose
clocks read E + their true start."""

import dataclasses
import math

import pytest

from vontra_ko.config import CorvaneResult, PLACED_STATUSES
from vontra_ko.modules.corvane import anchorseat as an

E = 1_700_000_000.0     # the cameras' clock reading at the session's zero
AUDIO = {"mix"}


def rec(cid, device, offset, status="auto_accepted", *, ct=None, dur=60.0, score=25.0, gate=None):
    return CorvaneResult(clip_id=cid, device_id=device, clip_name=f"{cid}.mp4", offset_frames=round(offset * 25) if math.isfinite(offset) else 0,
                         offset_seconds=offset, standard_score=score, confidence_bucket="high", status=status,
                         duration_seconds=dur, creation_time=ct, gate_reason=gate)


def event(device="camA"):
    """The recorder covers 0 .. 3600 s; three clips of `device` sit at their true starts."""
    return [rec("mix1", "mix", 0.0, dur=3600.0)] + [
        rec(f"{device}{k}", device, t, ct=E + t) for k, t in enumerate([100.0, 700.0, 1300.0])]


def test_fit_takes_the_median_of_the_largest_agreeing_group():
    rs = [rec(f"c{k}", "cam", off, ct=e + off) for k, (e, off) in
          enumerate([(100.0, 0.0), (101.0, 100.0), (103.0, 200.0), (110.0, 300.0)])]
    assert an.fit_ct_epoch(rs, "cam") == an.CtEpoch("cam", 102.0, 4, 10.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        an.fit_ct_epoch(rs, "cam").epoch = 0.0
    # Not anchors: the inconsistent-audio gate, no creation time, a non-finite clock or offset.
    rs[3].gate_reason = "audio does not match consistently"
    assert an.fit_ct_epoch(rs, "cam") == an.CtEpoch("cam", 101.0, 3, 3.0)
    for field, value in [("creation_time", None), ("creation_time", math.nan), ("offset_seconds", math.inf)]:
        setattr(rs[0], field, value)
        assert an.fit_ct_epoch(rs, "cam") is None
        rs[0] = rec("c0", "cam", 0.0, ct=100.0)
    # Status plays no part; a patched setting is read at call time.
    rs[0].status = "failed"
    assert an.fit_ct_epoch(rs, "cam").anchors == 3


def test_fit_refuses_anchors_recorded_at_nearly_one_moment(monkeypatch):
    rs = [rec(f"c{k}", "cam", 10.0 * k, ct=E + 10.0 * k) for k in range(5)]   # creation times span 40 s
    assert an.fit_ct_epoch(rs, "cam") is None
    monkeypatch.setattr(an, "CT_PLACE_MIN_ANCHOR_SPAN_SEC", 40.0)
    assert an.fit_ct_epoch(rs, "cam") == an.CtEpoch("cam", E, 5, 0.0)
    monkeypatch.setattr(an, "CT_PLACE_MIN_ANCHORS", 6)
    assert an.fit_ct_epoch(rs, "cam") is None


def test_all_epochs_in_code_point_order_without_excluded_devices():
    rs = [r for d in ["É", "a", "B", "x"] for r in event(d)]
    got = an.fit_all_epochs(rs, {"x"})
    assert list(got) == ["B", "a", "É"] and all(e.epoch == E for e in got.values())
    assert list(an.fit_all_epochs(rs)) == ["B", "a", "x", "É"]


@pytest.mark.parametrize("status, gate, score, want", [
    ("parked", None, 19.9, True),
    ("parked", None, 20.0, False),
    ("failed", None, 0.0, True),
    ("parked", None, None, True),                       # no score: nothing to keep
    ("parked", "prior_inconsistent", 50.0, True),
    ("pending_review", "prior_inconsistent", 50.0, True),
    ("pending_review", "placement", 1.0, False),
    ("pending_review", None, 1.0, False),
    ("auto_accepted", None, 1.0, False),
    ("out_of_set", None, 1.0, False),
    ("parked", "audio does not match consistently", 1.0, False),
    ("pending_review", "audio does not match consistently", 1.0, False),
])
def test_scope(status, gate, score, want):
    r = rec("c", "cam", 0.0, status, score=1.0, gate=gate)
    r.standard_score = score
    assert an._in_scope(r) is want


def test_coverage_spans_the_accepted_audio_with_durations():
    rs = [rec("m1", "mix", 50.0, dur=100.0), rec("m2", "mix", 400.0, "manual_override", dur=10.0),
          rec("m3", "mix", -30.0, "pending_review"), rec("m4", "mix", -40.0, dur=0.0),
          rec("m5", "mix", math.nan), rec("c1", "cam", -100.0, dur=900.0)]
    assert an.audio_coverage(rs, AUDIO) == (50.0, 410.0)
    assert an.audio_coverage(rs[2:], AUDIO) is None


def test_classification_counts_missing_durations_as_five_seconds():
    ep = an.CtEpoch("cam", E, 3, 0.0)
    c = rec("c", "cam", 0.0, "parked", ct=E + 500.0, dur=None)
    other = rec("o", "cam", 503.0, dur=0.0)            # 503 .. 508 against 500 .. 505: 2.0
    assert an.classify_unplaced(c, ep, (0.0, 1000.0), [other]) == ("clock_positioned", 500.0)
    other.offset_seconds = 502.5                       # 2.5
    assert an.classify_unplaced(c, ep, (0.0, 1000.0), [other]) == ("unhooked", 500.0)
    for r in [rec("c", "cam", 502.5), rec("o", "camB", 502.5), rec("o", "cam", 502.5, "parked")]:
        assert an.classify_unplaced(c, ep, (0.0, 1000.0), [r])[0] == "clock_positioned"
    assert an.classify_unplaced(c, ep, (505.0, 1000.0), [])[0] == "out_of_set"
    assert an.classify_unplaced(c, ep, (504.9, 1000.0), [])[0] == "clock_positioned"
    assert an.classify_unplaced(c, ep, (0.0, 500.0), [])[0] == "out_of_set"
    with pytest.raises(TypeError):
        an.classify_unplaced(c, ep, None, [])


def test_the_pass_writes_each_outcome():
    rs = event()
    placed = rec("p", "camA", 2000.0, "parked", ct=E + 2000.0, score=3.0)
    beyond = rec("b", "camA", 5.0, "failed", ct=E + 4000.0, score=0.0)
    clash = rec("u", "camA", 8.0, "pending_review", ct=E + 110.0, gate="prior_inconsistent", score=40.0)
    untouched = [rec("k", "camA", 9.0, "parked", ct=None, score=5.0),
                 rec("h", "camA", 9.0, "parked", ct=E + 3000.0, score=20.0)]
    rs += [placed, beyond, clash] + untouched
    before = [r.model_dump() for r in rs]
    assert an.apply_anchorseat(rs, AUDIO, 25.0) == [placed, beyond, clash]
    want = {"p": ("clock_positioned", 2000.0, 50000), "b": ("out_of_set", 5.0, 125),
            "u": ("unhooked", 8.0, 200)}
    prior = {"p": 2000.0, "b": 4000.0, "u": 110.0}
    for r in [placed, beyond, clash]:
        assert (r.status, r.offset_seconds, r.offset_frames) == want[r.clip_id]
        assert (r.ct_prior_epoch, r.ct_prior_sec, r.ct_prior_anchors, r.recovered_via) == \
            (E, prior[r.clip_id], 4, "ct_prior")
    assert clash.gate_reason == "prior_inconsistent" and placed.confidence_bucket == "high"
    for r, b in zip(rs, before):
        if r not in (placed, beyond, clash):
            assert r.model_dump() == b


@pytest.mark.parametrize("prior, frames", [(0.5, 12), (1.5, 38), (-0.5, -12), (0.75, 19)])
def test_frames_round_half_to_even(prior, frames):
    rs = event() + [rec("p", "camA", 900.0, "parked", ct=E + prior, score=3.0)]
    rs[0].offset_seconds = -10.0
    assert an.apply_anchorseat(rs, AUDIO, 25.0) == [rs[-1]]
    assert (rs[-1].offset_seconds, rs[-1].offset_frames) == (prior, frames)
    assert type(rs[-1].offset_frames) is int


@pytest.mark.parametrize("case", ["no_audio_placed", "only_audio_and_exported", "no_epoch"])
def test_nothing_to_do(case):
    rs = event() + [rec("p", "camA", 0.0, "parked", ct=E + 2000.0, score=3.0)]
    kw = {}
    if case == "no_audio_placed":
        rs[0].status = "pending_review"
    elif case == "only_audio_and_exported":
        kw = {"export_clock_devices": {"camA"}}
    else:
        for r in rs[1:3]:
            r.creation_time = None
    before = [r.model_dump() for r in rs]
    assert an.apply_anchorseat(rs, AUDIO, 25.0, **kw) == []
    assert [r.model_dump() for r in rs] == before


def test_export_clock_devices_are_neither_fitted_nor_changed():
    rs = event("camA") + event("camB")[1:]
    a = rec("pa", "camA", 0.0, "parked", ct=E + 2000.0, score=3.0)
    b = rec("pb", "camB", 0.0, "parked", ct=E + 2000.0, score=3.0)
    assert an.apply_anchorseat(rs + [a, b], AUDIO, 25.0, {"camB"}) == [a]
    assert b.status == "parked" and b.recovered_via is None


@pytest.mark.parametrize("occupies, second", [(PLACED_STATUSES, "unhooked"),
                                              (PLACED_STATUSES - {"clock_positioned"}, "clock_positioned")])
def test_a_clip_just_placed_can_block_a_later_one(monkeypatch, occupies, second):
    monkeypatch.setattr(an, "_OCCUPIES_TIMELINE", occupies)
    rs = event() + [rec("p1", "camA", 0.0, "parked", ct=E + 2000.0, score=3.0),
                    rec("p2", "camA", 0.0, "parked", ct=E + 2010.0, score=3.0)]
    assert [r.status for r in an.apply_anchorseat(rs, AUDIO, 25.0)] == ["clock_positioned", second]


def test_arguments_by_keyword_and_errors():
    rs = event() + [rec("p", "camA", 0.0, "parked", ct=E + 2000.0, score=3.0)]
    assert an.apply_anchorseat(results=rs, audio_device_ids=AUDIO, frame_rate=25.0, export_clock_devices=None) \
        == [rs[-1]]
    with pytest.raises(TypeError):
        an.apply_anchorseat(rs, AUDIO)
    with pytest.raises(TypeError):
        an.fit_all_epochs(rs, exclude=set())


# ---- against the plain statement --------------------------------------------------------------

from hypothesis import given, strategies as st

import placement_reference as ref_impl


@st.composite
def events(draw):
    rs = [rec("mix1", "mix", draw(st.sampled_from([0.0, 50.0])), dur=draw(st.sampled_from([500.0, 3600.0])))]
    for k in range(draw(st.integers(0, 12))):
        status = draw(st.sampled_from(["auto_accepted", "parked", "failed", "pending_review", "manual_override"]))
        true = draw(st.sampled_from([0.0, 100.0, 130.0, 700.0, 1300.0, 2000.0, 4000.0]))
        drift = draw(st.sampled_from([0.0, 0.0, 3.0, 50.0]))
        offset = true if status in ("auto_accepted", "manual_override") else draw(st.sampled_from([0.0, true]))
        r = rec(f"c{k}", draw(st.sampled_from(["camA", "camB"])), offset, status,
                ct=draw(st.sampled_from([None, E + true + drift])), dur=draw(st.sampled_from([None, 0.0, 60.0])),
                gate=draw(st.sampled_from([None, "prior_inconsistent", "placement",
                                           "audio does not match consistently"])))
        r.standard_score = draw(st.sampled_from([None, 5.0, 19.9, 20.0, 40.0]))
        rs.append(r)
    return rs, draw(st.sampled_from([None, {"camB"}]))


@given(events())
def test_matches_the_plain_statement(case):
    rs, exported = case
    mine, theirs = [r.model_copy(deep=True) for r in rs], [r.model_copy(deep=True) for r in rs]
    got = an.apply_anchorseat(mine, AUDIO, 25.0, exported)
    want = ref_impl.apply_anchorseat(theirs, AUDIO, 25.0, exported)
    assert [r.clip_id for r in got] == [r.clip_id for r in want]
    assert [r.model_dump() for r in mine] == [r.model_dump() for r in theirs]
