"""The envelope placement gate: reference choice, the path of every record, clock rescue,
rounding of the placed offset, and errors."""

import math

import numpy as np
import pytest

from vontra_ko.modules.corvane import faithcheck, seatcheck as sc

from support import Event, Rec, fresh

E = 1_700_000_000.0
DEMOTED = ["placement_ncc", "status", "gate_reason", "gate_status"]


def gate_event():
    """Two recorders (one named in capitals), camera devices with and without creation
    times, clips misplaced beyond the tolerance, and one clip per way of not being
    examined."""
    ev = Event(env_hz=4, seconds=400)
    ev.clip("recA", 0, 300, name="recA.WAV", device="recA")
    ev.clip("recB", 100, 150, name="recB.wav", device="recB")
    # camA: its clock reads E + start; five anchors are right.
    for cid, start in [("a1", 10), ("a2", 40), ("a5", 100), ("a6", 180)]:
        ev.clip(cid, start, 20, device="camA", ct=E + start)
    ev.clip("a3_off5", 70, 20, placed_sec=75, device="camA", ct=E + 70)     # clock: exactly 5 s off
    ev.clip("a4_off20", 130, 20, placed_sec=150, device="camA", ct=E + 130)  # clock: 20 s off
    ev.clip("b1_off30", 200, 20, placed_sec=170, device="camB")              # no creation times
    ev.clip("c1_off12", 30, 10, placed_sec=42, device="camC", ct=E + 30)     # one anchor: no fit
    # Not examined.
    ev.clip("pending", 60, 10, device="camD", status="pending_review", placed_sec=90)
    ev.clip("no_duration", 20, 10, device="camD", placed_sec=50).duration_seconds = None
    ev.clip("zero_duration", 20, 10, device="camD", placed_sec=50).duration_seconds = 0
    ev.clip("no_env", 20, 10, device="camD", placed_sec=50)
    del ev.envelopes["no_env"]
    ev.clip("empty_env", 20, 10, device="camD", placed_sec=50)
    ev.envelopes["empty_env"] = np.zeros(0)
    ev.clip("no_cover", 290, 20, device="camD", placed_sec=295)
    ev.clip("long_no_env", 305, 40, device="camE")
    del ev.envelopes["long_no_env"]
    ev.clip("ref_no_env", 310, 10, device="camE")
    ev.clip("one_frame", 50, 0.25, device="camD", placed_sec=60)              # NaN correlation
    ev.records[-1].placement_ncc = 0.123
    for r in ev.records:
        r.writes.clear()
    return ev


def by_id(records):
    return {r.clip_id: r for r in records}


def test_every_path_writes_what_it_should_in_order():
    ev = gate_event()
    floor = sc.TRUST_PLACEMENT_NCC_FLOOR
    recs = by_id(ev.records)
    demoted = sc.apply_seatcheck(ev.records, ev.envelopes, 4, creation_times=ev.creation_times)
    assert [r.clip_id for r in demoted] == ["a4_off20", "b1_off30", "c1_off12"]
    for cid in ["a4_off20", "b1_off30", "c1_off12"]:
        r = recs[cid]
        assert [n for n, _ in r.writes] == DEMOTED and r.placement_ncc < floor
        assert (r.status, r.gate_reason, r.gate_status) == ("pending_review", "placement", "pending_review")
    assert recs["a3_off5"].writes == [("placement_ncc", recs["a3_off5"].placement_ncc),
                                      ("gate_reason", "placement_rescued_clock")]
    assert recs["a3_off5"].placement_ncc < floor and recs["a3_off5"].status == "auto_accepted"
    for cid in ["recB", "a1", "a2", "a5", "a6"]:
        assert [n for n, _ in recs[cid].writes] == ["placement_ncc"] and recs[cid].placement_ncc > 0.9
    for cid in ["recA", "pending", "no_duration", "zero_duration", "no_env", "empty_env", "no_cover",
                "long_no_env", "ref_no_env", "one_frame"]:
        assert recs[cid].writes == [], cid
    assert recs["one_frame"].placement_ncc == 0.123
    # A second call leaves demoted records alone and examines the others again.
    again = fresh(ev.records)
    assert sc.apply_seatcheck(again, ev.envelopes, 4, creation_times=ev.creation_times) == []
    assert by_id(again)["a4_off20"].writes == [] and by_id(again)["a1"].writes[0][0] == "placement_ncc"


