"""The view builder: every refusal in its order, overlaps resolved per camera, exact offsets,
callbacks read at call time, random layouts against the plain-Python statement; span_wire against
the golden table the engine core reads too."""
import csv
import dataclasses
import math
import os
import sys
from fractions import Fraction as F

import pytest
from hypothesis import given, settings, strategies as st

import reelmap_inputs as ri
import reelmap_reference as ref
from vontra_ko.config import Camera
from vontra_ko.modules.corvane import placement
from vontra_ko.modules.engine import reelmap as r
from vontra_ko.modules.render.shots import MappedVideoSpan

MISMATCH = "Video context does not match the project origin, rate or revision"
PLAN = "Drift plan does not match declared video facts"
NEUTRAL = "Neutral placement provenance or source range is inconsistent"
COVER = "Every clip requires one plan or an explicit neutral placement"
FACTS = "Video facts must cover every physical clip exactly once"
GOLDEN = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "engine-core", "tests",
                      "span_wire_golden.csv")


@pytest.fixture(autouse=True)
def origin_at_zero(monkeypatch):
    """The project's first video lane starts at the grid origin 0, whatever the clips' offsets."""
    monkeypatch.setattr(placement, "lane0_seconds", lambda config, placements: 0.0)


def neutral_for_a001(**changes):
    return ri.neutral("camA", "A001", 0, 100, 0, 0, **changes)


def with_neutrals(*spans, cfg=None):
    return ri.context(cfg, neutral_spans=spans)


def moved(device, index, **changes):
    p = ri.placements()
    p[device].clips[index] = dataclasses.replace(p[device].clips[index], **changes)
    return p


def fact_changed(index, **changes):
    f = list(ri.facts())
    f[index] = dataclasses.replace(f[index], **changes)
    return ri.context(facts=tuple(f))


def plan_for_a001(**kw):
    return {("camA", "A001"): ri.plan(**kw)}


def refusals():
    off = ri.config(sync_data=ri.SyncData(drift_mode="off"))
    no_rate = ri.config(timeline_rate=None)
    three_cameras = ri.config(cameras=[Camera(device_id=d) for d in ("camA", "camB", "camC")])
    extra_clip = ri.placements()
    extra_clip["camB"].clips.append(ri.Clip("B002", "/cards/B/B002.MOV", 3.0))
    twice = ri.placements()
    twice["camA"].clips.append(twice["camA"].clips[0])
    return [
        (dict(context=dataclasses.asdict(ri.context())), "Declared video timing context is required"),
        (dict(config=off, context=ri.context(off)),
         "Video timing correction is off; explicit neutral spans are required"),
        (dict(config=ri.config(session_source_device="camX"), context=ri.context(ri.config(session_source_device="camX"))),
         "Canonical video requires complete physical placements"),
        (dict(context=ri.context(revision="r0")), MISMATCH),
        (dict(config=no_rate, context=ri.context(no_rate)), MISMATCH),
        (dict(context=ri.context(frame_rate=50)), MISMATCH),
        (dict(context=ri.context(origin_sync=F(1, 25))), MISMATCH),
        (dict(context=ri.context(facts=ri.facts()[:2])), FACTS),
        (dict(placements=extra_clip), FACTS),
        (dict(placements=twice), FACTS),
        (dict(context=with_neutrals(neutral_for_a001(), *ri.neutrals())), COVER),
        (dict(context=with_neutrals(ri.neutrals()[0])), COVER),
        (dict(plans_by_clip=ri.plans() | {("camZ", "Z001"): ri.plan()}), COVER),
        (dict(context=fact_changed(0, source_cfr=False)), "Unverified or incompatible physical video facts"),
        (dict(placements=moved("camA", 1, path="/cards/A/A002-copy.MOV")), "Physical video source changed"),
        (dict(plans_by_clip={("camA", "A001"): ri.plan()._payload()}), PLAN),
        (dict(plans_by_clip=plan_for_a001(ratio=1)), PLAN),
        (dict(plans_by_clip=plan_for_a001(identity="id:other")), PLAN),
        (dict(plans_by_clip=plan_for_a001(output_rate=50, source_rate=50)), PLAN),
        (dict(plans_by_clip=plan_for_a001(origin_sync=F(1, 25))), PLAN),
        (dict(plans_by_clip=plan_for_a001(source_rate=50)), PLAN),
        (dict(plans_by_clip=plan_for_a001(source_frame_count=199)), PLAN),
        (dict(plans_by_clip=plan_for_a001(ratio=1, legacy_offset=F(1, 10))), PLAN),  # the match before the base
        (dict(plans_by_clip=plan_for_a001(legacy_offset=F(1, 10))), "Drift plan placement base changed"),
        (dict(plans_by_clip=plan_for_a001(segments=((0, 60, 0), (59, 100, 61)))),
         "Mapped segments must be ordered without overlaps"),
        (dict(placements=moved("camA", 1, own_offset_sec=3.0)), NEUTRAL),
        (dict(context=with_neutrals(ri.neutrals()[0], ri.neutral("camB", "B001", 25, 100, 0, 1,
                                                                 placement_residual_sync=F(1, 10**30)))), NEUTRAL),
        (dict(context=with_neutrals(ri.neutral("camA", "A002", 50, 150, 21, F(29, 25)), ri.neutrals()[1])),
         NEUTRAL),  # source frames 21 to 121 of 120
        (dict(config=three_cameras, context=ri.context(three_cameras)), "Video view must cover every physical camera"),
    ]


