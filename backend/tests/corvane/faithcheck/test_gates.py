"""The gates' outcome tables: demotion, coverage, device clock, clock evidence, local
epochs, prior consistency and same-device overlap, on the service layer's records."""

import math

import pytest

from support import Rec, gate_state, result
from vontra_ko.modules.corvane import trackbunch

E = 1_700_000_000.0  # a device clock epoch (seconds), dyadic steps keep sums exact


def test_constants():
    from vontra_ko.modules.corvane import faithcheck as fc
    assert fc._GATEABLE == ("auto_accepted", "pending_review", "timestamp_positioned")
    consts = {n: getattr(fc, n) for n in (
        "_OVERLAP_DOMINANCE_RATIO", "_PRIOR_TOLERANCE_SEC", "_PRIOR_MIN_ANCHORS",
        "_PRIOR_PARK_SCORE_CEILING", "_LOCAL_EPOCH_MIN_ANCHORS", "_CT_OVERLAP_MARGIN_SEC",
        "_CT_OVERLAP_MIN_PAIRS")}
    assert consts == {"_OVERLAP_DOMINANCE_RATIO": 3.0, "_PRIOR_TOLERANCE_SEC": 1800.0,
                      "_PRIOR_MIN_ANCHORS": 3, "_PRIOR_PARK_SCORE_CEILING": 20.0,
                      "_LOCAL_EPOCH_MIN_ANCHORS": 2, "_CT_OVERLAP_MARGIN_SEC": 2.0,
                      "_CT_OVERLAP_MIN_PAIRS": 2}
    assert [type(v) for v in consts.values()] == [float, float, int, float, int, float, int]


def test_demote_assigns_in_order_tests_nothing_and_keeps_partial_changes(fc):
    r = result("a", "d", "manual_override", 0.0, gate_reason="clock")
    assert fc._demote(r, "failed", "coverage") is None
    assert gate_state([r]) == [("failed", "coverage", "failed")]
    fc._demote(reason="prior_inconsistent", status="parked", r=r)
    assert gate_state([r]) == [("parked", "prior_inconsistent", "parked")]

    class Picky:
        def __init__(self):
            object.__setattr__(self, "log", [])

        def __setattr__(self, name, value):
            self.log.append(name)
            if name == "gate_status":
                raise ValueError("refused")
            object.__setattr__(self, name, value)

    p = Picky()
    with pytest.raises(ValueError, match="refused"):
        fc._demote(p, "failed", "coverage")
    assert p.log == ["status", "gate_reason", "gate_status"]
    assert (p.status, p.gate_reason) == ("failed", "coverage")
    with pytest.raises(TypeError):
        fc._demote(p, "failed")


# ---- coverage ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((-10, 5, 100), 0.0), ((-10, 30, 100), 20.0), ((90, 30, 100), 10.0), ((0, 200, 100), 100.0),
    ((-5, 5, 100), 0.0), ((100, 5, 100), 0.0), ((float("nan"), 5, 100), 0.0),
])
def test_coverage_overlap_sec(fc, args, expected):
    value = fc.coverage_overlap_sec(*args)
    assert type(value) is float and value == expected


@pytest.mark.parametrize("status, offset, duration, expected", [
    ("auto_accepted", -5.0, 5.0, ("failed", "coverage", "failed")),      # ends at the start
    ("auto_accepted", 100.0, 5.0, ("failed", "coverage", "failed")),     # starts at the end
    ("auto_accepted", 95.0, 10.0, None),                                 # overlap == threshold
    ("auto_accepted", 95.5, 10.0, ("pending_review", "coverage", "pending_review")),
    ("pending_review", 95.5, 10.0, None),
    ("timestamp_positioned", 95.5, 10.0, None),
    ("pending_review", 100.0, 10.0, ("failed", "coverage", "failed")),
    ("timestamp_positioned", -50.0, 10.0, ("failed", "coverage", "failed")),
    ("manual_override", -50.0, 5.0, None),
    ("clock_positioned", -50.0, 5.0, None),
    ("auto_accepted", -50.0, None, None),
    ("auto_accepted", 50.0, 0.0, ("failed", "coverage", "failed")),      # zero length counts
])
def test_coverage_gate_outcomes(fc, status, offset, duration, expected):
    r = result("a", "d", status, offset, duration)
    demoted = fc.apply_coverage_gate([r], 100.0)
    if expected is None:
        assert demoted == [] and gate_state([r]) == [(status, None, None)]
    else:
        assert demoted[0] is r and gate_state([r]) == [expected]