@pytest.mark.parametrize("times", ["none", "empty", "missing_ct", "too_few_anchors"])
def test_no_clock_evidence_demotes_the_rescued_clip(times, monkeypatch):
    ev = gate_event()
    creation_times = {"none": None, "empty": {}}.get(times, dict(ev.creation_times))
    if times == "missing_ct":
        del creation_times["a3_off5"]
    if times == "too_few_anchors":
        monkeypatch.setattr(faithcheck, "TRUST_CLOCK_MIN_ANCHORS", 7)
    demoted = sc.apply_seatcheck(ev.records, ev.envelopes, 4, creation_times=creation_times)
    assert "a3_off5" in [r.clip_id for r in demoted]


def test_passes_at_the_floor_and_is_rescued_at_the_clock_tolerance():
    ev = gate_event()
    probe = fresh(ev.records)
    sc.apply_seatcheck(probe, ev.envelopes, 4, floor=2.0, creation_times=ev.creation_times)
    measured = by_id(probe)["b1_off30"].placement_ncc
    records = fresh(ev.records)
    demoted = sc.apply_seatcheck(records, ev.envelopes, 4, measured, ev.creation_times)
    b1 = by_id(records)["b1_off30"]
    assert b1 not in demoted and b1.writes == [("placement_ncc", measured)]
    # One quarter second beyond the clock tolerance is demoted.
    records = fresh(ev.records)
    by_id(records)["a3_off5"].offset_seconds = 75.25
    assert "a3_off5" in [r.clip_id for r in sc.apply_seatcheck(records, ev.envelopes, 4,
                                                                creation_times=ev.creation_times)]


def test_the_clock_fit_is_taken_before_any_demotion(monkeypatch):
    """A is demoted (its clock is 20 s off) but stays an anchor: with three anchors
    required, B is rescued only because A still counts."""
    monkeypatch.setattr(faithcheck, "TRUST_CLOCK_MIN_ANCHORS", 3)
    monkeypatch.setattr(faithcheck, "TRUST_CLOCK_ANCHOR_DEVIATION_SEC", 100.0)
    ev = Event(env_hz=4, seconds=200)
    ev.clip("rec", 0, 200, name="rec.wav", device="rec")
    ev.clip("A", 20, 30, placed_sec=40, ct=E + 20)    # audio and clock both 20 s off
    ev.clip("B", 60, 30, placed_sec=63, ct=E + 63)    # audio 3 s off, clock right
    ev.clip("C", 100, 30, ct=E + 100)
    demoted = sc.apply_seatcheck(ev.records, ev.envelopes, 4, 0.5, ev.creation_times)
    assert [r.clip_id for r in demoted] == ["A"]
    assert ev.records[2].gate_reason == "placement_rescued_clock"


def test_restricting_envelopes_to_the_needed_ids_changes_nothing():
    ev = gate_event()
    need = sc.placement_env_ids(ev.records)
    assert isinstance(need, set) and "recA" in need and "no_cover" not in need and "pending" not in need
    full, restricted = fresh(ev.records), fresh(ev.records)
    sc.apply_seatcheck(full, ev.envelopes, 4, creation_times=ev.creation_times)
    sc.apply_seatcheck(restricted, {k: v for k, v in ev.envelopes.items() if k in need}, 4,
                       creation_times=ev.creation_times)
    assert [r.writes for r in full] == [r.writes for r in restricted]
    assert sc.placement_env_ids([r for r in ev.records if r.status != "auto_accepted"]) == set()