@pytest.mark.parametrize("changes, message", refusals(), ids=lambda v: v if isinstance(v, str) else "")
def test_refusals_in_order(changes, message):
    with pytest.raises(ValueError) as caught:
        ri.build(**changes)
    assert str(caught.value) == message


def test_worked_project():
    view = ri.build()
    lanes = {d: [(s.out_f0, s.out_f1, s.source_in_frame, s.clip_name) for s in spans] for d, spans in
             view.device_spans}
    assert lanes == {"camA": [(0, 60, 0, "A001"), (60, 100, 61, "A001"), (100, 150, 50, "A002")],
                     "camB": [(25, 100, 0, "B001")]}
    assert view.physical_keys == (("camA", "A001"), ("camA", "A002"), ("camB", "B001"))
    a = view.spans_for("camA")
    assert a[0].plan_hash == ri.plan().plan_hash and a[0].clip_path == ri.facts()[0].path
    neutral_hash = "neutral:" + ref.canonical_hash(dataclasses.asdict(ri.neutrals()[0]))
    assert a[2].plan_hash == neutral_hash and len(neutral_hash) == 8 + 64
    assert view._binding == (25, 0, ri.context().revision)
    expected = ref.build_video_view(**ri.inputs())  # the plain statement gives the same view
    assert view.device_spans == expected.device_spans and view.view_hash == expected.view_hash


def test_accepted_variants():
    # drift correction off: every clip neutral
    off = ri.config(sync_data=ri.SyncData(drift_mode="off"))
    view = ri.build(config=off, context=with_neutrals(neutral_for_a001(), *ri.neutrals(), cfg=off), plans_by_clip={})
    assert [s.clip_name for s in view.spans_for("camA")] == ["A001", "A002"]
    # a clip wholly inside frames already claimed adds nothing
    inside = ri.neutral("camA", "A002", 10, 50, 0, F(2, 5))
    view = ri.build(context=with_neutrals(inside, ri.neutrals()[1]), placements=moved("camA", 1, own_offset_sec=0.4))
    assert [s.clip_name for s in view.spans_for("camA")] == ["A001", "A001"]
    # no anchor device
    cfg = ri.config(session_source_device=None)
    assert ri.build(config=cfg, context=ri.context(cfg)).physical_keys == ri.build().physical_keys
    # the neutral plan hash follows every field of the neutral span
    changed = ri.neutral("camB", "B001", 25, 100, 0, 1, quantization_method="floor")
    other = ri.build(context=with_neutrals(ri.neutrals()[0], changed))
    assert other.spans_for("camB")[0].plan_hash != ri.build().spans_for("camB")[0].plan_hash


