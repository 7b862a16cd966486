"""Per-camera recording order: the conflict test, which clip of a conflict gives way, where
it goes (clock prediction from the nearest anchor, envelope confirmation) and what each
outcome writes. Clocks read E + the clip's true start."""

import math

import pytest

from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import faithcheck, lensorder as lo, seatmend

E = 1_700_000_000.0
CAMS = {"cam"}


def rec(cid, offset, status="auto_accepted", *, dur=10.0, device="cam", ct=None, ncc=None, score=10.0, **kw):
    return CorvaneResult(clip_id=cid, device_id=device, clip_name=f"{cid}.mp4", offset_frames=0,
                         offset_seconds=offset, standard_score=score, confidence_bucket="high", status=status,
                         duration_seconds=dur, creation_time=ct, placement_ncc=ncc, **kw)


def dumps(rs):
    return [r.model_dump() for r in rs]


class Recover:
    """A scripted recover_ct_window: answers per (clip envelope, reference envelope) and
    records every call."""

    def __init__(self, answers):
        self.answers, self.calls = answers, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.answers.get((args[0], args[1]))


@pytest.mark.parametrize("b_off, b_ct, use_clock, want", [
    (10.0 - 0.125, None, True, False),            # overlap equal to the tolerance
    (10.0 - 0.25, None, True, True),
    (50.0, E - 0.125, True, False),               # clocks reversed by the tolerance
    (50.0, E - 0.25, True, True),                 # ... by more
    (50.0, E - 0.25, False, False),               # clock not usable
    (50.0, E + 60.0, True, False),                # clock order kept
])
def test_conflicts_at_24_fps(b_off, b_ct, use_clock, want):
    a, b = rec("a", 0.0, ct=E), rec("b", b_off, ct=b_ct)
    assert lo._conflicts(a, b, 3 / 24, use_clock) is want
    assert lo._conflicts(b, a, 3 / 24, use_clock) is want


def test_helpers():
    u = rec("u", 5.0, "unhooked", ct_prior_sec=42.0, clockmark_prior_epoch=E + 1.0, ct=E + 9.0)
    assert (lo._position(u), lo._clock(u)) == (42.0, E + 1.0)
    u.ct_prior_sec = None
    u.clockmark_prior_epoch = None
    assert (lo._position(u), lo._clock(u)) == (5.0, E + 9.0)
    assert lo._trust(rec("t", 0.0, "manual_override", ncc=0.0)) == (True, False, 0.0, 10.0)
    assert lo._trust(rec("t", 0.0)) == (False, True, -1, 10.0)


def test_a_clip_without_conflict_is_left_alone_and_one_camera_clip_each_changes_nothing():
    rs = [rec("a", 0.0, ct=E), rec("b", 20.0, "pending_review", ct=E + 20.0), rec("c", 0.0, device="cam2")]
    before = dumps(rs)
    assert lo.enforce_lensorder(rs, 25.0, CAMS | {"cam2"}) == []
    assert lo.enforce_lensorder(rs, 25.0, set()) == []
    assert dumps(rs) == before


def test_moved_to_the_clock_prediction_of_the_nearest_anchor():
    a, b = rec("a", 100.0, ct=E + 100.0, ncc=0.9), rec("b", 300.0, ct=E + 300.0, ncc=0.5)
    c = rec("c", 105.0, "pending_review", ct=E + 200.0, score=30.0)    # on top of a
    assert lo.enforce_lensorder([a, b, c], 25.0, CAMS) == [c]
    # 100 s from both anchors by clock: a has the larger correlation.
    assert (c.offset_seconds, c.offset_frames, c.status, c.gate_status, c.gate_reason, c.recovered_via,
            c.ct_prior_sec, c.chronology_expected_sec, c.chronology_agrees) == \
        (200.0, 5000, "pending_review", "pending_review", "lensorder", "lensorder_prior", 200.0, 200.0, False)


def test_moved_but_still_conflicting_is_parked_at_the_prediction():
    a, d = rec("a", 100.0, ct=E + 100.0), rec("d", 200.0, ct=E + 205.0)
    c = rec("c", 105.0, "pending_review", ct=E + 200.0)
    assert lo.enforce_lensorder([a, d, c], 25.0, CAMS) == [c]
    assert (c.offset_seconds, c.status, c.gate_status, c.recovered_via) == (195.0, "parked", "parked",
                                                                             "lensorder_prior")


