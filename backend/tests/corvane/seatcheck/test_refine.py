"""Refinement of clock-rescued placements: which clips move, by how much, and what is
written."""

import math

import numpy as np
import pytest

from vontra_ko.modules.corvane import seatcheck as sc

from support import Event, Rec, fresh

RESCUED = "placement_rescued_clock"
MOVED = ["offset_seconds", "offset_frames", "placement_ncc", "gate_reason"]


def rescued_event(off_frames=5, true_sec=12.5):
    """A recorder and one rescued camera clip placed `off_frames` envelope frames late."""
    ev = Event(env_hz=4, seconds=120)
    ev.clip("rec", 0, 120, name="rec.wav", device="rec")
    ev.clip("cam", true_sec, 20, placed_sec=true_sec + off_frames / 4, gate_reason=RESCUED)
    for r in ev.records:
        r.writes.clear()
    return ev


def test_a_rescued_clip_moves_back_to_its_match():
    ev = rescued_event()
    cam = ev.records[1]
    moved = sc.refine_rescued_placements(ev.records, ev.envelopes, 4)
    assert moved == [cam]
    assert [n for n, _ in cam.writes] == MOVED
    assert cam.offset_seconds == 12.5 and cam.offset_frames == 312 and isinstance(cam.offset_frames, int)
    assert cam.placement_ncc > 0.95 and cam.gate_reason == RESCUED + "_refined"
    assert cam.status == "auto_accepted"
    # Once refined it is no longer a candidate.
    cam.writes.clear()
    assert sc.refine_rescued_placements(ev.records, ev.envelopes, 4) == [] and cam.writes == []


def test_thresholds_are_inclusive():
    ev = rescued_event()
    probe = fresh(ev.records)
    sc.refine_rescued_placements(probe, ev.envelopes, 4, min_ncc=-2.0, min_gain=-2.0)
    best = probe[1].placement_ncc
    base = sc._ncc_at(ev.envelopes["cam"], ev.envelopes["rec"], 55)  # placed 13.75 s: frame 55
    for kwargs in [dict(min_ncc=best), dict(min_gain=best - base)]:
        records = fresh(ev.records)
        assert len(sc.refine_rescued_placements(records, ev.envelopes, 4, **kwargs)) == 1, kwargs
    records = fresh(ev.records)
    assert sc.refine_rescued_placements(records, ev.envelopes, 4, min_ncc=math.nextafter(best, 2)) == []


def periodic_envelopes():
    """A reference of period 8 frames: the clip, placed 3 frames late, matches equally at
    shifts -3 and +5."""
    ref = np.tile(np.random.default_rng(2).random(8), 30)
    return {"rec": ref, "cam": ref[16:48].copy()}


@pytest.mark.parametrize("case", ["window_half_frame", "all_nan", "other_status", "reference_left",
                                  "reference_replaced", "base_nan", "tie"])
def test_refinement_cases(case):
    ev = rescued_event()
    envelopes = dict(ev.envelopes)
    rec, cam = ev.records
    kwargs = {}
    expected_move = None  # envelope frames, None for "not moved"
    if case == "window_half_frame":
        kwargs["window_sec"] = 0.125  # 0.5 frames rounds to 0: nothing is tried
    elif case == "all_nan":
        envelopes["rec"] = envelopes["rec"][:3]  # shorter than any admissible overlap
    elif case == "other_status":
        object.__setattr__(cam, "status", "pending_review")
    elif case == "reference_left":
        object.__setattr__(rec, "status", "failed")  # no placed record covers the clip any more
    elif case == "reference_replaced":
        object.__setattr__(rec, "status", "failed")
        ev.records.append(Rec("rec2", 0.0, 120.0, name="rec2.flac"))
        envelopes["rec2"] = envelopes["rec"]
        expected_move = -5
    elif case == "base_nan":
        # The reference envelope ends 5 frames into the placed 20-frame clip envelope: no
        # correlation at the placed offset (10 frames needed); 7 frames earlier 12 frames
        # overlap and match. A huge minimum gain is not tested.
        envelopes["rec"] = envelopes["rec"][:60]
        envelopes["cam"] = np.concatenate([envelopes["rec"][48:60], np.random.default_rng(5).random(8)])
        object.__setattr__(cam, "offset_seconds", 13.75)
        kwargs["min_gain"] = 10.0
        expected_move = -7
    elif case == "tie":
        envelopes = periodic_envelopes()
        object.__setattr__(cam, "offset_seconds", (16 + 3) / 4)
        object.__setattr__(cam, "duration_seconds", 8.0)
        expected_move = -3
    before = cam.offset_seconds
    moved = sc.refine_rescued_placements(ev.records, envelopes, 4, **kwargs)
    assert all(name not in ("status", "gate_status") for r in ev.records for name, _ in r.writes)
    if expected_move is None:
        assert moved == [] and cam.writes == []
    else:
        assert moved == [cam] and cam.offset_seconds == before + expected_move / 4


def test_an_error_ends_the_call_with_the_offset_already_written():
    ev = rescued_event()
    with pytest.raises(ValueError):
        sc.refine_rescued_placements(ev.records, ev.envelopes, 4, fps=math.nan)
    assert [n for n, _ in ev.records[1].writes] == ["offset_seconds"]
    with pytest.raises(ValueError):
        sc.refine_rescued_placements([], {}, 4, window_sec=math.nan)