@pytest.mark.parametrize("offset, declared, ok", [
    (0.1, F(1, 10), True), (0.1, F(0.1), False), (F(1, 3), F(1, 3), True), (7, F(7), True),
    (-0.3, F(-3, 10), True), (1e-7, F(1, 10**7), True)])
def test_offsets_are_exact_decimal_values(offset, declared, ok):
    span = ri.neutral("camA", "A002", 50, 150, 0, declared)
    build = lambda: ri.build(context=with_neutrals(span, ri.neutrals()[1]),
                             placements=moved("camA", 1, own_offset_sec=offset))
    if ok:
        assert build().spans_for("camA")[-1].out_f0 == 100
    else:
        with pytest.raises(ValueError, match=f"^{NEUTRAL}$"):
            build()


@settings(max_examples=100)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_any_float_offset_is_read_as_its_repr(offset):
    declared = F(repr(offset))
    span = ri.neutral("camA", "A002", 50, 150, 0, declared)
    view = ri.build(context=with_neutrals(span, ri.neutrals()[1]), placements=moved("camA", 1, own_offset_sec=offset))
    assert view.spans_for("camA")[-1].out_f0 == 100
    if F(offset) != declared:  # the binary value of the double is another rational
        span = ri.neutral("camA", "A002", 50, 150, 0, F(offset))
        with pytest.raises(ValueError, match=f"^{NEUTRAL}$"):
            ri.build(context=with_neutrals(span, ri.neutrals()[1]), placements=moved("camA", 1, own_offset_sec=offset))


def test_bad_offsets_and_origin_as_a_float(monkeypatch):
    for offset, exc, message in [(True, TypeError, "own_offset_sec must be an int, float or Fraction, not bool"),
                                 ("2", TypeError, "own_offset_sec must be an int, float or Fraction, not str"),
                                 (math.nan, ValueError, "Invalid literal for Fraction: 'nan'")]:
        with pytest.raises(exc, match=f"^{message}$"):
            ri.build(placements=moved("camA", 1, own_offset_sec=offset))
    # the origin is compared as its correctly rounded double
    monkeypatch.setattr(placement, "lane0_seconds", lambda config, placements: 0.1)
    for origin, message in [(F(1, 10), PLAN), (F(1, 10) + F(1, 10**30), PLAN), (F(1, 10) + F(1, 10**16), MISMATCH)]:
        with pytest.raises(ValueError, match=f"^{message}$"):  # past the origin test, the plan's origin is 0
            ri.build(context=ri.context(origin_sync=origin))


def test_drift_off_fails_before_the_placement_import(monkeypatch):
    off = ri.config(sync_data=ri.SyncData(drift_mode="off"))
    monkeypatch.setitem(sys.modules, "vontra_ko.modules.corvane.placement", None)
    with pytest.raises(ValueError, match="^Video timing correction is off; explicit neutral spans are required$"):
        ri.build(config=off, context=ri.context(off))
    with pytest.raises(ImportError):
        ri.build()


def test_callbacks_are_read_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(placement, "anchor_device_id", lambda config: calls.append("anchor") or None)
    monkeypatch.setattr(placement, "lane0_seconds", lambda c, p: calls.append("lane0") or 0.0)
    real_spans = r.spans_from_drift_plan
    monkeypatch.setattr(r, "spans_from_drift_plan",
                        lambda plan, clip: calls.append(("spans", clip.file_path, clip.name)) or real_spans(plan, clip))
    view = ri.build()
    assert calls == ["anchor", "lane0", ("spans", "/cards/A//A001.MOV", "A001")]
    monkeypatch.setattr(r, "DriftPlan", dict)
    with pytest.raises(ValueError, match=f"^{PLAN}$"):
        ri.build()
    monkeypatch.setattr(r, "MappedVideoSpan", ref.View)
    with pytest.raises(ValueError, match="^Canonical span has no physical video source$"):
        dataclasses.replace(view)


