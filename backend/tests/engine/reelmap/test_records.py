"""Clip facts, neutral placements and the timing context: validation order and messages,
normalisation, value semantics."""
import dataclasses
from fractions import Fraction as F
from pathlib import Path

import pytest

from vontra_ko.modules.engine import reelmap as r

RATIONAL = "Video timing requires exact rational facts"
FRAMES = "Video frames must be integers"
TEXT = "Video identity and provenance must be explicit"
INVALID = "Video rate or physical frame count is invalid"
BOOLS = "Video facts require explicit booleans"
RANGE = "Neutral video placement has an invalid range"
IMMUTABLE = "Video context must contain immutable declared facts"
DUPLICATE = "Duplicate physical video keys"


def facts(**changes):
    values = dict(device_id="camA", clip_name="A001", path="/Volumes//Card/./DCIM/A001.MOV/",
                  source_identity="sha256:a1", frame_rate=F(30000, 1001), source_frame_count=1800,
                  source_pts_origin=0, source_cfr=True, rates_authoritative=True)
    return r.VideoClipFacts(**(values | changes))


def neutral(**changes):
    values = dict(device_id="camB", clip_name="B001", out_f0=50, out_f1=150, source_in_frame=0,
                  quantization_method="nearest", declared_offset_sync=F(2), placement_residual_sync=F(0))
    return r.NeutralVideoSpan(**(values | changes))


def context(**changes):
    values = dict(frame_rate=25, origin_sync=0, revision="rev-1", facts=(facts(),), neutral_spans=(neutral(),))
    return r.ReelmapContext(**(values | changes))


def failure(make, changes):
    with pytest.raises(Exception) as caught:
        make(**changes)
    return type(caught.value), str(caught.value)


class Name(str):
    pass


@pytest.mark.parametrize("changes, message", [
    (dict(device_id=""), TEXT),
    (dict(clip_name=None), TEXT),
    (dict(source_identity=b"id"), TEXT),
    (dict(device_id="", path=5, frame_rate=0.5), TEXT),  # identity before the path and the rate
    (dict(frame_rate=25.0), RATIONAL),
    (dict(frame_rate="25"), RATIONAL),
    (dict(source_pts_origin=0.0), RATIONAL),
    (dict(source_pts_origin=None, frame_rate=0), RATIONAL),  # both conversions before the sign test
    (dict(frame_rate=0), INVALID),
    (dict(frame_rate=F(-25)), INVALID),
    (dict(frame_rate=0, source_frame_count="10"), INVALID),  # the rate before the count
    (dict(source_frame_count=True), FRAMES),
    (dict(source_frame_count=10.0), FRAMES),
    (dict(source_frame_count=-1), INVALID),
    (dict(source_frame_count=-1, source_cfr=1), INVALID),
    (dict(source_cfr=1), BOOLS),
    (dict(rates_authoritative=None), BOOLS),
    (dict(proxy_time_equivalent=0), BOOLS),
    (dict(proxy_path="/p/a.mp4"), TEXT),
    (dict(proxy_path="/p/a.mp4", proxy_identity=""), TEXT),
    (dict(proxy_path="/p/a.mp4", proxy_time_equivalent="yes"), BOOLS),  # flags before the proxy
])
def test_clip_facts_refusals(changes, message):
    assert failure(facts, changes) == (ValueError, message)


def test_clip_facts_paths_and_proxy():
    for bad in (5, b"/m/a.mov", None):
        with pytest.raises(TypeError):
            facts(path=bad)
    with pytest.raises(TypeError):
        facts(proxy_path=b"/p", proxy_identity="x")
    for given, held in [("clips//a.mov/", "clips/a.mov"), ("./a", "a"), ("///a", "/a"), ("", "."),
                        ("//a", "//a"), ("a/../b", "a/../b")]:
        assert facts(path=given).path == Path(held) and str(facts(path=given).path) == held
    f = facts(proxy_path="proxies//a.mp4", proxy_identity=" ", proxy_time_equivalent=True)
    assert f.proxy_path == Path("proxies/a.mp4") and type(f.proxy_path) is type(Path())
    assert facts(proxy_identity=7).proxy_identity == 7  # not examined without a proxy path
    assert facts(source_frame_count=0).source_frame_count == 0


