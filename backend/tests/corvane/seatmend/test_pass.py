"""The envelope recovery pass: the path of every target, what a re-placement writes and in
which order, the envelopes it asks for, and a differential run against its statement."""

import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import recovery_reference as ref_impl
from envelope_event import Event, Rec, fresh
from vontra_ko.config import PLACED_STATUSES
from vontra_ko.modules.corvane import faithcheck, seatmend as sm

E = 1_700_000_000.0
WRITES = ["offset_seconds", "offset_frames", "placement_ncc", "gate_reason", "gate_status"]
ENV_HZ = 10


def scene(*, anchor_device="camA", rec_b=True, seed=3):
    """recA covers 0 .. 300 s and recB 200 .. 300 s; three clips of anchor_device are placed
    right, their clock reading E + start."""
    ev = Event(env_hz=ENV_HZ, seconds=400, seed=seed)
    ev.clip("recA", 0, 300, name="recA.wav", device="recA")
    if rec_b:
        ev.clip("recB", 200, 100, name="recB.wav", device="recB")
    for cid, start in [("a1", 20), ("a2", 60), ("a3", 250)]:
        ev.clip(cid, start, 20, device=anchor_device, ct=E + start)
    return ev


def target(ev, true_sec, *, ct_sec=None, device="camA", gate="placement"):
    """A demoted 20 s clip really at true_sec, placed at 5 s; its clock reads E + ct_sec."""
    return ev.clip("t", true_sec, 20, placed_sec=5.0, ct=None if ct_sec is None else E + ct_sec,
                   device=device, status="pending_review", gate_reason=gate)


def run(ev, **kw):
    for r in ev.records:
        r.writes.clear()
    return sm.apply_seatmend(ev.records, ev.envelopes, ev.creation_times, ENV_HZ, **kw)


def replaced(t, gate):
    assert [n for n, _ in t.writes] == WRITES
    assert (t.status, t.gate_reason, t.gate_status) == ("pending_review", gate, "pending_review")
    assert type(t.offset_seconds) is float and type(t.offset_frames) is int and type(t.placement_ncc) is float
    assert t.offset_frames == round(t.offset_seconds * 25.0)


def noisy(ev, cid, sd):
    ev.envelopes[cid] = ev.envelopes[cid] + np.random.default_rng(9).normal(0.0, sd, len(ev.envelopes[cid]))


def test_creation_time_window_places_the_clip_and_ends_the_search():
    ev = scene()
    t = target(ev, 130, ct_sec=133)     # the clock is 3 s off, inside the 30 s window
    assert run(ev) == [t]
    replaced(t, "placement_recovered_ct")
    assert t.offset_seconds == 130.0 and t.placement_ncc > 0.95
    # A second call leaves it alone.
    assert run(ev) == [] and all(r.writes == [] for r in ev.records)


def test_creation_time_match_stands_over_a_stronger_global_peak():
    ev = scene()
    noisy(ev, "recA", 0.8)             # recA, the longest covering reference, hears it worse
    t = target(ev, 220, ct_sec=220)
    weaker = sm.recover_ct_window(ev.envelopes["t"], ev.envelopes["recA"], 2200, 300)
    stronger = sm.recover_global_argmax(ev.envelopes["t"], ev.envelopes["recB"])
    assert weaker[1] < stronger[1]
    assert run(ev) == [t]
    replaced(t, "placement_recovered_ct")
    assert (t.offset_seconds, t.placement_ncc) == (220.0, weaker[1])


@pytest.mark.parametrize("case", ["no_clock", "floor_above_every_match", "covering_reference_lacks_envelope",
                                  "creation_time_unknown", "no_covering_reference"])
def test_global_peak_places_the_clip_when_the_window_cannot(case):
    ev = scene()
    kw, true_sec = {}, 130
    if case == "no_clock":
        t = target(ev, 130, device="camX")
    elif case == "floor_above_every_match":
        t = target(ev, 130, ct_sec=130)
        kw["floor"] = 2.0
    elif case == "covering_reference_lacks_envelope":
        # recA covers the prediction but has no envelope; recB, shorter, also covers it
        # and is not tried: the global search finds the clip in recB.
        t = target(ev, 230, ct_sec=230)
        del ev.envelopes["recA"]
        true_sec = 230
    elif case == "creation_time_unknown":
        t = target(ev, 130)
    else:
        t = target(ev, 130, ct_sec=290)  # predicted 290 .. 310: no candidate covers it
    assert run(ev, **kw) == [t]
    replaced(t, "placement_recovered_global")
    assert t.offset_seconds == true_sec


