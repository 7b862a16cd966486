"""Mapped spans: the record's checks and normalisation, and the spans of compiled drift plans on
the real drift-plan module and on a check-free fake of it."""
import dataclasses
import importlib
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import fake_creepchart
from vontra_ko.modules.render import shots

PLANS = "vontra_ko.modules.corvane.creepchart"
SPAN = "Mapped frame indices must be integers", "Mapped span has an invalid frame range"
EXACT = "Mapped grids require exact rational values"
IDENTITY = "Mapped spans require clip identity and plan hash"
UNSUPPORTED = "Mapped source grid is unsupported"


class Frac(Fraction):
    pass


class Int(int):
    pass


BASE = dict(out_f0=0, out_f1=10, source_in_frame=0, frame_rate=25, origin_sync=0, clip_path="clips/a.mov",
            clip_name="A001", source_identity="cam-a#1", plan_hash="h")


@pytest.mark.parametrize("override, error, message", [
    ({"out_f0": 5.0, "out_f1": 3}, ValueError, SPAN[0]),            # integers before the range
    ({"source_in_frame": True}, ValueError, SPAN[0]),
    ({"out_f1": np.int64(10)}, ValueError, SPAN[0]),
    ({"out_f1": 0}, ValueError, SPAN[1]),
    ({"source_in_frame": -1}, ValueError, SPAN[1]),
    ({"out_f1": 0, "frame_rate": 0}, ValueError, SPAN[1]),         # the range before the rate
    ({"frame_rate": 25.0}, ValueError, EXACT),
    ({"frame_rate": Decimal(25)}, ValueError, EXACT),
    ({"frame_rate": "25"}, ValueError, EXACT),
    ({"frame_rate": True}, ValueError, EXACT),
    ({"frame_rate": None}, ValueError, EXACT),
    ({"frame_rate": 0}, ValueError, "Mapped frame rate must be positive"),
    ({"frame_rate": Fraction(-25)}, ValueError, "Mapped frame rate must be positive"),
    ({"frame_rate": 0, "origin_sync": 0.0}, ValueError, "Mapped frame rate must be positive"),
    ({"origin_sync": 0.0}, ValueError, EXACT),
    ({"clip_path": b"clips/a.mov", "clip_name": ""}, TypeError, None),  # the path before the identities
    ({"clip_path": 5}, TypeError, None),
    ({"clip_name": ""}, ValueError, IDENTITY),
    ({"clip_name": None}, ValueError, IDENTITY),
    ({"clip_name": 5}, ValueError, IDENTITY),
    ({"source_identity": ""}, ValueError, IDENTITY),
    ({"plan_hash": ""}, ValueError, IDENTITY),
    ({"plan_hash": b"h"}, ValueError, IDENTITY),
])
def test_span_refusals_in_order(override, error, message):
    with pytest.raises(error) as raised:
        shots.MappedVideoSpan(**(BASE | override))
    if message is not None:
        assert str(raised.value) == message
    assert type(raised.value) is error


def test_span_normalises_rates_and_paths_and_keeps_frames():
    big, f0 = 10**30, Int(-5)
    span = shots.MappedVideoSpan(f0, big, big, Frac(50, 2), Fraction(-1, 3), "clips//./a.mov/", " ", "i", "h")
    assert span.out_f0 is f0 and span.out_f1 is big
    assert type(span.frame_rate) is Fraction and span.frame_rate == 25 and span.origin_sync == Fraction(-1, 3)
    assert span.clip_path == Path("clips/a.mov")
    same = shots.MappedVideoSpan(**(BASE | {"frame_rate": Fraction(25), "clip_path": Path("clips/a.mov")}))
    other = shots.MappedVideoSpan(**BASE)
    assert same == other and hash(same) == hash(other) and type(other.frame_rate) is Fraction
    with pytest.raises(dataclasses.FrozenInstanceError):
        other.out_f0 = 1
    with pytest.raises(ValueError, match=SPAN[1]):
        dataclasses.replace(other, out_f1=0)


GUARDS = [True, False, -5, 25, 25.0, Fraction(6, 4), Frac(6, 4), Int(7), Decimal(1), "25", None, np.int64(1),
          10**400]


@pytest.mark.parametrize("value", GUARDS, ids=repr)
def test_value_guards(value):
    integer = isinstance(value, int) and not isinstance(value, bool)
    if integer:
        assert shots._frame_integer(value) is value
    else:
        with pytest.raises(ValueError, match=SPAN[0]):
            shots._frame_integer(value)
    if integer or isinstance(value, Fraction):
        got = shots._exact_fraction(value)
        assert type(got) is Fraction and got == value
    else:
        with pytest.raises(ValueError, match=EXACT):
            shots._exact_fraction(value)


# ---- spans of a plan --------------------------------------------------------------------------

@pytest.fixture(params=["real", "fake"])
def cc(request, monkeypatch):
    if request.param == "fake":
        monkeypatch.setitem(sys.modules, PLANS, fake_creepchart)
        return fake_creepchart
    return importlib.import_module(PLANS)


class Clip:
    file_path = "media//A001.MOV"
    name = "A001"


