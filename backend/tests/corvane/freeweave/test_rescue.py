"""The timecode park rescue: anchors, biases and clusters, the plan's tiers, the overlap
test and its fallback length, the fields written and the traces."""

import statistics

import pytest
from hypothesis import given, strategies as st

from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import freeweave as fw
from vontra_ko.modules.corvane.clockmark import (ClockmarkDeviceMode, DeviceClockmarkAnchors,
                                                 compute_clockmark_clusters)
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


# ---- against a plain statement of the pass ---------------------------------------------------

CONFIDENT, RESCUABLE = ("auto_accepted", "manual_override"), ("parked", "failed")


def rescue_statement(results, dev_modes, fps):
    """The pass in plain Python; returns the trace events it would write."""
    out, by_device = [], {}
    for r in results:
        by_device.setdefault(r.device_id, []).append(r)
    devices, bias = {}, {}
    for dev, m in dev_modes.items():
        if m.mode not in ("free_run", "single"):
            continue
        epochs = m.clockmark_epoch_by_clip
        anchors = [(epochs[r.clip_id], r.offset_seconds) for r in by_device.get(dev, [])
                   if r.status in CONFIDENT and epochs.get(r.clip_id) is not None]
        devices[dev] = DeviceClockmarkAnchors(mode=m.mode, anchors=anchors)
        if anchors:
            bias[dev] = statistics.median([p - e for e, p in anchors])
    plan = {}
    for cluster in compute_clockmark_clusters(devices, fps):
        members = sorted(cluster)
        biases = [bias[d] for d in members if d in bias]
        if not biases:
            continue
        out.append(("corvane.clockmark.cluster", {"members": members, "bias_spread": max(biases) - min(biases)}))
        for d in members:
            plan[d] = (statistics.median(biases), "cluster", "medium")
    for dev, m in dev_modes.items():
        if dev not in plan and m.mode == "free_run" and dev in bias:
            plan[dev] = (bias[dev], "intra", "low")
    for dev, (shift, tier, bucket) in plan.items():
        epochs = dev_modes[dev].clockmark_epoch_by_clip
        records = by_device.get(dev, [])
        obstacles = [r for r in records if r.status in CONFIDENT and r.duration_seconds]
        for r in records:
            epoch = epochs.get(r.clip_id)
            if r.status not in RESCUABLE or epoch is None:
                continue
            start = epoch + shift
            end = start + (r.duration_seconds or 5.0)
            hit = next((o for o in obstacles if max(0.0, min(end, o.offset_seconds + o.duration_seconds)
                                                    - max(start, o.offset_seconds)) > 2.0), None)
            if hit is not None:
                out.append(("corvane.clockmark.rescue_skipped",
                            {"clip_id": r.clip_id, "reason": "overlap", "conflict_clip_id": hit.clip_id}))
                continue
            frames = round(start * fps)
            r.status, r.offset_seconds, r.offset_frames, r.clockmark_offset_frames = (
                "clockmark_positioned", start, frames, frames)
            r.confidence_bucket, r.recovered_via, r.gate_status, r.gate_reason = (
                bucket, "clockmark_" + tier, None, None)
            out.append(("corvane.clockmark.rescued",
                        {"clip_id": r.clip_id, "tier": tier, "offset_frames": frames, "bias": shift}))
    return out


@st.composite
def scenes(draw):
    results, modes = [], {}
    for dev in draw(st.lists(st.sampled_from("ABCD"), min_size=1, max_size=4, unique=True)):
        epochs, clock = {}, draw(st.sampled_from([0.0, 0.04, 0.08, 1.0]))
        for k in range(draw(st.integers(1, 5))):
            cid = f"{dev}/{k}"
            status = draw(st.sampled_from(["auto_accepted", "manual_override", "parked", "failed",
                                           "pending_review"]))
            start = draw(st.floats(0.0, 200.0).map(lambda x: round(x, 2)))
            duration = draw(st.sampled_from([None, 0.0, 3.0, 10.0, 30.0]))
            r = rec(cid, status, start if status in CONFIDENT else 0.0, duration)
            results.append(r)
            if draw(st.booleans()) or status in CONFIDENT:
                epochs[cid] = E + start + clock if draw(st.integers(0, 5)) else None
        modes[dev] = ClockmarkDeviceMode(mode=draw(st.sampled_from(["free_run", "single", "untrusted", "none"])),
                                         clockmark_epoch_by_clip=epochs)
    return results, modes, draw(st.sampled_from([25.0, 30.0, 0.0]))


@given(scenes())
def test_the_pass_matches_its_plain_statement(scene):
    results, modes, fps = scene
    mine = [r.model_copy(deep=True) for r in results]
    event.clear()
    fw._apply_clockmark_park_rescue(mine, modes, fps)
    got = [(e.name, e.fields) for e in event.events() if e.name.startswith("corvane.clockmark.")]
    want = rescue_statement(results, modes, fps)
    assert [r.model_dump() for r in mine] == [r.model_dump() for r in results]
    assert got == want
