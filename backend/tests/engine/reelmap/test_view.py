"""The canonical video view: construction checks in their order, the digest against asdict + json,
the readers and the three validators; the interval helpers."""
import dataclasses
from fractions import Fraction as F
from pathlib import Path

import pytest

import reelmap_inputs as ri
from reelmap_reference import canonical_hash
from vontra_ko.config import Camera
from vontra_ko.modules.engine import reelmap as r
from vontra_ko.modules.render.shots import MappedVideoSpan

IMMUTABLE = "Canonical video view must be immutable"
DISAGREE = "Canonical spans disagree with their physical video context"
NO_SOURCE = "Canonical span has no physical video source"
INCOMPLETE = "Canonical video view has incomplete physical facts"
LANES = "Canonical video lanes are incomplete or duplicated"


@pytest.fixture(scope="module")
def view():
    return ri.build()


def lanes_with(view, device, spans):
    return tuple((d, spans if d == device else s) for d, s in view.device_spans)


def shifted(span, **changes):
    return dataclasses.replace(span, **changes)


def mutations(v):
    a = v.spans_for("camA")
    other_rate = ri.context(frame_rate=F(30000, 1001))
    other_facts = ri.context(facts=(ri.fact("camA", "A001", "/cards/A/A001.MOV", 200, source_pts_origin=F(1, 2)),)
                             + ri.facts()[1:])
    return [
        (dict(physical_keys=list(v.physical_keys)), IMMUTABLE),
        (dict(device_spans=list(v.device_spans)), IMMUTABLE),
        (dict(context=None), IMMUTABLE),
        (dict(context=ri.context(revision="other")), "Canonical video context changed after project validation"),
        (dict(_binding=list(v._binding)), "Canonical video context changed after project validation"),
        (dict(context=other_rate, _binding=(other_rate.frame_rate, 0, other_rate.revision)),
         "Unverified or incompatible physical video facts"),
        (dict(context=other_facts), "Unverified or incompatible physical video facts"),
        (dict(physical_keys=v.physical_keys[:2] + (("camB", ""),)),
         "Canonical video keys must be immutable physical identities"),
        (dict(physical_keys=v.physical_keys[:2] + (("camB", "B001", "x"),)),
         "Canonical video keys must be immutable physical identities"),
        (dict(physical_keys=v.physical_keys[:2] + (["camB", "B001"],)),
         "Canonical video keys must be immutable physical identities"),
        (dict(physical_keys=v.physical_keys + v.physical_keys[:1]), INCOMPLETE),
        (dict(physical_keys=v.physical_keys[:2]), INCOMPLETE),
        (dict(device_spans=v.device_spans + (("camC", (), ()),)), "Canonical video lanes must be immutable"),
        (dict(device_spans=v.device_spans + (["camC", ()],)), "Canonical video lanes must be immutable"),
        (dict(device_spans=v.device_spans + (("", ()),)), "Video identity and provenance must be explicit"),
        (dict(device_spans=v.device_spans + (("camC", []),)), "Canonical video spans must be immutable"),
        (dict(device_spans=lanes_with(v, "camB", (a[0],))), NO_SOURCE),
        (dict(device_spans=lanes_with(v, "camA", a[:1] + (("A001",),))), NO_SOURCE),
        (dict(device_spans=lanes_with(v, "camA", (shifted(a[0], frame_rate=50),) + a[1:])), DISAGREE),
        (dict(device_spans=lanes_with(v, "camA", (shifted(a[0], origin_sync=F(1, 25)),) + a[1:])), DISAGREE),
        (dict(device_spans=lanes_with(v, "camA", (shifted(a[0], source_identity="id:A002"),) + a[1:])), DISAGREE),
        (dict(device_spans=lanes_with(v, "camA", (shifted(a[0], clip_path="/cards/A/A002.MOV"),) + a[1:])),
         DISAGREE),
        (dict(device_spans=lanes_with(v, "camA", (shifted(a[0], source_in_frame=141),) + a[1:])), DISAGREE),
        (dict(device_spans=lanes_with(v, "camA", (a[0], shifted(a[1], out_f0=59)) + a[2:])), DISAGREE),
        (dict(device_spans=lanes_with(v, "camA", (a[1], a[0]) + a[2:])), DISAGREE),
        (dict(device_spans=v.device_spans + (("camA", ()),)), LANES),
        (dict(device_spans=v.device_spans[:1]), LANES),
    ]


