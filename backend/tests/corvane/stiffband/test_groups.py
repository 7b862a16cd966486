"""Recorder groups: which members of a recorder's simultaneous files move onto the anchor,
what a move writes, and what keeps a file out of every group."""

import pytest

from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import stiffband as sb

SIZE = 1_234_567


def rec(cid, device, offset, status="auto_accepted", score=20.0, dur=600.0, **kw):
    return CorvaneResult(clip_id=cid, device_id=device, clip_name=f"{cid}.wav", offset_frames=round(offset * 25),
                         offset_seconds=offset, standard_score=score, confidence_bucket="high" if
                         status == "auto_accepted" else "low", status=status, duration_seconds=dur, **kw)


def pair(second_offset=47.0, second_status="pending_review", *, dur2=600.3, ct2=1001.0, device2="rec2",
         score2=3.0):
    a = rec("a", "rec1", 12.0)
    b = rec("b", device2, second_offset, second_status, score=score2, dur=dur2, gate_reason="placement",
            gate_status="pending_review")
    return [a, b], {"a": SIZE, "b": SIZE}, {"a": 1000.0, "b": ct2}


def test_a_straying_member_takes_the_anchors_placement():
    results, sizes, cts = pair()
    a, b = results
    a.offset_frames = 299          # not 12.0 * 25: copied as it stands
    assert sb.apply_rigid_recorder_groups(results, sizes, cts, 25.0) == [b]
    assert (b.offset_seconds, b.offset_frames, b.status, b.confidence_bucket, b.recovered_via,
            b.gate_status, b.gate_reason) == (12.0, 299, "auto_accepted", "high", "stiffband", None, None)
    assert b.standard_score == 3.0 and b.duration_seconds == 600.3
    assert a.model_dump() == rec("a", "rec1", 12.0).model_copy(update={"offset_frames": 299}).model_dump()


@pytest.mark.parametrize("change, fps, moves", [
    ({"second_offset": 12.5}, 25.0, False),          # 0.5 <= 15 / 25
    ({"second_offset": 12.7}, 25.0, True),
    ({"second_offset": 12.6}, 0.0, False),           # no frame rate: 0.6 s
    ({"second_offset": 12.7}, -1.0, True),
    ({"second_offset": 12.0, "second_status": "parked"}, 25.0, True),
    ({"second_status": "manual_override"}, 25.0, False),
    ({"second_status": "failed"}, 25.0, True),
    ({"dur2": 600.6}, 25.0, False),                  # durations 0.6 apart
    ({"dur2": 600.5}, 25.0, True),
    ({"dur2": None}, 25.0, False),                   # no duration, not parked: in no bucket
    ({"dur2": None, "second_status": "parked"}, 25.0, True),
    ({"dur2": 0.0, "second_status": "parked"}, 25.0, True),
    ({"ct2": 1002.0}, 25.0, True),                   # creation times 2.0 apart
    ({"ct2": 1002.1}, 25.0, False),
    ({"device2": "rec1"}, 25.0, False),              # one device is no recorder group
])
def test_scenarios(change, fps, moves):
    results, sizes, cts = pair(**change)
    assert sb.apply_rigid_recorder_groups(results, sizes, cts, fps) == ([results[1]] if moves else [])


def test_no_confident_member_moves_nothing():
    results, sizes, cts = pair()
    results[0].status = "pending_review"
    before = [r.model_dump() for r in results]
    assert sb.apply_rigid_recorder_groups(results, sizes, cts, 25.0) == []
    assert [r.model_dump() for r in results] == before


def test_equal_scores_make_the_first_the_anchor():
    a, b = rec("a", "rec1", 12.0, score=18.0), rec("b", "rec2", 30.0, score=18.0)
    assert sb.apply_rigid_recorder_groups([a, b], {"a": SIZE, "b": SIZE}, {"a": 0.0, "b": 1.0}, 25.0) == [b]
    assert b.offset_seconds == 12.0
    c, d = rec("c", "rec1", 12.0, score=18.0), rec("d", "rec2", 30.0, score=18.5)
    assert sb.apply_rigid_recorder_groups([c, d], {"c": SIZE, "d": SIZE}, {"c": 0.0, "d": 1.0}, 25.0) == [c]