def make_plan(cc, segments, count=100, identity="cam-a#1", **grid):
    """A plan on a 25 fps grid whose segments are planted as given, past every check of the records."""
    fields = dict(output_rate=Fraction(25), source_rate=Fraction(25), origin_sync=Fraction(7, 3),
                  source_frame_count=count, source_pts_origin=Fraction(0), source_cfr=True, rates_authoritative=True)
    g = cc.FrameGrid(**fields)
    mapping = cc.Creepchart(Fraction(0), Fraction(0), Fraction(1000001, 1000000), Fraction(0))
    whole = cc.SyncRange(Fraction(0), Fraction(4))
    plan = cc.DriftPlan(mapping, g, whole, whole, "m1", identity, (), ())
    planted = []
    for values in segments:
        s = cc.DriftSegment(0, 1, 0)
        for name, v in zip(("out_frame_start", "out_frame_end", "source_in_frame"), values):
            object.__setattr__(s, name, v)
        planted.append(s)
    object.__setattr__(plan, "segments", tuple(planted))
    for k, v in grid.items():
        object.__setattr__(g, k, v)
    return plan


BIG = 2**70


@pytest.mark.parametrize("segments, grid, want", [
    ([], {}, []),
    ([], {"source_pts_origin": Fraction(1, 1000)}, UNSUPPORTED),   # the grid is checked without segments
    ([(0, 10, 0), (10, 20, 10)], {}, [(0, 10, 0), (10, 20, 10)]),   # touching
    ([(0, 10, 0), (30, 40, 5)], {}, [(0, 10, 0), (30, 40, 5)]),     # a gap
    ([(0, 10, 0), (9, 20, 10)], {}, "Mapped segments must be ordered without overlaps"),
    ([(0, 10, 90)], {}, [(0, 10, 90)]),
    ([(0, 11, 90)], {}, "Mapped segment exceeds physical source frames"),
    ([(5, 20, 0), (0, 200, 0)], {}, "Mapped segments must be ordered without overlaps"),  # order first
    ([(0, 10, 0)], {"source_pts_origin": Fraction(1, 1000)}, UNSUPPORTED),
    ([(0, 10, 0)], {"source_rate": Fraction(50)}, UNSUPPORTED),
    ([(0, 10, 0)], {"rates_authoritative": False}, UNSUPPORTED),
    ([(0, 10, 0)], {"source_cfr": False}, UNSUPPORTED),
    ([(0, 10, 0)], {"output_rate": 25.0, "source_rate": 25.0}, EXACT),
    ([(0, 10, 0), (10, 10, 10)], {}, SPAN[1]),
    ([(0, 10, 0), (10, 20.0, 10)], {}, SPAN[0]),
    ([(0, 10, 0), (10, 20, True)], {}, SPAN[0]),
    ([(0, 10, -1)], {}, SPAN[1]),
    # Frames beyond 64 bits take Python's arithmetic, with the same answers.
    ([(BIG, BIG + 5, 0), (BIG + 5, BIG + 10, 5)], {}, [(BIG, BIG + 5, 0), (BIG + 5, BIG + 10, 5)]),
    ([(BIG, BIG + 5, 0), (BIG + 4, BIG + 10, 5)], {}, "Mapped segments must be ordered without overlaps"),
    ([(0, 5, BIG)], {"source_frame_count": BIG + 5}, [(0, 5, BIG)]),
    ([(0, 6, BIG)], {"source_frame_count": BIG + 5}, "Mapped segment exceeds physical source frames"),
    ([(Int(0), Int(10), Int(0))], {}, [(0, 10, 0)]),
])
def test_spans_from_plan(cc, segments, grid, want):
    plan = make_plan(cc, segments, **grid)
    if isinstance(want, str):
        with pytest.raises(ValueError) as raised:
            shots.spans_from_drift_plan(plan, Clip())
        assert str(raised.value) == want
        return
    spans = shots.spans_from_drift_plan(plan, Clip())
    assert type(spans) is tuple
    assert [(s.out_f0, s.out_f1, s.source_in_frame) for s in spans] == want
    g = plan.grid
    for s, (f0, f1, src) in zip(spans, segments):
        built = shots.MappedVideoSpan(f0, f1, src, g.output_rate, g.origin_sync, Clip.file_path, Clip.name,
                                      plan.source_identity, plan.plan_hash)
        assert s == built and hash(s) == hash(built) and repr(s) == repr(built)
        assert s.out_f0 is f0 and s.clip_path == Path("media/A001.MOV")
        assert dataclasses.replace(s) == s


@pytest.mark.parametrize("plant, message", [
    (lambda plan: object.__setattr__(plan, "plan_hash", ""), IDENTITY),
    (lambda plan: object.__setattr__(plan, "source_identity", ""), IDENTITY),
    (lambda plan: object.__setattr__(plan, "segments", (plan.segments[0], (10, 20, 10))),
     "Invalid compiled drift segment"),
])
def test_plan_identity_and_segment_kind(cc, plant, message):
    plan = make_plan(cc, [(0, 10, 0)])
    plant(plan)
    with pytest.raises(ValueError, match=f"^{message}$"):
        shots.spans_from_drift_plan(plan, Clip())


def test_only_a_compiled_plan_is_accepted(cc):
    plan = make_plan(cc, [(0, 10, 0)])
    for other in (plan._payload(), None, plan.grid):
        with pytest.raises(ValueError, match="^A compiled DriftPlan is required$"):
            shots.spans_from_drift_plan(other, Clip())
    with pytest.raises(TypeError):
        shots.spans_from_drift_plan(plan, type("NoPath", (), {"file_path": 5, "name": "A001"})())


def test_loading_leaves_the_drift_plan_module_unloaded():
    code = (f"import sys\nfrom vontra_ko.modules.render import shots\nassert {PLANS!r} not in sys.modules\n"
            "try:\n    shots.spans_from_drift_plan(None, None)\nexcept ValueError:\n    pass\n"
            f"assert {PLANS!r} in sys.modules\nassert shots.Ask is sys.modules['vontra_ko.modules.cuts.reframe'].Ask\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