def test_without_anchor_the_clip_is_parked_in_place():
    a, c = rec("a", 100.0), rec("c", 105.0, "pending_review", ct=E + 200.0)    # a has no clock
    assert lo.enforce_lensorder([a, c], 25.0, CAMS) == [c]
    assert (c.offset_seconds, c.status, c.gate_status, c.gate_reason, c.recovered_via) == \
        (105.0, "parked", "parked", "lensorder", None)
    a2, c2 = rec("a", 100.0, ct=E + 100.0), rec("c", 105.0, "pending_review")  # c has no clock
    assert lo.enforce_lensorder([a2, c2], 25.0, CAMS) == [c2] and c2.status == "parked"


def test_export_clock_cameras_are_checked_for_overlaps_only(monkeypatch):
    monkeypatch.setattr(faithcheck, "export_clock_device_ids", lambda results: {"cam"})
    a = rec("a", 100.0, ct=E + 100.0)
    rev = rec("r", 200.0, "pending_review", ct=E + 50.0)          # clock against position: allowed
    c = rec("c", 105.0, "pending_review", ct=E + 200.0)           # overlaps a: parked, no anchor
    assert lo.enforce_lensorder([a, rev, c], 25.0, CAMS) == [c]
    assert c.status == "parked" and c.offset_seconds == 105.0


def test_reversed_clocks_conflict():
    a = rec("a", 100.0, ct=E + 100.0)
    c = rec("c", 50.0, "pending_review", ct=E + 150.0)            # clock after a, placed before it
    assert lo.enforce_lensorder([a, c], 25.0, CAMS) == [c]
    assert c.offset_seconds == 150.0 and c.status == "pending_review"


def test_unhooked_clips_count_at_their_clock_prediction():
    a = rec("a", 100.0, ct=E + 100.0)
    free = rec("f", 0.0, "unhooked", ct=E + 300.0, ct_prior_sec=300.0)
    hit = rec("h", 0.0, "unhooked", ct=E + 400.0, ct_prior_sec=102.0)   # its prediction sits on a
    assert lo.enforce_lensorder([a, free, hit], 25.0, CAMS) == [hit]
    assert (free.status, free.offset_seconds) == ("unhooked", 0.0)
    assert (hit.status, hit.offset_seconds, hit.ct_prior_sec) == ("pending_review", 400.0, 400.0)


@pytest.mark.parametrize("field, value", [("duration_seconds", 0.0), ("duration_seconds", None),
                                          ("offset_seconds", math.nan), ("offset_seconds", math.inf),
                                          ("status", "parked"), ("status", "out_of_set"),
                                          ("status", "unhooked"), ("device_id", "other")])
def test_ineligible_records_take_no_part(field, value):
    a, c = rec("a", 100.0, ct=E + 100.0), rec("c", 105.0, "pending_review", ct=E + 200.0)
    setattr(c, field, value)
    before = dumps([a, c])
    assert lo.enforce_lensorder([a, c], 25.0, CAMS) == []
    assert dumps([a, c]) == before


def test_equal_trust_keeps_input_order_and_manual_placements_never_move():
    x, y = rec("x", 100.0, "pending_review"), rec("y", 105.0, "pending_review")
    assert lo.enforce_lensorder([x, y], 25.0, CAMS) == [y]
    x2, y2 = rec("x", 100.0, "pending_review"), rec("y", 105.0, "pending_review")
    assert lo.enforce_lensorder([y2, x2], 25.0, CAMS) == [x2]
    # Two manual placements that overlap both stand; a confident clip under them gives way.
    m1, m2 = rec("m1", 100.0, "manual_override"), rec("m2", 105.0, "manual_override")
    a = rec("a", 108.0, score=99.0)
    before = dumps([m1, m2])
    assert lo.enforce_lensorder([a, m1, m2], 25.0, CAMS) == [a]
    assert dumps([m1, m2]) == before and a.status == "parked"


