"""The gates and the driver against the plain-Python statement of them, on random record
sets over one to four devices: statuses, gate fields and the returned records (which
records, in which order)."""

import math
import random

from hypothesis import given, strategies as st

import reference as ref
from support import Rec, thresholds
from vontra_ko.modules.corvane import trackbunch

# Gateable statuses come more often; "queued" stands for a status no gate knows.
STATUSES = ["auto_accepted"] * 4 + ["pending_review", "timestamp_positioned"] * 2 + [
    "manual_override", "parked", "failed", "clock_positioned", "clockmark_positioned",
    "out_of_set", "unhooked", "queued"]
# Grids that meet the gates' boundaries: spans ending at a seam (x + 10 - 0.6), gaps of a
# length less 2.0, spans touching 0 or the master's end.
OFFSETS = [-20.0, -10.0, -5.0, 0.0, 3.0, 4.4, 5.0, 8.0, 9.4, 9.5, 10.0, 12.5, 14.4, 15.0, 19.4,
           60.0, 95.0, 100.0]
E = 1_700_000_000.0


@st.composite
def scenes(draw):
    """Devices with a clock each (stamping the start or the end of a clip, or an export
    clock whose times follow one another), clips mostly on their device's clock with a
    few outliers, and a creation-time table that mostly agrees with the records."""
    devices = draw(st.integers(1, 4))
    clocks = [(E + draw(st.sampled_from([0.0, 7.5, 1800.0, 3600.0])),
               draw(st.sampled_from(["start", "end", "export"]))) for _ in range(devices)]
    n = draw(st.integers(0, 16))
    records, table, made = [], {}, [0] * devices
    for i in range(n):
        dev = draw(st.integers(0, devices - 1))
        epoch, kind = clocks[dev]
        # Mostly distinct clip ids, some shared.
        cid = f"c{draw(st.integers(0, n + 3))}" if draw(st.integers(0, 4)) == 0 else f"u{i}"
        offset = draw(st.one_of(st.sampled_from(OFFSETS), st.floats(-50, 150, allow_nan=False)))
        dur = draw(st.sampled_from([None, 2.0, 10.0, 30.0, 120.0] if kind == "export" else
                                   [None, 0.0, 0.3, 2.0, 5.0, 10.0, 10.0, 30.0, 120.0]))
        jitter = draw(st.sampled_from([0.0] * 6 + [0.5, 1.0, 2.0, 5.0, 40.0, 1800.0, 2000.0,
                                                  -2000.0]))
        if kind == "export":
            base = epoch + 3.0 * made[dev] + min(jitter, 2.0)
        else:
            base = epoch + offset + jitter + ((dur or 0.0) if kind == "end" else 0.0)
        ct = draw(st.sampled_from([base] * 8 + [None, math.nan]))
        made[dev] += 1
        r = Rec(cid, f"d{dev}", draw(st.sampled_from(STATUSES)), offset, dur,
                standard_score=draw(st.sampled_from([0.0, 1.0, 3.0, 10.0, 19.9, 20.0, 20.0,
                                                     30.0, -1.0])),
                creation_time=ct,
                gate_reason=draw(st.sampled_from([None, "", "clock"])))
        records.append(r)
        entry = draw(st.sampled_from(["own"] * 4 + ["missing", "none", "shifted"]))
        if entry != "missing":
            table[cid] = {"none": None, "own": ct, "shifted": base + 3.0}[entry]
    cfg = ref.Cfg(min_overlap=draw(st.sampled_from([2.0, 5.0])),
                  deviation=draw(st.sampled_from([1.0, 2.0])),
                  min_anchors=draw(st.sampled_from([1, 2, 3])),
                  tolerance=draw(st.sampled_from([0.5, 5.0])))
    return records, table, cfg


def twins(records):
    return [Rec(**vars(r)) for r in records], [Rec(**vars(r)) for r in records]


