"""Carried copies of previous results, placement snapshots and witness seconds."""

import copy
from fractions import Fraction as F

import pytest

from vontra_ko.modules.corvane import keenalign
from conftest import rec, snapshot

NTSC = F(30000, 1001)


@pytest.mark.parametrize("snap, rate", [
    (None, None),
    ({"document_fps": {"numerator": "30000", "denominator": "1001"}}, NTSC),
    ({"document_fps": {"numerator": 30000, "denominator": 1001}}, NTSC),
    ({"document_fps": {"numerator": "50", "denominator": "2"}}, 25),
])
def test_snapshot_frame_rate(snap, rate):
    assert keenalign._snapshot_frame_rate(snap) == rate


@pytest.mark.parametrize("rate, error", [
    ({"numerator": "25", "denominator": "0"}, ZeroDivisionError), ({"numerator": "2.5", "denominator": "1"}, ValueError),
    ({"numerator": "25"}, KeyError), ({"numerator": "-25", "denominator": "1"}, ValueError)])
def test_snapshot_frame_rate_refuses(rate, error):
    with pytest.raises(error):
        keenalign._snapshot_frame_rate({"document_fps": rate})


def test_reframe_snapshot_leaves_absent_or_current_snapshots(calls):
    keenalign._reframe_snapshot(None, 25)
    snap = snapshot(2.0, 50, fps=(25, 1))
    before = copy.deepcopy(snap)
    keenalign._reframe_snapshot(snap, 25.0)
    assert snap == before and calls == []


def test_reframe_snapshot_onto_another_rate(calls):
    snap = snapshot(2.0, 50, clockmark_offset_frames=75, post_sync_shift_frames=None, manual_override_frames=25)
    context = snap["context"]
    keenalign._reframe_snapshot(snap, NTSC)
    assert snap["row"] == {"offset_seconds": 2.0, "offset_frames": 60, "clockmark_offset_frames": 90,
                           "post_sync_shift_frames": None, "manual_override_frames": 30, "drift": None}
    assert snap["document_fps"] == {"numerator": "30000", "denominator": "1001"}
    assert snap["version"] == 1 and snap["context"] is context
    assert [(name, args[0]) for name, args, _ in calls] == [
        ("frame_from_seconds", 2.0), ("rescale_frame", 75), ("rescale_frame", 25), ("translate_record", None)]
    assert calls[-1][2] == {"offset_frames": 60, "document_fps": NTSC}
    floats = snapshot(2.0, 50, drift={"d": 1})
    keenalign._reframe_snapshot(floats, 29.97)
    assert floats["document_fps"] == {"numerator": "2997", "denominator": "100"}
    assert floats["row"]["drift"]["moves"][0]["document_fps"] == "2997/100"


def test_kept_result_without_a_rescale_is_a_plain_copy(calls):
    r = rec("a", offset_seconds=10.0, offset_frames=250, clockmark_offset_frames=7, drift={"d": 1},
            auto_placement_snapshot=snapshot(10.0, 250))
    out = keenalign._kept_result(r, fps=NTSC, old_fps=None, device_id="camA", clip_id="a")
    assert out == r and out is not r and out.drift is not r.drift
    assert out.auto_placement_snapshot is not r.auto_placement_snapshot
    assert calls == []


def test_kept_result_from_an_unknown_base(calls):
    drift = {"d": 1}
    r = rec("a", offset_seconds=10.0, offset_frames=240, manual_override_frames=240, clockmark_offset_frames=7,
            post_sync_shift_frames=3, drift=drift)
    out = keenalign._kept_result(r, fps=25, old_fps=None, reframe_unknown=True)
    assert (out.offset_frames, out.manual_override_frames, out.clockmark_offset_frames,
            out.post_sync_shift_frames) == (250, 250, 7, 3)
    assert out.drift["moves"] == [{"seconds": "0", "offset_frames": 250, "document_fps": "25",
                                   "global_axis": False}]
    assert r.drift is drift and drift == {"d": 1}
    # Nothing moved: the drift record is not translated.
    same = keenalign._kept_result(rec("b", offset_seconds=10.0, offset_frames=250, drift={"d": 1}),
                                  fps=25, old_fps=None, reframe_unknown=True)
    assert same.drift == {"d": 1}