def test_construction_refusals_in_order(view):
    for changes, message in mutations(view):
        with pytest.raises(ValueError) as caught:
            dataclasses.replace(view, **changes)
        assert str(caught.value) == message, changes


def test_accepted_variants(view):
    a = view.spans_for("camA")
    touching_end = shifted(a[0], source_in_frame=140)  # 140 + 60 frames = the clip's 200
    variants = [
        dict(device_spans=lanes_with(view, "camA", (touching_end,) + a[1:])),
        dict(device_spans=view.device_spans + (("camC", ()),)),  # a lane without keys
        dict(device_spans=lanes_with(view, "camB", ())),  # an empty lane
        dict(context=ri.context()),  # an equal context
    ]
    for changes in variants:
        copy = dataclasses.replace(view, **changes)
        assert (copy == view) == (copy.view_hash == view.view_hash)
    assert dataclasses.replace(view, context=ri.context()) == view
    span = MappedVideoSpan(0, 10, 0, 25, 0, Path("/cards/A/A001.MOV"), "A001", "id:A001", "h")
    assert span == MappedVideoSpan(0, 10, 0, 25, 0, "/cards/A/A001.MOV", "A001", "id:A001", "h")


def test_digest_and_value_semantics(view):
    tree = {"context": dataclasses.asdict(view.context),
            "spans": [[d, [dataclasses.asdict(s) for s in spans]] for d, spans in view.device_spans],
            "keys": [list(k) for k in view.physical_keys]}
    assert view.view_hash == canonical_hash(tree) == r._hash(tree)
    swapped = dataclasses.replace(view, device_spans=view.device_spans[::-1])
    keys_swapped = dataclasses.replace(view, physical_keys=view.physical_keys[1:2] + view.physical_keys[:1]
                                       + view.physical_keys[2:])
    assert len({view.view_hash, swapped.view_hash, keys_swapped.view_hash}) == 3
    assert ri.build() == view and hash(ri.build()) == hash(view) and ri.build() is not view
    assert "_binding" not in repr(view) and "view_hash=" in repr(view)
    with pytest.raises(dataclasses.FrozenInstanceError):
        view.view_hash = "0" * 64
    with pytest.raises(ValueError):
        dataclasses.replace(view, view_hash="0" * 64)
    assert [f.name for f in dataclasses.fields(view)] == [
        "context", "device_spans", "physical_keys", "_binding", "view_hash"]


def test_readers(view):
    assert [(s.out_f0, s.out_f1, s.source_in_frame) for s in view.spans_for("camA")] == [
        (0, 60, 0), (60, 100, 61), (100, 150, 50)]
    assert view.spans_for("rec") == () and view.spans_for(None) == ()
    facts = view.facts_by_key()
    assert list(facts) == [("camA", "A001"), ("camA", "A002"), ("camB", "B001")]
    assert facts is not view.facts_by_key() and facts[("camB", "B001")] is view.context.facts[2]