@pytest.mark.parametrize("master", [0, 0.0, -1.0])
def test_coverage_gate_without_master_changes_nothing(fc, master):
    rs = [result("a", "d", "auto_accepted", -500.0)]
    first, second = fc.apply_coverage_gate(rs, master), fc.apply_coverage_gate(rs, master)
    assert first == [] and first is not second and rs[0].status == "auto_accepted"


def test_coverage_gate_returns_the_records_in_results_order_and_reads_threshold_per_call(fc):
    rs = [result("a", "d", "auto_accepted", 98.0), result("b", "d", "auto_accepted", 50.0),
          result("c", "d", "pending_review", 200.0)]
    demoted = fc.apply_coverage_gate(rs, 100.0)
    assert [id(r) for r in demoted] == [id(rs[0]), id(rs[2])]
    fc.TRUST_MIN_COVERAGE_OVERLAP_SEC = 1.0
    assert fc.apply_coverage_gate([result("x", "d", "auto_accepted", 98.0)], 100.0) == []
    with pytest.raises(AttributeError):
        fc.apply_coverage_gate([object()], 100.0)


# ---- device clock -----------------------------------------------------------------------

def test_clock_basis(fc):
    r = result("a", "d", "auto_accepted", 0.0, 10.0)
    ct = E + 0.25
    assert fc._clock_basis(r, ct, "start") is ct
    assert fc._clock_basis(r, ct, "end") == ct - 10.0
    assert fc._clock_basis(r, ct, "END") == ct - 10.0         # any other text reads as "end"
    for duration in (None, 0.0, -1.0):
        r.duration_seconds = duration
        assert fc._clock_basis(r, ct, "end") is None
        assert fc._clock_basis(r, ct, "start") is ct


def anchors(offsets, durations=None, epoch=E, end_stamped=False):
    """(record, ct) pairs whose clip starts at `epoch + offset` on the device clock."""
    out = []
    for i, off in enumerate(offsets):
        dur = 10.0 if durations is None else durations[i]
        ct = epoch + off + ((dur or 0.0) if end_stamped else 0.0)
        out.append((result(f"c{i}", "d", "auto_accepted", off + 0.0, dur), ct))
    return out


def shifted(pairs, shifts):
    return [(r, ct - s) for (r, ct), s in zip(pairs, shifts)]


@pytest.mark.parametrize("min_anchors, deviation, pairs, expected", [
    # exactly the minimum, all consistent; one fewer gives none
    (3, 2.0, anchors([0, 10, 20]), ("start", -E)),
    (3, 2.0, anchors([0, 10]), None),
    # six anchors: four consistent suffice (required 4), three do not
    (4, 2.0, shifted(anchors([0, 10, 20, 30, 40, 50]), [0, 0.5, 1, 1.5, 100, -100]),
     ("start", -E + 0.75)),
    (3, 2.0, shifted(anchors([0, 10, 20, 30, 40, 50]), [0, 0.5, 1, 50, 100, -100]), None),
    # two close, one far: the offset is the mean of the close two
    (2, 2.0, shifted(anchors([0, 10, 20]), [0, 1, 300]), ("start", -E + 0.5)),
    # the deviation limit itself is consistent
    (3, 2.0, shifted(anchors([0, 10, 20]), [0, 2, -2]), ("start", -E)),
    (3, 2.0, shifted(anchors([0, 10, 20]), [0, 2, -2.5]), None),
    # equal lengths: both conventions fit equally well, "start" wins the tie
    (2, 2.0, anchors([0, 10, 20], end_stamped=True), ("start", -E - 10.0)),
    # stamped at the end with mixed lengths: only "end" is consistent
    (2, 2.0, anchors([0, 100, 200], [10.0, 60.0, 30.0], end_stamped=True), ("end", -E)),
    # no length: counts under "start" only
    (3, 2.0, anchors([0, 100, 200], [None, 0.0, 30.0], end_stamped=True), None),
    (2, 2.0, anchors([0, 100, 200], [None, 60.0, 30.0], end_stamped=True), ("end", -E)),
    # an empty list gives no candidate, even with a minimum below one
    (0, 2.0, [], None),
    # a creation time that is not a number of seconds is no anchor
    (2, 2.0, anchors([0, 10]) + [(result("n", "d", "auto_accepted", 5.0), math.nan)],
     ("start", -E)),
])
def test_fit_device_mapping(fc, min_anchors, deviation, pairs, expected):
    fc.TRUST_CLOCK_MIN_ANCHORS, fc.TRUST_CLOCK_ANCHOR_DEVIATION_SEC = min_anchors, deviation
    assert fc._fit_device_mapping(pairs) == expected
    if expected is not None:
        assert type(fc._fit_device_mapping(anchors=pairs)[1]) is float