@pytest.mark.parametrize("ncc_near, ncc_far, want", [(None, 0.0, 350.0), (0.5, 0.2, 250.0), (0.2, 0.2, 250.0)])
def test_anchor_choice_at_equal_clock_distance(ncc_near, ncc_far, want):
    # Anchors 50 s either side of c's clock: a1 puts it at 250 s, a2 at 350 s.
    a1 = rec("a1", 200.0, ct=E + 150.0, ncc=ncc_near)
    a2 = rec("a2", 400.0, ct=E + 250.0, ncc=ncc_far)
    c = rec("c", 205.0, "pending_review", ct=E + 200.0, dur=5.0)
    assert lo.enforce_lensorder([a1, a2, c], 25.0, CAMS) == [c]
    assert (c.offset_seconds, c.status) == (want, "pending_review")


def test_predicted_is_exact_on_epoch_clocks_and_frames_round_half_even():
    a = rec("a", 0.1, ct=E + 0.3)
    c = rec("c", 0.2, "pending_review", ct=E + 0.7, dur=1.0)      # overlaps a
    lo.enforce_lensorder([a, c], 25.0, CAMS)
    assert c.offset_seconds == (0.1 + (E + 0.7)) - (E + 0.3)
    a2, c2 = rec("a", 0.0, ct=E), rec("c", 1.0, "pending_review", ct=E + 0.5)
    lo.enforce_lensorder([a2, c2], 25.0, CAMS)
    assert (c2.offset_seconds, c2.offset_frames) == (0.5, 12)
    a3, c3 = rec("a", 0.0, ct=E), rec("c", 1.0, "pending_review", ct=E + 0.54)
    lo.enforce_lensorder([a3, c3], 25.0, CAMS)
    assert c3.offset_frames == round(c3.offset_seconds * 25.0)


def test_deep_copies_leave_the_originals_untouched():
    rs = [rec("a", 100.0, ct=E + 100.0), rec("c", 105.0, "pending_review", ct=E + 200.0)]
    before = dumps(rs)
    copies = [r.model_copy(deep=True) for r in rs]
    assert lo.enforce_lensorder(copies, 25.0, CAMS) == [copies[1]]
    assert dumps(rs) == before


# ---- envelope confirmation ---------------------------------------------------------------

def confirm_scene():
    a = rec("a", 100.0, ct=E + 100.0)
    c = rec("c", 105.0, "pending_review", ct=E + 200.0)          # predicted 200.0
    r1 = rec("r1", 150.0, device="mic", dur=500.0)
    r2 = rec("r2", 0.0, device="mix", dur=1000.0)
    envs = {k: object() for k in ["a", "c", "r1", "r2"]}
    return [a, c, r1, r2], envs


def test_confirmation_asks_each_reference_near_the_prediction(monkeypatch):
    rs, envs = confirm_scene()
    a, c, r1, r2 = rs
    fake = Recover({(envs["c"], envs["r1"]): (5010, 0.8), (envs["c"], envs["r2"]): (20010, 0.8)})
    monkeypatch.setattr(seatmend, "recover_ct_window", fake)
    assert lo.enforce_lensorder(rs, 25.0, CAMS, envs, env_hz=100) == [c]
    # Lags from each reference's start; the camera's own clips are not asked.
    assert fake.calls == [(envs["c"], envs["r1"], 5000, 200), (envs["c"], envs["r2"], 20000, 200)]
    # Equal correlations: the first reference stands.
    assert (c.offset_seconds, c.placement_ncc, c.offset_frames, c.chronology_agrees, c.recovered_via) == \
        (150.0 + 5010 / 100, 0.8, round((150.0 + 5010 / 100) * 25.0), True, "lensorder_audio")
    assert (c.status, c.ct_prior_sec, c.chronology_expected_sec) == ("pending_review", 200.0, 200.0)


def test_lags_round_half_to_even(monkeypatch):
    rs, envs = confirm_scene()
    rs[2].offset_seconds = 150.75         # (200 - 150.75) * 2 = 98.5 -> 98
    rs[3].status = "parked"
    fake = Recover({})
    monkeypatch.setattr(seatmend, "recover_ct_window", fake)
    lo.enforce_lensorder(rs, 25.0, CAMS, envs, env_hz=2)
    assert fake.calls == [(envs["c"], envs["r1"], 98, 4)]
    assert rs[1].recovered_via == "lensorder_prior" and rs[1].offset_seconds == 200.0


