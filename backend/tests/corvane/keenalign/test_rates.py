"""Firmness, the unresolved copy, and the frame rate that previous results were written at."""

import math
from fractions import Fraction as F

import pytest

from vontra_ko.modules.corvane import keenalign
from conftest import rec

STATUSES = ["auto_accepted", "pending_review", "manual_override", "clockmark_positioned", "clock_positioned",
            "timestamp_positioned", "unhooked", "parked", "out_of_set", "failed"]


def test_status_groups():
    assert keenalign.FIRM_STATUSES | keenalign.LOOSE_STATUSES == set(STATUSES)
    assert not keenalign.FIRM_STATUSES & keenalign.LOOSE_STATUSES
    assert keenalign.KNOWN_FPS == (F(24000, 1001), 24, 25, F(30000, 1001), 30, F(48000, 1001), 48, 50,
                                   F(60000, 1001), 60)
    assert keenalign._FRAME_EPSILON == keenalign._RATE_EPSILON == F(1, 10**9)


@pytest.mark.parametrize("status", STATUSES)
@pytest.mark.parametrize("placed_by", [None, "timestamp"])
def test_is_firm(status, placed_by):
    firm = status in keenalign.FIRM_STATUSES or (status == "timestamp_positioned" and placed_by is not None)
    assert keenalign.is_firm(rec(status=status, placed_by=placed_by)) is firm


def test_unresolved_copy(calls):
    drift = {"ppm": 1.5}
    row = rec(status="manual_override", offset_frames=250, offset_seconds=10.0, manual_override_frames=250,
              auto_offset_frames=240, post_sync_shift_frames=3, auto_placement_snapshot={"row": {}}, drift=drift)
    out = keenalign._unresolved(row)
    assert (out.status, out.offset_frames, out.offset_seconds, out.manual_override_frames, out.auto_offset_frames,
            out.auto_placement_snapshot, out.post_sync_shift_frames) == ("parked", 0, 0, None, None, None, None)
    assert type(out.offset_seconds) is int
    assert out.drift == {"ppm": 1.5, "stale": True, "stale_reason": "identity_unresolved"}
    assert (row.status, row.manual_override_frames, row.drift) == ("manual_override", 250, {"ppm": 1.5})
    assert calls == [("stale_record", (drift, "identity_unresolved"), {})]
    keenalign._unresolved(rec(drift=None))
    assert calls[-1] == ("stale_record", (None, "identity_unresolved"), {})


def row(seconds, frames, override=None):
    return rec(offset_seconds=seconds, offset_frames=frames, manual_override_frames=override)


@pytest.mark.parametrize("rows, rate", [
    ([row(10.01, 240), row(10.0, 240)], F(24000, 1001)),
    ([row(10.0, 240), row(10.0, 250)], F(49, 2)),
    ([row(25.0, 601)], 24),
    ([row(20.0, 481)], F(481, 20)),
    ([row(25.025, 600)], F(24000, 1001)),
    ([row(0.5, 12)], 24),
    ([row(0.5005, 12)], F(24000, 1001)),
    ([row(0.53, 12)], None),
    ([row(3.0, 0), row(0.2, 0)], None),
    ([], None),
    ([row(10.0, -240), row(-10.0, 240)], None),
    ([row(float("nan"), 240), row(10.0, 240, override=240)], 24),
])
def test_infer_previous_fps(rows, rate):
    got = keenalign.infer_previous_fps(rows)
    assert got == rate
    if rate in keenalign.KNOWN_FPS:
        assert any(got is known for known in keenalign.KNOWN_FPS)


@pytest.mark.parametrize("seconds, frames, override, trusted", [
    (float("nan"), 240, None, False), (math.inf, 240, None, False), (0.0, 240, 240, False),
    (10.0, 240, 240, True), (-10.0, 240, 240, False), (0.0, 0, 0, True), (-10.0, 240, None, True)])
def test_trusted_seconds(seconds, frames, override, trusted):
    assert keenalign._trusted_seconds(row(seconds, frames, override)) is trusted


def test_trusted_seconds_needs_a_number():
    r = row(1.0, 24)
    r.offset_seconds = "1.0"
    with pytest.raises(TypeError):
        keenalign._trusted_seconds(r)


@pytest.mark.parametrize("rows, fps, same", [
    ([row(10.0, 240)], "25", False),
    ([], 25, True),
    ([row(float("nan"), 240)], 25, False),
    ([row(10.0, 240)], 24, True),
    ([row(10.0, 240)], 25.0, False),
    ([row(25.025, 600)], 24, True),
    ([row(0.53, 12)], 24, True),
    ([row(10.01, 240)], 24, True),
    ([row(10.0, 240)], F(30000, 1001), False),
])
def test_same_base_and_fps_changed(rows, fps, same):
    assert keenalign._same_base(rows, fps) is same
    changed = keenalign.fps_changed(rows, fps)
    assert changed is (bool(rows) and keenalign._rate_or_none(fps) is not None and not same)


@pytest.mark.parametrize("fps", ["25", None, float("nan"), -25, 0, True])
def test_refused_rates_are_absent(fps):
    assert keenalign._rate_or_none(fps) is None
    assert keenalign._same_base([row(10.0, 250)], fps) is False
    assert keenalign.fps_changed([row(10.0, 250)], fps) is False


def test_rate_or_none_passes_other_errors(monkeypatch):
    monkeypatch.setattr(keenalign, "exact_frame_rate", lambda fps: {}["missing"])
    with pytest.raises(KeyError):
        keenalign._rate_or_none(25)


def test_near_rate():
    assert keenalign._near_rate(F(601, 25), F(24))
    assert not keenalign._near_rate(F(481, 20), F(24))
    assert keenalign._near_rate(F(24000, 1001), F(24)) and not keenalign._near_rate(F(24), F(25))


@pytest.mark.parametrize("rows, fps, base, warned", [
    ([row(10.0, 250)], 24, 25, False),
    ([row(10.0, 240)], 24, None, False),
    ([row(float("nan"), 240)], 24, None, True),
    ([row(0.53, 12), row(0.2, 30)], 24, None, True),
    ([], 24, None, False),
    ([], "x", None, False),
    ([row(10.0, 250)], "x", None, True),
])
def test_reframe_base(rows, fps, base, warned, events):
    assert keenalign._reframe_base(rows, fps) == base
    assert events() == (["corvane.smart.reframe_unknown_base"] if warned else [])