def test_fit_device_mapping_rejects_malformed_anchors(fc):
    with pytest.raises(ValueError):
        fc._fit_device_mapping([(result("a", "d", "auto_accepted", 0.0), E, 1)])
    with pytest.raises(TypeError):
        fc._fit_device_mapping([(result("a", "d", "auto_accepted", 0.0), "soon")])


def clock_device(extra, ct_of_extra, master_anchor_count=3):
    """Three anchors of device "d" on clock E (start stamped), then `extra` records."""
    rs = [result(f"a{i}", "d", "auto_accepted", 10.0 * i) for i in range(master_anchor_count)]
    table = {r.clip_id: E + r.offset_seconds for r in rs}
    rs += extra
    table.update(ct_of_extra)
    return rs, table


@pytest.mark.parametrize("status, offset, ct_offset, master, expected", [
    ("auto_accepted", 50.0, 44.0, 100.0, ("pending_review", "clock", "pending_review")),
    ("auto_accepted", 50.0, 45.0, 100.0, None),                 # |delta| == tolerance passes
    ("timestamp_positioned", 50.0, 44.0, 100.0, ("failed", "clock", "failed")),
    ("timestamp_positioned", 50.0, 46.0, 100.0, None),
    # within tolerance, but the predicted span ends exactly at 0
    ("timestamp_positioned", -10.0, -10.0, 100.0, ("failed", "clock", "failed")),
    ("timestamp_positioned", -10.0, -10.0, 0.0, None),
    ("pending_review", 50.0, 500.0, 100.0, None),
    ("manual_override", 50.0, 500.0, 100.0, None),
    ("failed", 50.0, 500.0, 100.0, None),
])
def test_clock_gate_outcomes(fc, status, offset, ct_offset, master, expected):
    r = result("x", "d", status, offset)
    rs, table = clock_device([r], {"x": E + ct_offset})
    demoted = fc.apply_clock_gate(rs, table, master)
    assert gate_state(rs[:3]) == [("auto_accepted", None, None)] * 3
    if expected is None:
        assert demoted == [] and r.status == status
    else:
        assert demoted == [r] and demoted[0] is r and gate_state([r]) == [expected]


def test_clock_gate_anchors_and_creation_times(fc):
    # A timestamp-positioned clip with no length: overlap is not tested.
    r = result("x", "d", "timestamp_positioned", -10.0, None)
    rs, table = clock_device([r], {"x": E - 10.0})
    assert fc.apply_clock_gate(rs, table, 100.0) == []
    # Nor with a zero length, whose span has no overlap anywhere.
    r = result("x", "d", "timestamp_positioned", 50.0, 0.0)
    rs, table = clock_device([r], {"x": E + 50.0})
    assert fc.apply_clock_gate(rs, table, 100.0) == []
    # Two consistent anchors of three are too few at a minimum of 3: nothing is examined.
    fc.TRUST_CLOCK_MIN_ANCHORS = 3
    far = result("far", "d", "auto_accepted", 500.0)
    rs, table = clock_device([far], {"far": E}, master_anchor_count=2)
    assert fc.apply_clock_gate(rs, table, 100.0) == [] and far.status == "auto_accepted"
    # The far clip makes three anchors; the fit holds without it and it is demoted.
    fc.TRUST_CLOCK_MIN_ANCHORS = 2
    assert fc.apply_clock_gate(rs, table, 100.0) == [far]
    # Only the table counts: a record's own creation_time is never read here, and
    # manual_override clips are not anchors.
    rs = [result(f"m{i}", "d", "manual_override", 10.0 * i, ct=E + 10.0 * i) for i in range(3)]
    rs.append(result("y", "d", "auto_accepted", 0.0, ct=E + 400.0))
    table = {r.clip_id: E + r.offset_seconds for r in rs[:3]}
    table["y"] = None
    assert fc.apply_clock_gate(rs, table, 100.0) == []
    assert fc.apply_clock_gate([], {}, 100.0) == []


