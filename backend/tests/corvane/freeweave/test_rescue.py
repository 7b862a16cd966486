"""The timecode park rescue: anchors, biases and clusters, the plan's tiers, the overlap
test and its fallback length, the fields written and the traces."""

import pytest

from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import freeweave as fw
from vontra_ko.modules.corvane.clockmark import ClockmarkDeviceMode
from vontra_ko.pipeline import event

E = 1_750_000_000.0


@pytest.fixture(autouse=True)
def trace():
    event.clear()
    yield
    event.clear()


def rec(cid, status, offset=0.0, duration=10.0):
    return CorvaneResult(clip_id=cid, device_id=cid.split("/")[0], clip_name=cid.split("/")[1],
                         offset_frames=round(offset * 25), offset_seconds=offset, standard_score=9.0,
                         confidence_bucket="high", status=status, duration_seconds=duration,
                         gate_status="parked" if status == "parked" else None, gate_reason="x")


def mode(name, **epochs):
    return ClockmarkDeviceMode(mode=name, clockmark_epoch_by_clip={k.replace("_", "/"): v for k, v in epochs.items()})


def traces():
    return [(e.level, e.name, e.fields) for e in event.events() if e.name.startswith("corvane.clockmark.")]


def test_a_lone_free_running_device_is_rescued_at_its_own_bias():
    # Anchors: offset - epoch = 100.0 and 100.4 -> median 100.2.
    results = [rec("A/1", "auto_accepted", 100.0), rec("A/2", "parked"), rec("A/3", "manual_override", 150.4),
               rec("A/4", "failed", duration=None), rec("A/5", "parked"), rec("A/6", "pending_review")]
    modes = {"A": mode("free_run", A_1=E, A_2=E + 20.3, A_3=E + 50.0, A_4=E + 80.0, A_6=E + 90.0)}
    fw._apply_clockmark_park_rescue(results, modes, 25.0)
    two, four = results[1], results[3]
    assert two.status == "clockmark_positioned" and two.offset_seconds == pytest.approx(120.5)
    assert two.offset_frames == two.clockmark_offset_frames == round(two.offset_seconds * 25)
    assert (two.confidence_bucket, two.recovered_via, two.gate_status, two.gate_reason) == (
        "low", "clockmark_intra", None, None)
    assert four.status == "clockmark_positioned" and four.offset_seconds == pytest.approx(180.2)
    assert four.duration_seconds is None and four.standard_score == 9.0
    assert results[4].status == "parked"              # no epoch: left alone, silently
    assert results[5].status == "pending_review"      # not rescuable
    assert [t[1] for t in traces()] == ["corvane.clockmark.rescued"] * 2
    assert traces()[0][2] == {"clip_id": "A/2", "tier": "intra", "offset_frames": two.offset_frames,
                              "bias": pytest.approx(100.2 - E)}


def test_agreeing_devices_form_a_cluster_at_the_mean_of_their_biases():
    # Biases 10.00 and 10.08 (2 frames at 25 fps); a third device 1 s away stays alone.
    results = [rec("B/1", "auto_accepted", 10.08), rec("B/2", "parked"),
               rec("A/1", "auto_accepted", 10.0), rec("A/2", "failed"),
               rec("C/1", "auto_accepted", 11.0), rec("C/2", "parked")]
    modes = {"B": mode("free_run", B_1=E, B_2=E + 100.0), "A": mode("free_run", A_1=E, A_2=E + 200.0),
             "C": mode("free_run", C_1=E, C_2=E + 300.0)}
    fw._apply_clockmark_park_rescue(results, modes, 25.0)
    assert results[1].offset_seconds == pytest.approx(110.04) and results[3].offset_seconds == pytest.approx(210.04)
    assert {results[1].recovered_via, results[3].recovered_via} == {"clockmark_cluster"}
    assert results[1].confidence_bucket == "medium"
    assert (results[5].recovered_via, results[5].offset_seconds) == ("clockmark_intra", pytest.approx(311.0))
    cluster = [t for t in traces() if t[1] == "corvane.clockmark.cluster"]
    assert cluster == [("info", "corvane.clockmark.cluster", {"members": ["A", "B"],
                                                             "bias_spread": pytest.approx(0.08)})]
    # Cluster members are rescued before the lone devices.
    rescued = [t[2]["clip_id"] for t in traces() if t[1] == "corvane.clockmark.rescued"]
    assert rescued[-1] == "C/2"