def test_a_better_match_that_collides_gives_way_to_the_next(monkeypatch):
    rs, envs = confirm_scene()
    a, c, r1, r2 = rs
    # r1's better match would put c on a (100 .. 110); r2's weaker one fits.
    fake = Recover({(envs["c"], envs["r1"]): (-4500, 0.9), (envs["c"], envs["r2"]): (19900, 0.7)})
    monkeypatch.setattr(seatmend, "recover_ct_window", fake)
    lo.enforce_lensorder(rs, 25.0, CAMS, envs)
    assert (c.offset_seconds, c.placement_ncc) == (199.0, 0.7)


@pytest.mark.parametrize("drop", ["no_envelope_for_clip", "references_skipped", "empty"])
def test_without_confirmation_the_clip_stays_at_the_prediction(monkeypatch, drop):
    rs, envs = confirm_scene()
    if drop == "no_envelope_for_clip":
        del envs["c"]
    elif drop == "references_skipped":
        rs[2].status = "failed"          # not placed
        del envs["r2"]                    # no envelope
    else:
        envs = {}
    fake = Recover({})
    monkeypatch.setattr(seatmend, "recover_ct_window", fake)
    lo.enforce_lensorder(rs, 25.0, CAMS, envs)
    assert fake.calls == []
    assert (rs[1].offset_seconds, rs[1].recovered_via) == (200.0, "lensorder_prior")


def test_zero_envelope_rate_with_a_match_is_a_division_error(monkeypatch):
    rs, envs = confirm_scene()
    monkeypatch.setattr(seatmend, "recover_ct_window", Recover({(envs["c"], envs["r1"]): (3, 0.8)}))
    with pytest.raises(ZeroDivisionError):
        lo.enforce_lensorder(rs, 25.0, CAMS, envs, 0)


# ---- against the plain statement --------------------------------------------------------------

from hypothesis import given, strategies as st

import placement_reference as ref_impl


@st.composite
def cameras(draw):
    rs, envs = [], {}
    for k in range(draw(st.integers(0, 10))):
        status = draw(st.sampled_from(["auto_accepted", "pending_review", "manual_override", "unhooked",
                                       "parked", "clock_positioned"]))
        start = draw(st.sampled_from([0.0, 5.0, 10.0, 20.0, 30.0, 100.0]))
        r = rec(f"c{k}", draw(st.sampled_from([0.0, start, start + 3.0])), status,
                device=draw(st.sampled_from(["cam", "cam", "cam2", "mic"])),
                dur=draw(st.sampled_from([None, 10.0, 10.0, 25.0])),
                ct=draw(st.sampled_from([None, E + start, E + start])),
                ncc=draw(st.sampled_from([None, 0.0, 0.5, math.nan])),
                ct_prior_sec=draw(st.sampled_from([None, start])))
        r.standard_score = draw(st.sampled_from([None, 5.0, 10.0, math.nan]))
        rs.append(r)
        if draw(st.booleans()):
            envs[r.clip_id] = r.clip_id
    return rs, envs, draw(st.sampled_from([25.0, 24.0, 0.0]))


def scripted(env_r, env_ref, lag, window):
    """A deterministic answer per envelope pair: some absent, the rest of several strengths."""
    h = sum(map(ord, env_r + env_ref)) % 7
    return None if h == 0 else (lag + h - 3, h / 10)


@given(cameras())
def test_matches_the_plain_statement(case):
    rs, envs, fps = case
    mine, theirs = [r.model_copy(deep=True) for r in rs], [r.model_copy(deep=True) for r in rs]
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(seatmend, "recover_ct_window", scripted)
        got = lo.enforce_lensorder(mine, fps, CAMS | {"cam2"}, envs, 10)
    want = ref_impl.enforce_lensorder(theirs, fps, CAMS | {"cam2"}, envs, 10, recover=scripted,
                                      excluded=faithcheck.export_clock_device_ids(rs))
    assert [r.clip_id for r in got] == [r.clip_id for r in want]
    assert [r.model_dump() for r in mine] == [r.model_dump() for r in theirs]