def test_clock_gate_groups_devices_in_first_occurrence_order(fc):
    d1 = [result(f"p{i}", "d1", "auto_accepted", 10.0 * i) for i in range(3)]
    d2 = [result(f"q{i}", "d2", "auto_accepted", 10.0 * i) for i in range(3)]
    bad1 = result("bad1", "d1", "auto_accepted", 70.0)
    bad2 = result("bad2", "d2", "auto_accepted", 70.0)
    rs = [d1[0], bad2, d2[0], d2[1], d2[2], d1[1], bad1, d1[2]]
    table = {r.clip_id: E + r.offset_seconds for r in d1 + d2}
    table["bad1"] = table["bad2"] = E + 20.0
    assert fc.apply_clock_gate(rs, table, 100.0) == [bad1, bad2]
    with pytest.raises(AttributeError):
        fc.apply_clock_gate(rs, None, 100.0)


# ---- clock evidence and local epochs ------------------------------------------------------

def ct_clips(device, cts, lengths, status="auto_accepted", prefix=None):
    prefix = prefix or device
    return [result(f"{prefix}{i}", device, status, 100.0 * i, dur, ct=ct)
            for i, (ct, dur) in enumerate(zip(cts, lengths))]


@pytest.mark.parametrize("cts, lengths, evidence, export", [
    ([E, E + 1], [60, 60], None, False),                                    # two clips
    ([E, E + 1, E + 2], [60, 60, 60], (2, 2), True),
    ([E, E + 1, E + 500, E + 1000, E + 1500], [60] * 5, (1, 4), False),
    ([E, E + 1, E + 2, E + 1000, E + 1500], [60] * 5, (2, 4), False),
    ([E, E + 1, E + 2, E + 3, E + 1500], [60] * 5, (3, 4), True),
    ([E, E + 1, E + 2, E + 1000], [60] * 4, (2, 3), True),
    ([E, E + 8, E + 16, E + 24], [10] * 4, (0, 3), False),                   # gap == len - 2
    ([E, E + 7.75, E + 15.5], [10] * 3, (2, 2), True),
    ([E, E, E], [2.0, 60, 60], (1, 2), False),                              # 2.0 s never
    ([E + 2, E + 1, E], [60, 60, 60], (2, 2), True),                        # sorted by ct
    ([E, E + 1, None, E + 2], [60, 60, 60, 0.0], None, False),             # unusable clips
])
def test_export_clock_evidence(fc, cts, lengths, evidence, export):
    rs = ct_clips("d", cts, lengths) + ct_clips("other", [E, E + 1], [60, 60])
    expected = {} if evidence is None else {"d": evidence}
    assert fc.export_clock_evidence(rs) == expected
    assert fc.export_clock_device_ids(rs) == ({"d"} if export else set())


def test_export_clock_evidence_sources_of_creation_time_and_key_order(fc):
    rs = ct_clips("b", [E, E + 1, E + 2], [60] * 3) + ct_clips("a", [E, E + 1, E + 2], [60] * 3)
    rs.insert(0, result("late", "a", "auto_accepted", 0.0, 60.0, ct=None))
    assert list(fc.export_clock_evidence(rs)) == ["b", "a"]
    # A table lacking a clip falls back on the record; an entry holding None removes it.
    assert "b" not in fc.export_clock_evidence(rs, {"b0": None})
    assert fc.export_clock_evidence(rs, {"b0": E + 0.5})["b"] == (2, 2)
    assert list(fc.export_clock_evidence(rs, {"late": E + 3})) == ["a", "b"]
    assert type(fc.export_clock_evidence(rs)["a"]) is tuple