def test_two_references_of_one_sound_leave_the_target():
    ev = scene()
    t = target(ev, 220, device="camX")
    (_, va), = sm.top_ncc_peaks(ev.envelopes["t"], ev.envelopes["recA"], k=1)
    (_, vb), = sm.top_ncc_peaks(ev.envelopes["t"], ev.envelopes["recB"], k=1)
    assert abs(va - vb) < sm.GLOBAL_ARGMAX_MARGIN
    assert run(ev) == [] and t.writes == []


def test_the_global_thresholds_are_read_at_call_time(monkeypatch):
    ev = scene()
    t = target(ev, 220, device="camX")
    monkeypatch.setattr(sm, "GLOBAL_ARGMAX_MARGIN", 0.0)
    assert run(ev) == [t]
    replaced(t, "placement_recovered_global")
    ev = scene()
    t = target(ev, 230, device="camX")
    monkeypatch.setattr(sm, "GLOBAL_ARGMAX_NCC_FLOOR", 1.5)
    assert run(ev) == [] and t.writes == []


def test_records_without_device_share_one_clock():
    ev = scene(anchor_device=None)
    t = target(ev, 130, ct_sec=131, device=None)
    assert run(ev) == [t]
    replaced(t, "placement_recovered_ct")


@pytest.mark.parametrize("case", ["no_envelope", "empty_envelope", "no_candidate", "other_gate", "no_duration",
                                  "not_pending"])
def test_records_that_are_no_target_or_cannot_be_searched_are_left_alone(case):
    ev = scene()
    t = target(ev, 130, ct_sec=130, gate="coverage" if case == "other_gate" else "clock")
    if case == "no_envelope":
        del ev.envelopes["t"]
    elif case == "empty_envelope":
        ev.envelopes["t"] = []
    elif case == "no_candidate":
        ev.records = [t]
    elif case == "no_duration":
        t.duration_seconds = 0
    elif case == "not_pending":
        t.status = "auto_accepted"
    assert run(ev) == [] and t.writes == []


def test_replace_rounds_frames_half_to_even_and_writes_nothing_before_a_failure():
    for offset, frames in [(0.1, 2), (0.3, 8), (0.9, 22)]:
        r = Rec("x", 0.0, 10.0, status="pending_review")
        sm._replace(r, offset, 0.75, 25.0, "placement_recovered_global")
        assert r.writes == [("offset_seconds", offset), ("offset_frames", frames), ("placement_ncc", 0.75),
                            ("gate_reason", "placement_recovered_global"), ("gate_status", "pending_review")]
    r = Rec("x", 0.0, 10.0)
    with pytest.raises(ValueError):
        sm._replace(r, math.nan, 0.75, 25.0, "g")
    with pytest.raises(OverflowError):
        sm._replace(r, 1.0, 0.75, math.inf, "g")
    assert r.writes == []


def test_a_reference_without_a_position_stops_the_pass_and_leaves_the_record_whole():
    ev = scene()
    noisy(ev, "recA", 0.8)
    first = target(ev, 130, ct_sec=130)
    ev.records[-1].clip_id = "first"
    ev.envelopes["first"] = ev.envelopes.pop("t")
    ev.creation_times["first"] = ev.creation_times.pop("t")
    t = target(ev, 230, device="camX")
    next(r for r in ev.records if r.clip_id == "recB").offset_seconds = math.nan
    with pytest.raises(ValueError):
        run(ev)
    assert [n for n, _ in first.writes] == WRITES  # re-placed before the error: it stays so
    assert t.writes == []


def test_candidates_are_the_six_longest_and_the_envelopes_asked_for():
    recs = [Rec(f"p{i}", 0.0, d) for i, d in enumerate([300, 200, 100, 90, 80, 70, 70, 60])]
    assert sm.recovery_reference_ids(recs) == set()   # placed records, but no target
    t = Rec("t", 0.0, 10.0, status="pending_review", gate_reason="clock")
    recs.append(t)
    ids = [r.clip_id for r in sm._reference_candidates(t, sm._placed_intervals(recs))]
    assert ids == ["p0", "p1", "p2", "p3", "p4", "p5"]     # the first of the equally long p5, p6
    assert sm.recovery_reference_ids(recs) == {"t", "p0", "p1", "p2", "p3", "p4", "p5"}
    # A target among the six longest: its candidates reach the seventh, which is asked for too.
    long_target = Rec("lt", 0.0, 250.0, status="pending_review", gate_reason="placement")
    recs.insert(0, long_target)
    cands = [r.clip_id for r in sm._reference_candidates(long_target, sm._placed_intervals(recs))]
    assert cands == ["p0", "p1", "p2", "p3", "p4", "p5"]
    assert "p5" in sm.recovery_reference_ids(recs)
    assert sm.recovery_reference_ids(recs) == ref_impl.Pass(
        PLACED_STATUSES, None, None, None, None, 0, 0).recovery_reference_ids(recs)