def test_clip_facts_values():
    big = 10**30
    f = facts(frame_rate=F(50, 2), source_frame_count=big, source_pts_origin=F(-2, 4), device_id=Name("camA"))
    assert f.frame_rate == 25 and type(f.frame_rate) is F and f.source_pts_origin == F(-1, 2)
    assert f.source_frame_count is big and type(f.device_id) is Name
    assert f.path == Path("/Volumes/Card/DCIM/A001.MOV") and f.key == ("camA", "A001")
    assert (f.proxy_path, f.proxy_identity, f.proxy_time_equivalent) == (None, None, False)
    a, b = facts(frame_rate=F(50, 2)), facts(frame_rate=25)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != facts(frame_rate=F(50, 3)) and r._hash(dataclasses.asdict(a)) == r._hash(dataclasses.asdict(b))
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.frame_rate = F(1)
    assert dataclasses.replace(a, path="x//y").path == Path("x/y")
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        dataclasses.replace(a, source_frame_count=-3)
    assert [x.name for x in dataclasses.fields(r.VideoClipFacts)] == [
        "device_id", "clip_name", "path", "source_identity", "frame_rate", "source_frame_count",
        "source_pts_origin", "source_cfr", "rates_authoritative", "proxy_path", "proxy_identity",
        "proxy_time_equivalent"]
    assert r.VideoClipFacts.__module__ == "vontra_ko.modules.engine.reelmap"


@pytest.mark.parametrize("changes, message", [
    (dict(device_id=""), TEXT),
    (dict(quantization_method=None), TEXT),
    (dict(quantization_method="", out_f0=1.0), TEXT),
    (dict(out_f0=1.0), FRAMES),
    (dict(out_f0=5.0, out_f1=3), FRAMES),  # the integer test before the range
    (dict(out_f1=True), FRAMES),
    (dict(source_in_frame=F(1)), FRAMES),
    (dict(out_f1=50), RANGE),
    (dict(out_f1=49), RANGE),
    (dict(source_in_frame=-1), RANGE),
    (dict(source_in_frame=-1, declared_offset_sync=0.5), RANGE),  # the range before the offsets
    (dict(declared_offset_sync=0.5), RATIONAL),
    (dict(placement_residual_sync=None), RATIONAL),
])
def test_neutral_span_refusals(changes, message):
    assert failure(neutral, changes) == (ValueError, message)


def test_neutral_span_values():
    n = neutral(out_f0=-10, out_f1=-5, declared_offset_sync=-3, placement_residual_sync=F(2, 6))
    assert (n.out_f0, n.out_f1) == (-10, -5) and n.placement_residual_sync == F(1, 3)
    assert type(n.declared_offset_sync) is F and n.key == ("camB", "B001")
    assert neutral(device_id="camA", clip_name="A001").key == facts().key
    with pytest.raises(ValueError, match=f"^{RANGE}$"):
        dataclasses.replace(n, out_f1=-10)


@pytest.mark.parametrize("changes, message", [
    (dict(frame_rate=25.0), RATIONAL),
    (dict(origin_sync=0.0), RATIONAL),
    (dict(frame_rate=0, origin_sync=None), RATIONAL),
    (dict(frame_rate=0), "Video rate must be positive"),
    (dict(frame_rate=0, revision=""), "Video rate must be positive"),
    (dict(revision=""), TEXT),
    (dict(revision=None, facts=[]), TEXT),
    (dict(facts=[facts()]), IMMUTABLE),
    (dict(facts=(facts(), neutral())), IMMUTABLE),
    (dict(neutral_spans=[neutral()]), IMMUTABLE),
    (dict(neutral_spans=(facts(),)), IMMUTABLE),
    (dict(facts=(facts(), facts()), neutral_spans=[]), IMMUTABLE),  # both kinds before the keys
    (dict(facts=(facts(), facts(path="/other.mov"))), DUPLICATE),
    (dict(neutral_spans=(neutral(), neutral(out_f0=500, out_f1=600))), DUPLICATE),
])
def test_context_refusals(changes, message):
    assert failure(context, changes) == (ValueError, message)


class Facts(tuple):
    pass


def test_context_values():
    c = context(frame_rate=F(50, 2), origin_sync=F(-1, 10), facts=Facts((facts(),)))
    assert c.frame_rate == 25 and type(c.origin_sync) is F and type(c.facts) is Facts
    shared = context(neutral_spans=(neutral(device_id="camA", clip_name="A001"),))
    assert shared.neutral_spans[0].key == shared.facts[0].key
    bare = r.ReelmapContext(25, 0, "rev", ())
    assert bare.neutral_spans == () and bare.facts == ()
    assert context() == context(frame_rate=F(25)) and hash(context()) == hash(context(frame_rate=F(25)))
    with pytest.raises(ValueError, match="^Video rate must be positive$"):
        dataclasses.replace(c, frame_rate=-1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        c.revision = "x"
    # every field of a context reaches its digest, the proxy and quantisation fields included
    base = r._hash(dataclasses.asdict(context()))
    for changed in (context(neutral_spans=(neutral(quantization_method="floor"),)),
                    context(facts=(facts(proxy_path="/p", proxy_identity="x"),)),
                    context(facts=(facts(path="/Volumes/Card/DCIM/A001.mov"),))):
        assert r._hash(dataclasses.asdict(changed)) != base