def test_resolve_ct_reads_the_record_first():
    from vontra_ko.modules.corvane import faithcheck as fc
    r = result("a", "d", "auto_accepted", 0.0, ct=E)
    assert fc._resolve_ct(r, None) == E and fc._resolve_ct(r, {}) == E
    assert fc._resolve_ct(r, {"a": None}) is None and fc._resolve_ct(r, {"a": 0.0}) == 0.0

    class NoOwnTime:
        clip_id = "a"

        @property
        def creation_time(self):
            raise LookupError("read")

    with pytest.raises(LookupError):
        fc._resolve_ct(NoOwnTime(), {"a": E})
    with pytest.raises(TypeError):
        fc._resolve_ct(r)


def test_local_anchor_deltas_and_local_epochs(fc):
    rs = [result("m0", "man", "manual_override", 10.0, ct=E + 10.0),
          result("m1", "man", "manual_override", 20.0, ct=E + 7220.0),      # hours apart
          result("s0", "single", "auto_accepted", 0.0, ct=E),
          result("p0", "single", "pending_review", 0.0, ct=E),
          result("t0", "single", "timestamp_positioned", 0.0, ct=E),
          result("f0", "single", "failed", 0.0, ct=E)]
    rs += ct_clips("exp", [E, E + 1, E + 2], [60] * 3)
    deltas = fc._local_anchor_deltas(rs, None)
    assert deltas == {"man": [E, E + 7200.0], "single": [E], "exp": [E, E - 99.0, E - 198.0]}
    assert fc.local_epoch_device_ids(rs) == {"man"}
    prior = fc._prior_anchor_deltas(deltas, {"exp"})
    assert list(prior) == ["man", "single"] and prior["man"] is deltas["man"]
    assert fc._local_anchor_deltas(rs, {"m1": None})["man"] == [E]
    assert fc.local_epoch_device_ids(rs, {"m1": None}) == set()
    assert fc._local_anchor_deltas([], None) == {} and fc.local_epoch_device_ids([]) == set()
    with pytest.raises(TypeError):
        fc._local_anchor_deltas(rs)


# ---- prior consistency --------------------------------------------------------------------

def prior_scene():
    """Device a: two anchors (own epoch E); device b: one anchor (fallback)."""
    return [result("a0", "a", "auto_accepted", 0.0, ct=E),
            result("a1", "a", "auto_accepted", 100.0, ct=E + 100.0),
            result("b0", "b", "auto_accepted", 0.0, ct=E)]


@pytest.mark.parametrize("device, status, score, deviation, expected, returned", [
    ("a", "auto_accepted", 50.0, 1800.5, ("pending_review", "prior_inconsistent", "pending_review"), True),
    ("a", "auto_accepted", 50.0, 1800.0, None, False),               # == tolerance
    ("c", "auto_accepted", 20.0, 1800.5, ("auto_accepted", "prior_inconsistent", "auto_accepted"), False),
    ("c", "auto_accepted", 19.9, 1800.5, ("pending_review", "prior_inconsistent", "pending_review"), True),
    ("a", "pending_review", 19.9, -5000.0, ("parked", "prior_inconsistent", "parked"), True),
    ("b", "timestamp_positioned", 19.9, 5000.0, ("parked", "prior_inconsistent", "parked"), True),
    ("a", "pending_review", 20.0, 5000.0, ("pending_review", "prior_inconsistent", "pending_review"), False),
    ("c", "timestamp_positioned", 20.0, 5000.0, ("timestamp_positioned", "prior_inconsistent", "timestamp_positioned"), False),
    ("a", "parked", 0.0, 5000.0, None, False),
    ("a", "clock_positioned", 0.0, 5000.0, None, False),
])
def test_prior_gate_outcomes(fc, device, status, score, deviation, expected, returned):
    rs = prior_scene()
    r = result("x", device, status, 300.0, score=score, ct=E + 300.0 + deviation,
               gate_reason="clock")
    rs.append(r)
    changed = fc.apply_prior_consistency_gate(rs, None, 25.0)
    assert gate_state(rs[:3]) == [("auto_accepted", None, None)] * 3
    assert changed == ([r] if returned else [])
    assert gate_state([r]) == [expected or (status, "clock", None)]