def test_cover_rule_is_inclusive_without_tolerance():
    ref = Rec("r", 10.0, 30.0)
    assert sm._covers(ref, 10.0, 30.0) and sm._covers(ref, 15, 5)
    assert not sm._covers(ref, 9.999, 5.0) and not sm._covers(ref, 20.0, 20.001)
    assert not sm._covers(Rec("z", 10.0, None), 10.0, 1.0) and sm._covers(Rec("z", 10.0, 0), 10.0, 0.0)
    short, long_ = Rec("s", 0.0, 50.0), Rec("l", 0.0, 100.0)
    assert sm._pick_ct_reference([short, long_], 60.0, 10.0) is long_
    assert sm._pick_ct_reference([long_, short], 0.0, 10.0) is long_
    assert sm._pick_ct_reference([short], 60.0, 10.0) is None


def reference_pass(**settings_):
    return ref_impl.Pass(sm._PLACED, faithcheck._clock_basis, faithcheck._fit_device_mapping, sm.top_ncc_peaks,
                         sm.recover_ct_window, sm.GLOBAL_ARGMAX_NCC_FLOOR, sm.GLOBAL_ARGMAX_MARGIN, **settings_)


def random_scene(draw):
    """Two long recordings, clocked anchors on up to three devices (None among them), and
    clips of every status and gate, some misplaced, some without envelope or clock."""
    ev = Event(env_hz=ENV_HZ, seconds=200, seed=draw(st.integers(0, 1000)))
    ev.clip("ref0", 0, draw(st.sampled_from([120, 200])), device="rec")
    ev.clip("ref1", 80, 120, device="rec", status=draw(st.sampled_from(["auto_accepted", "failed"])))
    devices = ["d0", "d1", None]
    for i in range(draw(st.integers(0, 6))):
        start = draw(st.integers(0, 180))
        ev.clip(f"a{i}", start, 20, device=draw(st.sampled_from(devices)),
                ct=E + start + draw(st.sampled_from([0.0, 0.0, 1.5, 30.0])))
    for i in range(draw(st.integers(1, 6))):
        dur = draw(st.sampled_from([5, 10, 20, 60]))
        start = draw(st.integers(0, 200 - dur))
        r = ev.clip(f"c{i}", start, dur, placed_sec=start + draw(st.sampled_from([0, 3.7, -40])),
                    ct=draw(st.sampled_from([None, E + start, E + start + 2.0, E + start + 50.0])),
                    device=draw(st.sampled_from(devices)),
                    status=draw(st.sampled_from(["pending_review", "pending_review", "auto_accepted", "failed"])),
                    gate_reason=draw(st.sampled_from(["placement", "clock", "clock", None, "coverage"])))
        if draw(st.integers(0, 5)) == 0:
            del ev.envelopes[r.clip_id]
    return ev


@settings(max_examples=60)
@given(data=st.data())
def test_pass_matches_its_statement(data):
    ev = random_scene(data.draw)
    floor = data.draw(st.sampled_from([0.3, 0.9, 2.0]))
    window = data.draw(st.sampled_from([0.0, 5.0, 30.0]))
    mine, theirs = fresh(ev.records), fresh(ev.records)
    got = sm.apply_seatmend(mine, ev.envelopes, ev.creation_times, ENV_HZ, floor, window, frame_rate=30.0)
    want = reference_pass().apply(theirs, ev.envelopes, ev.creation_times, ENV_HZ, floor, window, 30.0)
    assert [r.clip_id for r in got] == [r.clip_id for r in want]
    assert all(any(g is r for r in mine) for g in got)
    assert [r.writes for r in mine] == [r.writes for r in theirs]
    assert sm.recovery_reference_ids(ev.records) == reference_pass().recovery_reference_ids(ev.records)


def test_argument_errors():
    ev = scene()
    target(ev, 130, ct_sec=130)
    with pytest.raises(TypeError):
        sm.apply_seatmend(ev.records, ev.envelopes)
    with pytest.raises(TypeError):
        sm.apply_seatmend(ev.records, ev.envelopes, {}, 10, 0.3, 30.0, 25.0, 1)
    with pytest.raises(ZeroDivisionError):
        sm.apply_seatmend(ev.records, ev.envelopes, ev.creation_times, env_hz=0, floor=-1.0)


def test_names_bound_at_load():
    assert sm._PLACED is PLACED_STATUSES and sm._RECOVERABLE_GATES == ("placement", "clock")
    assert sm._REFERENCE_TOP_N == 6 and type(sm._REFERENCE_TOP_N) is int
    assert sm._clock_basis is faithcheck._clock_basis and sm._fit_device_mapping is faithcheck._fit_device_mapping