@pytest.mark.parametrize("sizes, cts", [
    ({"a": SIZE}, {"a": 1000.0, "b": 1001.0}),                 # b's size unknown
    ({"a": SIZE, "b": SIZE}, {"a": 1000.0}),                   # b's creation time unknown
    ({"a": SIZE, "b": SIZE}, {"a": 1000.0, "b": None}),
    ({"a": 0, "b": 0}, {"a": 1000.0, "b": 1001.0}),
    ({"a": -5, "b": -5}, {"a": 1000.0, "b": 1001.0}),
    ({"a": None, "b": None}, {"a": 1000.0, "b": 1001.0}),
    ({"a": 7.0, "b": 7.0}, {"a": 1000.0, "b": 1001.0}),        # not a byte count
    ({"a": SIZE, "b": SIZE + 1}, {"a": 1000.0, "b": 1001.0}),
])
def test_files_without_size_or_clock_join_no_group(sizes, cts):
    results, _, _ = pair()
    assert sb.apply_rigid_recorder_groups(results, sizes, cts, 25.0) == []
    assert sb.apply_rigid_recorder_groups([], sizes, cts, 25.0) == []


def test_subgroups_compare_with_their_founder_only_and_buckets_run_in_first_seen_order():
    recs = [rec("x1", "r1", 5.0, "pending_review"), rec("a", "r1", 12.0), rec("x2", "r2", 80.0),
            rec("b", "r2", 40.0, "pending_review"), rec("c", "r3", 50.0, "pending_review")]
    sizes = {"x1": 99, "x2": 99, "a": SIZE, "b": SIZE, "c": SIZE}
    # a founds a subgroup at 0.0, b joins it at 1.5; c at 3.0 is 1.5 from b but 3.0 from a.
    cts = {"x1": 50.0, "x2": 50.5, "a": 0.0, "b": 1.5, "c": 3.0}
    assert sb.apply_rigid_recorder_groups(recs, sizes, cts, 25.0) == [recs[0], recs[3]]
    assert recs[0].offset_seconds == 80.0 and recs[3].offset_seconds == 12.0
    assert recs[4].offset_seconds == 50.0 and recs[4].recovered_via is None


def test_members_without_numbers_are_left_alone():
    results, sizes, cts = pair()
    results[0].standard_score = None          # no anchor
    assert sb.apply_rigid_recorder_groups(results, sizes, cts, 25.0) == []
    results, sizes, cts = pair()
    results[1].offset_seconds = None          # nothing to compare a non-parked member with
    assert sb.apply_rigid_recorder_groups(results, sizes, cts, 25.0) == []
    results[1].status = "parked"              # a parked member moves regardless
    assert sb.apply_rigid_recorder_groups(results, sizes, cts, 25.0) == [results[1]]


def test_tolerance_comes_from_trackbunch_and_arguments_are_checked(monkeypatch):
    results, sizes, cts = pair(second_offset=12.5)
    monkeypatch.setattr(sb, "SEAM_TOLERANCE_FRAMES", 10)      # 0.4 s at 25 fps
    assert sb.apply_rigid_recorder_groups(results, sizes, cts, frame_rate=25.0) == [results[1]]
    with pytest.raises(TypeError):
        sb.apply_rigid_recorder_groups(results, sizes, cts)
    with pytest.raises(TypeError):
        sb.apply_rigid_recorder_groups(results, sizes, cts, 25.0, fps=25.0)


# ---- against the plain statement --------------------------------------------------------------

from hypothesis import given, strategies as st

import placement_reference as ref_impl

STATUSES = ["auto_accepted", "pending_review", "parked", "manual_override", "failed"]


@st.composite
def groups(draw):
    n = draw(st.integers(0, 9))
    recs, sizes, cts = [], {}, {}
    for k in range(n):
        r = rec(f"c{k}", f"d{draw(st.integers(0, 2))}", draw(st.sampled_from([0.0, 12.0, 12.5, 12.75, 40.0])),
                draw(st.sampled_from(STATUSES)), dur=draw(st.sampled_from([None, 0.0, 600.0, 600.25, 600.75])))
        r.standard_score = draw(st.sampled_from([None, 10.0, 18.0, 20.0]))
        recs.append(r)
        size = draw(st.sampled_from([None, 0, 7, 7, 8]))
        if size is not None:
            sizes[r.clip_id] = size
        cts[r.clip_id] = draw(st.sampled_from([None, 0.0, 1.5, 2.0, 3.0, 4.5]))
    return recs, sizes, cts, draw(st.sampled_from([25.0, 0.0, 50.0]))


@given(groups())
def test_matches_the_plain_statement(case):
    recs, sizes, cts, fps = case
    mine, theirs = [r.model_copy(deep=True) for r in recs], [r.model_copy(deep=True) for r in recs]
    got = sb.apply_rigid_recorder_groups(mine, sizes, cts, fps)
    want = ref_impl.apply_rigid_recorder_groups(theirs, sizes, cts, fps)
    assert [r.clip_id for r in got] == [r.clip_id for r in want]
    assert [r.model_dump() for r in mine] == [r.model_dump() for r in theirs]
