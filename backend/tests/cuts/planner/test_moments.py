"""The planner's records and constants, the moment map and the moment segments of a range."""

import dataclasses

import numpy as np
import pytest

from vontra_ko.modules.cuts import document, planner
from fpbound import U
from planner_inputs import bars, make_input


def test_planner_input_defaults_and_immutability():
    inp = planner.PlannerInput([0.0], [], [], 10.0, {}, {}, {}, "dynamic")
    assert (inp.rhythm, inp.follow_intensity, inp.track_starts, inp.shares) == (None, True, (), None)
    assert [f.name for f in dataclasses.fields(inp)] == [
        "downbeats", "drops", "energy", "energy_rate_hz", "coverage", "roles", "weights", "pace", "rhythm",
        "follow_intensity", "track_starts", "shares"]
    assert inp == planner.PlannerInput([0.0], [], [], 10.0, {}, {}, {}, "dynamic")
    seg = planner.MomentSegment(0.0, 2.0, "drop")
    for record, name in ((inp, "pace"), (seg, "moment")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(record, name, "x")


def test_role_affinity_and_constants():
    table = planner.ROLE_AFFINITY
    assert table["mix"] is table["groove"] and table["buildup"] is table["groove"]
    assert table["breakdown"]["dj"] == 1.0 and table["drop"]["close"] == 0.4
    assert table["groove"] == {"stage": 0.9, "wide": 0.7, "crowd": 0.6, "drone": 0.5, "dj": 0.8,
                               "close": 0.8, "other": 0.6}
    constants = {name: getattr(planner, name) for name in (
        "_DROP_CONTEXT_BARS", "_PHRASE", "_BREAKDOWN_ENERGY", "_NEAR_WINDOW", "_EPS", "_ROLE_PULL_BARS",
        "_PREV2_BARS", "_NEAR_BARS")}
    assert constants == {"_DROP_CONTEXT_BARS": 16, "_PHRASE": 8, "_BREAKDOWN_ENERGY": 0.35, "_NEAR_WINDOW": 0.6,
                         "_EPS": 1e-6, "_ROLE_PULL_BARS": 2.0, "_PREV2_BARS": 1.0, "_NEAR_BARS": 1.0}
    assert [type(v) for v in constants.values()] == [int, int] + [float] * 6
    assert planner.Cut is document.Cut and planner.PRESET_RHYTHMS is document.PRESET_RHYTHMS


def worked_example(**kw):
    return make_input(downbeats=bars(2.0, 100.0), drops=[40.0], energy=[0.5] * 1001,
                      track_starts=[0.0, 60.0], **kw)


def test_worked_example_segments():
    got = planner.moment_segments(worked_example(), 0.0, 100.0)
    assert [(s.start_sec, s.end_sec, s.moment) for s in got] == [
        (0.0, 24.0, "groove"), (24.0, 40.0, "buildup"), (40.0, 72.0, "drop"), (72.0, 76.0, "mix"),
        (76.0, 100.0, "groove")]
    assert all(type(s) is planner.MomentSegment for s in got)


def test_moment_map_fields_and_zone_edges():
    inp = worked_example()
    m = planner._MomentMap(inp, 0.0, 100.0, 2.0)
    assert m.inp is inp and m.bar_sec == 2.0 and (m.p10, m.p90) == (0.5, 0.5)
    assert m.buildups == {40.0: 24.0}
    cases = [(40.0 - 5e-7, "drop"), (72.0, "mix"), (24.0 - 5e-7, "buildup"), (24.0 - 2e-6, "groove"),
             (76.0, "groove"), (40.0 + 32.0, "mix")]
    assert [(t, m.at(t)) for t, _ in cases] == cases
    assert [m.buildup_progress(t) for t in (24.0, 32.0, 40.0, 39.999, 10.0)] == [
        0.0, 0.5, 0.0, pytest.approx(0.9999375), 0.0]
    assert m.energy_at(50.0) == 0.5                      # a flat envelope


def ramp_input(rise):
    """Energy 0 up to 30 s, `rise` from 30 to 60 s, then 1.0: p10 = 0 and p90 = 1 over 0..100, and
    the normalised energy is `rise` one bar before a drop at 40 and 0 sixteen bars before it."""
    energy = [0.0] * 300 + [rise] * 300 + [1.0] * 401
    return make_input(downbeats=bars(2.0, 100.0), drops=[40.0], energy=energy, rate=10.0)


@pytest.mark.parametrize("rise, start", [(0.12, 40.0 - 32.0), (0.1199, 40.0 - 16.0)])
def test_buildup_length_follows_the_rise(rise, start):
    m = planner._MomentMap(ramp_input(rise), 0.0, 100.0, 2.0)
    assert (m.p10, m.p90, m.energy_at(8.0)) == (0.0, 1.0, 0.0)
    # the mean of 41 equal frames: a compensated sum (within u of 41·rise) and a division
    assert m.energy_at(38.0) == pytest.approx(rise, rel=3 * U)
    assert m.buildups == {40.0: start}


def test_breakdown_and_empty_energy():
    inp = make_input(downbeats=bars(2.0, 100.0), energy=[0.0] * 500 + [1.0] * 501, rate=10.0)
    m = planner._MomentMap(inp, 0.0, 100.0, 2.0)
    assert (m.at(10.0), m.at(90.0)) == ("breakdown", "groove")
    empty = planner._MomentMap(make_input(track_starts=[0.0]), 0.0, 100.0, 2.0)
    assert (empty.p10, empty.p90, empty.energy_at(3.0), empty.at(3.0)) == (0.0, 1.0, 0.5, "groove")
    assert empty.buildups == {}


def test_repeated_drops_keep_one_entry_in_first_position():
    inp = make_input(drops=[80.0, 40.0, 80.0])
    assert list(planner._MomentMap(inp, 0.0, 100.0, 2.0).buildups.items()) == [(80.0, 64.0), (40.0, 24.0)]


def test_segments_edges():
    two = make_input(downbeats=[0.0, 2.0], drops=[10.0])
    assert [(s.start_sec, s.end_sec, s.moment) for s in planner.moment_segments(two, 0.0, 100.0)] == [
        (0.0, 10.0, "buildup"), (10.0, 42.0, "drop"), (42.0, 100.0, "groove")]
    mix = make_input(downbeats=bars(2.0, 100.0), track_starts=[60.0])
    assert [(s.start_sec, s.end_sec, s.moment) for s in planner.moment_segments(mix, 0.0, 100.0)] == [
        (0.0, 28.0, "groove"), (28.0, 76.0, "mix"), (76.0, 100.0, "groove")]
    assert planner.moment_segments(two, 5.0, 5.0) == []
    assert planner.moment_segments(make_input(downbeats=[1.0]), 0.0, 10.0) == []
    one = planner.moment_segments(make_input(downbeats=[0.0, 2.0, 4.0]), 0.5, 1.5)
    assert [(s.start_sec, s.end_sec, s.moment) for s in one] == [(0.5, 1.5, "groove")]


def test_numpy_fields_and_track_start_at_zero():
    inp = make_input(downbeats=bars(2.0, 20.0), track_starts=[0.0])
    inp = planner.PlannerInput(**{**inp.__dict__, "downbeats": np.array(bars(2.0, 20.0))})
    assert [s.moment for s in planner.moment_segments(inp, 0.0, 20.0)] == ["groove"]