@pytest.mark.parametrize("gap,blocked", [(8.0, False), (7.99, True)])
def test_an_overlap_beyond_the_tolerance_blocks_the_rescue(gap, blocked):
    # Obstacle at [100, 110]; the parked clip starts at 100 + gap and lasts 5 s (no duration).
    results = [rec("A/1", "auto_accepted", 100.0), rec("A/9", "manual_override", 300.0),
               rec("A/2", "parked", duration=0.0)]
    modes = {"A": mode("free_run", A_1=E, A_2=E + gap)}
    fw._apply_clockmark_park_rescue(results, modes, 25.0)
    assert (results[2].status == "parked") is blocked
    if blocked:
        assert traces() == [("warning", "corvane.clockmark.rescue_skipped",
                             {"clip_id": "A/2", "reason": "overlap", "conflict_clip_id": "A/1"})]
    else:
        assert results[2].offset_seconds == pytest.approx(108.0)


@pytest.mark.parametrize("offset,fps,frames", [(0.5, 25.0, 12), (1.5, 25.0, 38), (0.04, 25.0, 1), (7.3, 0.0, 0)])
def test_frames_round_half_to_even_also_without_clusters(offset, fps, frames):
    results = [rec("A/1", "auto_accepted", 100.0), rec("A/2", "parked"), rec("B/1", "auto_accepted", 100.0)]
    modes = {"A": mode("free_run", A_1=E, A_2=E - 100.0 + offset), "B": mode("free_run", B_1=E)}
    fw._apply_clockmark_park_rescue(results, modes, fps)
    assert results[1].offset_frames == results[1].clockmark_offset_frames == frames
    assert results[1].recovered_via == ("clockmark_cluster" if fps > 0 else "clockmark_intra")


@pytest.mark.parametrize("modes", [
    {"A": mode("untrusted", A_1=E, A_2=E + 5)},
    {"A": mode("none")},
    {"A": mode("single", A_1=E, A_2=E + 5)},                    # a lone single device is never planned
    {"A": mode("free_run", A_2=E + 5)},                          # no confident anchor: no bias
])
def test_devices_without_a_usable_bias_never_move(modes):
    results = [rec("A/1", "auto_accepted", 10.0), rec("A/2", "parked")]
    fw._apply_clockmark_park_rescue(results, modes, 25.0)
    assert results[1].status == "parked" and traces() == []


def test_a_single_device_joins_a_cluster_and_an_empty_epoch_is_no_epoch():
    results = [rec("S/1", "auto_accepted", 10.0), rec("S/2", "auto_accepted", 30.0), rec("S/3", "parked"),
               rec("F/1", "auto_accepted", 10.0), rec("F/2", "parked"), rec("F/3", "parked")]
    modes = {"S": mode("single", S_1=E, S_2=E + 20.0, S_3=E + 50.0),
             "F": ClockmarkDeviceMode(mode="free_run", clockmark_epoch_by_clip={"F/1": E, "F/2": None,
                                                                                 "F/3": E + 70.0})}
    fw._apply_clockmark_park_rescue(results, modes, 25.0)
    assert (results[2].offset_seconds, results[2].recovered_via) == (pytest.approx(60.0), "clockmark_cluster")
    assert results[4].status == "parked"
    assert results[5].offset_seconds == pytest.approx(80.0)


def test_overlap_of_two_intervals():
    assert fw._clockmark_overlap_sec(0.0, 10.0, 8.0, 20.0) == 2.0
    assert fw._clockmark_overlap_sec(0.0, 10.0, 10.0, 20.0) == 0.0
    assert fw._clockmark_overlap_sec(5.0, 6.0, 0.0, 20.0) == 1.0
    assert fw._clockmark_overlap_sec(30.0, 40.0, 0.0, 20.0) == 0.0