def test_kept_result_rescales_in_field_order(calls):
    r = rec("a", offset_seconds=10.0, offset_frames=250, auto_offset_frames=100, manual_override_frames=50,
            clockmark_offset_frames=250, post_sync_shift_frames=25)
    out = keenalign._kept_result(r, fps=NTSC, old_fps=F(25))
    assert (out.offset_frames, out.auto_offset_frames, out.manual_override_frames, out.clockmark_offset_frames,
            out.post_sync_shift_frames) == (300, 120, 60, 300, 30)
    assert [(n, a[0]) for n, a, _ in calls] == [
        ("frame_from_seconds", 10.0), ("rescale_frame", 100), ("rescale_frame", 50), ("rescale_frame", 25)]


def test_kept_result_with_untrusted_seconds_keeps_its_frames(calls):
    r = rec("a", offset_seconds=float("nan"), offset_frames=250, auto_offset_frames=100, drift={"d": 1})
    out = keenalign._kept_result(r, fps=NTSC, old_fps=F(25))
    assert (out.offset_frames, out.auto_offset_frames, out.drift) == (250, 100, {"d": 1}) and calls == []


def test_kept_result_takes_the_automatic_placement_from_the_snapshot(calls):
    on_current = rec("a", offset_seconds=12.0, offset_frames=300, auto_offset_frames=999, clockmark_offset_frames=77,
                     manual_override_frames=300, auto_placement_snapshot=snapshot(2.002, 77, fps=("30000", "1001")))
    out = keenalign._kept_result(on_current, fps=NTSC, old_fps=F(25))
    assert (out.offset_frames, out.auto_offset_frames, out.clockmark_offset_frames) == (360, 77, 77)
    assert out.auto_placement_snapshot == on_current.auto_placement_snapshot

    elsewhere = rec("b", offset_seconds=12.0, offset_frames=300, auto_placement_snapshot=snapshot(2.0, 50))
    out = keenalign._kept_result(elsewhere, fps=NTSC, old_fps=F(25))
    assert out.auto_offset_frames == 60 and out.auto_placement_snapshot["row"]["offset_frames"] == 60
    assert out.auto_placement_snapshot["document_fps"] == {"numerator": "30000", "denominator": "1001"}
    assert elsewhere.auto_placement_snapshot == snapshot(2.0, 50) and elsewhere.auto_offset_frames is None


@pytest.mark.parametrize("ids, stale", [({"clip_id": "z"}, True), ({"device_id": "camB"}, True),
                                        ({"clip_id": "a", "device_id": "camA"}, False)])
@pytest.mark.parametrize("drift", [None, {"d": 1}])
def test_kept_result_marks_a_changed_identity(ids, stale, drift):
    out = keenalign._kept_result(rec("a", drift=drift), fps=25, old_fps=None, **ids)
    for name, value in ids.items():
        assert getattr(out, name) == value
    if stale:
        assert out.drift == {**(drift or {}), "stale": True, "stale_reason": "identity_unresolved"}
    else:
        assert out.drift == drift


def test_kept_result_arguments():
    with pytest.raises(TypeError):
        keenalign._kept_result(rec(), 25, None)
    with pytest.raises(TypeError, match="old_fps"):
        keenalign._kept_result(rec(), fps=25)


@pytest.mark.parametrize("fields, previous_fps, seconds", [
    ({}, None, 10.0),
    ({"manual_override_frames": 5, "auto_placement_snapshot": snapshot(3, 75)}, None, 3),
    ({"manual_override_frames": 250, "auto_offset_frames": 0}, None, 0.0),
    ({"manual_override_frames": 250, "auto_offset_frames": 48}, F(24), 2.0),
    ({"manual_override_frames": 250, "auto_offset_frames": 48}, None, None),
    ({"manual_override_frames": 7, "auto_offset_frames": 48}, F(24), None),
    ({"manual_override_frames": 250, "auto_offset_frames": 48, "auto_placement_snapshot": snapshot(3.0, 75, version=2)},
     F(24), 2.0),
    ({"manual_override_frames": 250, "auto_offset_frames": 48, "auto_placement_snapshot": snapshot(3.0, 75, version=None)},
     None, None),
])
def test_witness_seconds(fields, previous_fps, seconds):
    got = keenalign._witness_seconds(rec(offset_seconds=10.0, offset_frames=250, **fields), previous_fps)
    assert got == seconds and type(got) is type(seconds)