def test_reference_choice():
    def rec(cid, offset, duration, name=None):
        return Rec(cid, offset, duration, name=name)

    target = rec("t", 10.0, 5.0)
    cam_long = rec("cam", 0.0, 100.0)
    audio = rec("a1", 5.0, 20.0, "a1.Wav")
    audio_same = rec("a2", 0.0, 20.0, "a2.flac")
    exact = rec("exact", 10.0, 5.0, "exact.mp3")
    zero = rec("zero", 10.0, 0.0, "zero.wav")
    none = rec("none", 0.0, None, "none.wav")
    pool = [target, none, cam_long, audio, audio_same, exact, zero]
    assert sc.select_reference(target, pool) is cam_long               # default: longest of all
    assert sc.select_reference(target, pool, True) is audio            # audio first; first of equals
    assert sc.select_reference(target, [exact, cam_long], audio_preferred=True) is exact  # exact span covers
    assert sc.select_reference(target, [target, zero, none]) is None   # self excluded, 0 s covers nothing
    assert sc.select_reference(rec("p", 10.0, 0.0), [zero], True) is zero  # a 0 s target: 0 s covers it
    names = {"x.WAV": True, "x.m4a": True, "wav": False, "x.wav.mp4": False, "x.": False, ".flac": True}
    assert {n: sc._is_audio_source(Rec("c", 0, 1, name=n)) for n in names} == names
    placed = sc._placed_intervals([target, none, zero, rec("nan", 0, math.nan),
                                   Rec("f", 0, 5.0, status="failed")])
    assert [r.clip_id for r in placed] == ["t", "nan"]


def test_a_reference_demoted_earlier_in_the_call_still_serves():
    ev = Event(env_hz=4, seconds=300)
    ev.clip("wide", 0, 100, placed_sec=30)  # a camera 30 s off, judged against "twin"
    ev.clip("inner", 40, 10, placed_sec=70)  # placed consistently with "wide"
    ev.clip("twin", 30, 100)  # the same span as "wide", later in the pool: "wide" wins for "inner"
    demoted = sc.apply_seatcheck(ev.records, ev.envelopes, 4, 0.5)
    assert demoted == [ev.records[0], ev.records[2]]  # the twins disagree with each other
    assert ev.records[1].writes == [("placement_ncc", pytest.approx(1.0, abs=0.05))]


@pytest.mark.parametrize("rel, exact", [(0.625, True), (0.875, False)])
def test_placed_offset_rounds_half_to_even(rel, exact):
    """At 4 frames per second 0.625 s is 2.5 frames, measured at 2 with the window
    reaching the exact match at 2 - tol; 0.875 s is 3.5 frames, measured at 4."""
    tol = sc.PLACEMENT_NCC_TOL_SAMPLES
    ref_env = np.random.default_rng(9).random(100)
    clip = Rec("c", 100.0 + rel, 5.0)
    ref = Rec("r", 100.0, 25.0, name="r.wav", status="manual_override")
    envelopes = {"c": ref_env[2 - tol:2 - tol + 20], "r": ref_env}
    sc.apply_seatcheck([ref, clip], envelopes, 4, floor=-2.0)
    assert (clip.placement_ncc == pytest.approx(1.0)) is exact


def test_errors_end_the_call_and_earlier_changes_stay():
    ev = Event(env_hz=4, seconds=100)
    ev.clip("rec", 0, 100, name="rec.wav", device="rec")
    ev.records[0].duration_seconds = math.inf  # covers even a clip placed at infinity
    ev.clip("ok", 10, 10)
    ev.clip("far", 20, 10, placed_sec=math.inf)
    with pytest.raises(OverflowError):
        sc.apply_seatcheck(ev.records, ev.envelopes, 4)
    assert ev.records[1].writes[0][0] == "placement_ncc" and ev.records[2].writes == []
    with pytest.raises(ValueError):
        sc.apply_seatcheck(fresh(ev.records[:2]), ev.envelopes, math.nan)