def test_validate_config(view):
    view.validate_config(ri.config())
    cases = [
        (ri.config(tracks=[{"x": 1}]), "Video view is stale for this project revision"),
        (ri.config(timeline_rate=None), "Video view is stale for this project revision"),
    ]
    for cfg, message in cases:
        with pytest.raises(ValueError, match=f"^{message}$"):
            view.validate_config(cfg)

    # the revision matching, a camera without a lane and a lane without a camera fail alike
    def with_config(cfg, **changes):
        context = ri.context(cfg)
        return dataclasses.replace(view, context=context, _binding=(context.frame_rate, 0, context.revision),
                                   **changes)

    for cfg, changes, message in [
        (ri.config(cameras=[Camera(device_id="camA")]), {}, "Video view must cover every physical camera"),
        (ri.config(cameras=[Camera(device_id=d) for d in ("camA", "camB", "camC")]), {},
         "Video view must cover every physical camera"),
        (ri.config(), dict(device_spans=view.device_spans + (("camC", ()),)),
         "Video view must cover every physical camera"),
        (ri.config(timeline_rate=None), {}, "Video view has a different output frame rate"),
        (ri.config(timeline_rate="50"), {}, "Video view has a different output frame rate"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            with_config(cfg, **changes).validate_config(cfg)


def test_validate_placements(view):
    view.validate_placements(ri.placements())
    moved, reordered, extra, other_kind = (ri.placements() for _ in range(4))
    moved["camB"].clips[0].path = "/cards/B/B001-copy.MOV"
    reordered["camA"].clips.reverse()
    extra["camB"].clips.append(ri.Clip("B002", "/cards/B/B002.MOV", 5.0))
    other_kind["rec"].clips.append(ri.Clip("R002", "/rec/R002.WAV", 9.0))
    view.validate_placements(other_kind)
    view.validate_placements({d: p for d, p in ri.placements().items() if d != "rec"})
    for placements, message in [(moved, "Physical video source changed"),
                                (reordered, "Physical video placements changed"),
                                (extra, "Physical video placements changed"),
                                ({"camA": ri.placements()["camA"]}, "Physical video placements changed")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            view.validate_placements(placements)


def test_validate_proxies():
    facts = list(ri.facts())
    facts[0] = ri.fact("camA", "A001", "/cards/A/A001.MOV", 200, proxy_path="/px/A001.mp4", proxy_identity="p1",
                       proxy_time_equivalent=True)
    facts[1] = ri.fact("camA", "A002", "/cards/A/A002.MOV", 120, proxy_path="/px/A002.mp4", proxy_identity="p2")
    view = ri.build(context=ri.context(facts=tuple(facts)))
    view.validate_proxies({})
    view.validate_proxies({"camA": {"A001": ("/px//A001.mp4", "720p")}, "camB": {}})
    view.validate_proxies({"camA": {"A001": [Path("/px/A001.mp4")]}})
    for proxies in [{"camA": {"A002": ("/px/A002.mp4",)}},  # not declared time-equivalent
                    {"camB": {"B001": ("/px/B001.mp4",)}},  # no proxy declared
                    {"camA": {"A001": ("/px/other.mp4",)}},
                    {"camC": {"C001": ("/px/C001.mp4",)}}]:  # not in the view
        with pytest.raises(ValueError, match="^Runtime video proxy equivalence is unverified$"):
            view.validate_proxies(proxies)


def test_validate_fact():
    context = ri.context()
    r._validate_fact(context.facts[0], context)
    for changes in [dict(frame_rate=F(30000, 1001)), dict(source_cfr=False), dict(rates_authoritative=False),
                    dict(source_pts_origin=F(1, 1000))]:
        fact = ri.fact("camA", "A001", "/a", 10, **changes)
        with pytest.raises(ValueError, match="^Unverified or incompatible physical video facts$"):
            r._validate_fact(fact, context)


def test_union():
    for given, merged in [([(5, 10), (0, 5)], [(0, 10)]), ([(0, 3), (4, 6)], [(0, 3), (4, 6)]), ([], []),
                          ([(0, 10), [2, 4], (9, 12), (-5, -1), (12, 12)], [(-5, -1), (0, 12)]),
                          ([(2**70, 2**71), (0, 2**70)], [(0, 2**71)])]:
        assert r._union(given) == merged
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        r._union([(1,)])


def test_unowned():
    span = MappedVideoSpan(0, 100, 10, 25, 0, "/a.mov", "A", "id", "h")
    triples = lambda pieces: [(p.out_f0, p.out_f1, p.source_in_frame) for p in pieces]
    assert triples(r._unowned(span, [(20, 30), (90, 120)])) == [(0, 20, 10), (30, 90, 40)]
    assert triples(r._unowned(span, [(-10, 5), (200, 300)])) == [(5, 100, 15)]
    assert list(r._unowned(span, [(0, 100)])) == []
    assert list(r._unowned(span, [])) == [span]
    pieces = r._unowned(span, iter([(20, 30), "bad"]))  # lazy: the owned ranges are read as it goes
    assert triples([next(pieces)]) == [(0, 20, 10)]
    with pytest.raises(ValueError, match="too many values to unpack"):
        next(pieces)