def same_outcome(a, b, returned_a, returned_b):
    assert [vars(r) for r in a] == [vars(r) for r in b]
    index_a = {id(r): i for i, r in enumerate(a)}
    index_b = {id(r): i for i, r in enumerate(b)}
    assert [index_a[id(r)] for r in returned_a] == [index_b[id(r)] for r in returned_b]


@given(scenes(), st.sampled_from([100.0, 0.0, 37.5]))
def test_coverage_and_clock_gates(scene, master):
    records, table, cfg = scene
    a, b = twins(records)
    with thresholds(cfg) as fc:
        same_outcome(a, b, fc.apply_coverage_gate(a, master), ref.apply_coverage_gate(b, master, cfg))
        same_outcome(a, b, fc.apply_clock_gate(a, table, master),
                     ref.apply_clock_gate(b, table, master, cfg))
        anchors = [(r, r.creation_time) for r in a]
        assert fc._fit_device_mapping(anchors) == ref.fit_device_mapping(anchors, cfg)


@given(scenes(), st.booleans())
def test_evidence_and_local_epochs(scene, with_table):
    records, table, cfg = scene
    table = table if with_table else None
    from vontra_ko.modules.corvane import faithcheck as fc
    evidence = fc.export_clock_evidence(records, table)
    assert evidence == ref.export_clock_evidence(records, table)
    assert list(evidence) == list(ref.export_clock_evidence(records, table))
    assert fc.export_clock_device_ids(records, table) == ref.export_clock_device_ids(records, table)
    assert fc._local_anchor_deltas(records, table) == ref.local_anchor_deltas(records, table)
    # Evidence does not depend on the order of results, except among equal creation times.
    shuffled = records[:]
    random.Random(len(records)).shuffle(shuffled)
    cts = [fc._resolve_ct(r, table) for r in records]
    if len(set(cts)) == len(cts):
        assert fc.export_clock_evidence(shuffled, table) == evidence


@given(scenes(), st.booleans(), st.sampled_from([None, set(), {"d0"}, {"d1", "d2"}]),
       st.sampled_from([None, {}, {"c1": 10.0, "u0": 5000.0}]))
def test_prior_consistency_gate(scene, with_table, device_ids, tolerances):
    records, table, _ = scene
    table = table if with_table else None
    a, b = twins(records)
    from vontra_ko.modules.corvane import faithcheck as fc
    same_outcome(a, b, fc.apply_prior_consistency_gate(a, table, 25.0, device_ids, tolerances),
                 ref.apply_prior_consistency_gate(b, table, device_ids, tolerances))


@given(scenes(), st.sampled_from([25.0, 30000 / 1001, 0.0, 1.0]),
       st.sampled_from([None, set(), {"d0"}, {"d1", "d2"}]))
def test_same_device_overlap_gate(scene, frame_rate, device_ids):
    records, _, _ = scene
    a, b = twins(records)
    from vontra_ko.modules.corvane import faithcheck as fc
    same_outcome(a, b, fc.apply_same_device_overlap_gate(a, frame_rate, device_ids),
                 ref.apply_same_device_overlap_gate(b, frame_rate, trackbunch.SEAM_TOLERANCE_FRAMES,
                                                    device_ids))


@given(scenes(), st.sampled_from([100.0, 0.0]))
def test_driver(scene, master):
    records, table, cfg = scene
    a, b = twins(records)
    paths = {r.clip_id: f"/clips/{r.clip_id}.mov" for r in records[::2]}
    by_path = {f"/clips/{cid}.mov": ct for cid, ct in table.items()}
    with thresholds(cfg) as fc:
        saved = fc.probe_creation_time
        fc.probe_creation_time = by_path.get
        try:
            got = fc.apply_faithcheck(a, paths, master)
        finally:
            fc.probe_creation_time = saved
    assert got == ref.apply_faithcheck(b, paths, master, cfg, by_path.get)
    assert [vars(r) for r in a] == [vars(r) for r in b]