@st.composite
def layouts(draw):
    """A random project: devices of random clips, each with a plan or a neutral placement."""
    rate = draw(st.sampled_from([F(25), F(30000, 1001), F(24)]))
    origin = draw(st.sampled_from([F(0), F(-1001, 30000), F(5, 2)]))
    placements, facts, neutrals, plans, cameras = {}, [], [], {}, []
    for d in range(draw(st.integers(1, 3))):
        device = f"cam{d}"
        cameras.append(Camera(device_id=device))
        clips = []
        for c in range(draw(st.integers(0, 4))):
            name = f"C{c}"
            f0 = draw(st.integers(-30, 200))
            length = draw(st.integers(1, 80))
            src = draw(st.integers(0, 40))
            count = src + length + draw(st.integers(0, 5))
            facts.append(r.VideoClipFacts(device, name, f"/m/{device}/{name}.mov", f"id{d}{c}", rate, count, 0,
                                          True, True))
            offset = draw(st.sampled_from([0, 1, 0.25, -0.1, 12.5]))
            if draw(st.booleans()):  # two touching segments from a plan
                cut = f0 + draw(st.integers(0, length - 1))
                segments = [s for s in ((f0, cut, src), (cut, f0 + length, src + cut - f0)) if s[0] < s[1]]
                plans[(device, name)] = ri.plan(segments=segments, identity=f"id{d}{c}", legacy_offset=F(repr(offset)),
                                                output_rate=rate, source_rate=rate, origin_sync=origin,
                                                source_frame_count=count)
            else:
                declared = F(repr(offset))
                effective = origin + F(f0 - src) / rate
                neutrals.append(r.NeutralVideoSpan(device, name, f0, f0 + length, src, "nearest", declared,
                                                   effective - declared))
            clips.append(ri.Clip(name, f"/m/{device}/{name}.mov", offset))
        placements[device] = ri.Device("video", clips)
    cfg = ri.config(cameras=cameras, timeline_rate=str(rate), session_source_device=None)
    context = r.ReelmapContext(rate, origin, r.video_context_revision(cfg), tuple(facts), tuple(neutrals))
    return dict(config=cfg, placements=placements, context=context, plans_by_clip=plans)


@settings(max_examples=60)
@given(layouts())
def test_random_layouts_match_the_plain_statement(inputs):
    origin = inputs["context"].origin_sync
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(placement, "lane0_seconds", lambda config, placements: float(origin))
        view = r.build_video_view(**inputs)
        expected = ref.build_video_view(**inputs)
    assert view.device_spans == expected.device_spans and view.view_hash == expected.view_hash
    for _, spans in view.device_spans:  # a camera's spans never overlap and are in output order
        assert all(a.out_f1 <= b.out_f0 for a, b in zip(spans, spans[1:]))


def test_span_wire_golden_table():
    with open(GOLDEN) as f:
        rows = [[int(v) for v in row] for row in list(csv.reader(f))[1:]]
    assert len(rows) >= 80
    for num, den, f0, f1, src, start, length, source in rows:
        span = MappedVideoSpan(f0, f1, src, F(num, den), 0, "/a.mov", "A", "id", "h")
        assert r.span_wire(span) == ref.span_wire(span) == (start, length, source)


def test_span_wire_rounding_function_is_read_at_call_time(monkeypatch):
    span = MappedVideoSpan(1, 2, 3, 19200, 0, "/a.mov", "A", "id", "h")
    assert r.span_wire(span) == (2, 3, 8)
    seen = []
    monkeypatch.setattr(r, "round_half_even", lambda q: seen.append(q) or math.floor(q))
    assert r.span_wire(span) == (2, 3, 7) and seen == [F(5, 2), F(5), F(15, 2)]