def test_prior_gate_needs_three_anchors_and_judges_unknown_statuses(fc):
    rs = prior_scene()[:2] + [Rec("x", "a", "queued", 0.0, creation_time=E + 9000.0)]
    assert fc.apply_prior_consistency_gate(rs, None, 25.0) == [] and rs[2].status == "queued"
    rs.insert(0, Rec("m", "z", "manual_override", 0.0, creation_time=E - 99999.0))
    assert fc.apply_prior_consistency_gate(rs, None, 25.0) == [rs[3]]
    assert gate_state(rs[3:]) == [("parked", "prior_inconsistent", "parked")]


@pytest.mark.parametrize("spread, judged", [(1800.0, True), (1800.5, False)])
def test_prior_gate_fallback_only_within_the_spread(fc, spread, judged):
    rs = [result("a0", "a", "manual_override", 0.0, ct=E),
          result("a1", "a", "manual_override", 10.0, ct=E + 10.0),
          result("b0", "b", "manual_override", 0.0, ct=E + spread),
          result("b1", "b", "manual_override", 10.0, ct=E + 10.0 + spread),
          result("c0", "c", "pending_review", 0.0, score=1.0, ct=E + spread / 2 + 1800.5)]
    changed = fc.apply_prior_consistency_gate(rs, {}, None)
    assert changed == ([rs[4]] if judged else []) and (rs[4].status == "parked") is judged


def test_prior_gate_selection_tolerances_and_tables(fc):
    def scene():
        rs = prior_scene() + ct_clips("exp", [E, E + 1, E + 2], [60] * 3)
        rs += [result("x", "a", "pending_review", 0.0, score=1.0, ct=E + 5000.0),
               result("y", "b", "pending_review", 0.0, score=1.0, ct=E + 5000.0)]
        return rs

    rs = scene()
    assert fc.apply_prior_consistency_gate(rs, None, 25.0, set()) == []
    assert fc.apply_prior_consistency_gate(rs, None, 25.0, device_ids={"exp"}) == []
    assert fc.apply_prior_consistency_gate(rs, None, 25.0, {"b"}) == [rs[-1]]
    rs = scene()
    assert fc.apply_prior_consistency_gate(rs, None, 25.0, tolerances={"x": 6000.0}) == [rs[-1]]
    rs = scene()
    # The table replaces the records' own times; None hides a clip.
    assert fc.apply_prior_consistency_gate(rs, {"x": E, "y": None}, 25.0) == []
    rs = scene()
    assert fc.apply_prior_consistency_gate(rs, {"x": E + math.nan, "y": math.inf}, 25.0) == []
    with pytest.raises(TypeError):
        fc.apply_prior_consistency_gate(rs, None)


# ---- same-device overlap ------------------------------------------------------------------

def test_overlap_gate_seam_tolerance(fc, monkeypatch):
    for rate, tol in [(25.0, 0.6), (30, 0.5), (0.0, 0.6), (-25.0, 0.6), (math.nan, 0.6)]:
        a = result("a", "d", "pending_review", 0.0, 10.0)
        touching = result("b", "d", "pending_review", 10.0 - tol, 5.0)
        assert fc.apply_same_device_overlap_gate([a, touching], rate) == [], rate
        inside = result("b", "d", "pending_review", math.nextafter(10.0 - tol, 0.0), 5.0)
        assert fc.apply_same_device_overlap_gate([a, inside], rate) == [a, inside], rate
    # The lane grouping's seam tolerance is read at each call.
    pair = [result("a", "d", "pending_review", 0.0, 10.0), result("b", "d", "pending_review", 9.0, 5.0)]
    assert fc.apply_same_device_overlap_gate(pair, 25.0) == pair
    monkeypatch.setattr(trackbunch, "SEAM_TOLERANCE_FRAMES", 30)
    pair = [result("a", "d", "pending_review", 0.0, 10.0), result("b", "d", "pending_review", 9.0, 5.0)]
    assert fc.apply_same_device_overlap_gate(pair, 25.0) == []


def overlapping(*outcomes, device="d"):
    """Records of one device, each [10 i, 10 i + 15): every neighbour pair overlaps."""
    return [result(f"c{i}", device, status, 10.0 * i, 15.0, score=score)
            for i, (status, score) in enumerate(outcomes)]


PR = ("pending_review", "same_device_overlap", "pending_review")


@pytest.mark.parametrize("outcomes, expected, returned", [
    ([("auto_accepted", 30.0), ("auto_accepted", 10.0)],
     [("auto_accepted", "same_device_overlap", "auto_accepted"), PR], [1]),
    ([("auto_accepted", 10.0), ("auto_accepted", 10.0)], [PR, PR], [0, 1]),
    ([("auto_accepted", 99.0), ("manual_override", 1.0)],
     [PR, ("manual_override", None, None)], [0]),
    ([("auto_accepted", 99.0), ("timestamp_positioned", 1.0)], [PR, PR], [0, 1]),
    ([("auto_accepted", 3.0 * 1e-9), ("pending_review", 0.0), ("auto_accepted", -5.0)],
     [("auto_accepted", "same_device_overlap", "auto_accepted"),
      ("pending_review", "same_device_overlap", "pending_review"), PR], [1, 2]),
    ([("auto_accepted", 2.9 * 1e-9), ("pending_review", 0.0)],
     [PR, ("pending_review", "same_device_overlap", "pending_review")], [0, 1]),
    # a dominant clip in the middle: judged against its strongest ordinary partner
    ([("auto_accepted", 5.0), ("auto_accepted", 30.0), ("auto_accepted", 10.0)],
     [PR, ("auto_accepted", "same_device_overlap", "auto_accepted"), PR], [0, 2]),
    ([("failed", 1.0), ("parked", 1.0)], [("failed", None, None), ("parked", None, None)], []),
])
def test_overlap_gate_outcomes(fc, outcomes, expected, returned):
    rs = overlapping(*outcomes)
    demoted = fc.apply_same_device_overlap_gate(rs, 25.0)
    assert gate_state(rs) == expected
    assert [next(i for i, r in enumerate(rs) if r is d) for d in demoted] == returned


def test_overlap_gate_existing_reasons_devices_and_lengths(fc):
    rs = overlapping(("auto_accepted", 30.0), ("pending_review", 1.0))
    for r in rs:
        r.gate_reason = "clock"
    assert fc.apply_same_device_overlap_gate(rs, 25.0) == [rs[1]]
    assert gate_state(rs) == [("auto_accepted", "clock", None), ("pending_review", "clock", None)]
    # Other devices, absent or zero lengths, and devices left out never interact.
    rs = overlapping(("auto_accepted", 1.0), device="a") + overlapping(("auto_accepted", 1.0), device="b")
    rs += [result("n", "a", "auto_accepted", 0.0, None), result("z", "a", "auto_accepted", 0.0, 0.0)]
    assert fc.apply_same_device_overlap_gate(rs, 25.0) == []
    rs = overlapping(("auto_accepted", 1.0), ("auto_accepted", 1.0), device="a")
    assert fc.apply_same_device_overlap_gate(rs, 25.0, device_ids={"b"}) == []
    assert fc.apply_same_device_overlap_gate(rs, 25.0, {"a"}) == rs
    # A short clip wholly inside a long one overlaps, however short.
    rs = [result("long", "d", "pending_review", 0.0, 100.0), result("tiny", "d", "pending_review", 50.0, 0.01)]
    assert fc.apply_same_device_overlap_gate(rs, 25.0) == rs


def test_overlap_gate_errors_leave_earlier_changes(fc):
    rs = overlapping(("auto_accepted", 1.0), ("auto_accepted", 1.0))
    rs.append(result("c2", "d", "auto_accepted", 100.0, 15.0))
    rs.append(Rec("c3", "d", "auto_accepted", 105.0, 15.0, standard_score=None))
    with pytest.raises(TypeError):
        fc.apply_same_device_overlap_gate(rs, 25.0)
    assert [r.status for r in rs] == ["auto_accepted"] * 4   # the scan fails before any change
    with pytest.raises(TypeError):
        fc.apply_same_device_overlap_gate(rs[:2], None)
