"""The Basic Motion values of a physical reframe motion: worked values for both targets, the
refusals in step order, and the chain from physical_cropmove."""

import math
import random

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.cuts import reframe
from vontra_ko.modules.export import cropmove, cropsheet
from vontra_ko.xml import framebox
import cropsheet_reference as ref
from conftest import make_box

HD, UHD = (1920, 1080), (3840, 2160)
TARGET, ANCHOR, RANGE, SIMILAR = ref.TARGET, ref.ANCHOR, ref.RANGE, ref.SIMILAR


def motion(map6=(1.0, 0.0, 0.0, 0.0, 1.0, 0.0), scale=1.0, center=(960.0, 540.0), rotation=0.0,
           anchor=(960.0, 540.0), end=None):
    start = cropmove.MotionEndpoint(map6, scale, center)
    return cropmove.Cropmove(start, end or start, rotation, anchor)


UHD_MOVE = motion((0.75, 0, -384, 0, 0.75, -270), 0.75, (1056.0, 540.0), anchor=(1920.0, 1080.0))


def values(m):
    return (m.scale, m.center, m.rotation)


@pytest.mark.parametrize("physical, raw, target, expected", [
    (motion(), HD, "premiere", ((100.0, 100.0), ((0.0, 0.0), (0.0, 0.0)), 0.0)),
    (motion(), HD, "resolve", ((100.0, 100.0), ((0.0, 0.0), (0.0, 0.0)), 0.0)),
    (UHD_MOVE, UHD, "premiere", ((75.0, 75.0), ((0.025, 0.0), (0.025, 0.0)), 0.0)),
    (UHD_MOVE, UHD, "resolve", ((150.0, 150.0), ((0.05, 0.0), (0.05, 0.0)), 0.0)),
    (motion(anchor=(720.0, 540.0), map6=(1, 0, 240, 0, 1, 0)), (1440, 1080), "resolve",
     ((100.0, 100.0), ((0.0, 0.0), (0.0, 0.0)), 0.0)),                                 # fit 1.0, not 4/3
    (motion(anchor=(540.0, 960.0), map6=(1, 0, 420, 0, 1, -420)), (1080, 1920), "resolve",
     ((177.77777777777777, 177.77777777777777), ((0.0, 0.0), (0.0, 0.0)), 0.0)),      # fit 0.5625
])
def test_worked_values(physical, raw, target, expected):
    got = cropsheet.premiere_motion(physical, make_box(raw), HD, target=target)
    assert type(got) is cropsheet.PremiereMotion and values(got) == expected


def test_a_quarter_turn_from_the_physical_motion():
    physical = cropmove.physical_cropmove(reframe.Ask(), HD, HD, intrinsic_cw=90, delta_cw=0, zoom_start=1.0,
                                          zoom_end=1.0)
    got = cropsheet.premiere_motion(physical, make_box(), HD, target="premiere")
    assert got.scale == (177.77777777777777, 177.77777777777777) and got.rotation is physical.rotation_cw


def test_record():
    a = cropsheet.PremiereMotion((1.0, 2.0), ((0.0, 0.0), (0.5, 0.5)), 3.0)
    assert a == cropsheet.PremiereMotion(scale=(1.0, 2.0), center=((0.0, 0.0), (0.5, 0.5)), rotation=3.0)
    assert hash(a) == hash(cropsheet.PremiereMotion((1.0, 2.0), ((0.0, 0.0), (0.5, 0.5)), 3.0))
    assert cropsheet.Cropmove is cropmove.Cropmove and cropsheet.Framebox is framebox.Framebox


class Subbox(framebox.Framebox):
    pass


def refusal(physical=None, geometry=None, seq=HD, target="premiere"):
    try:
        cropsheet.premiere_motion(physical or motion(), geometry or make_box(), seq, target=target)
    except ValueError as e:
        return type(e).__name__, str(e)
    return None


@pytest.mark.parametrize("kw, expected", [
    ({"target": "Premiere"}, TARGET), ({"target": ""}, TARGET), ({"target": "fcp"}, TARGET),
    ({"target": "Premiere", "geometry": make_box(sar=2)}, TARGET),       # before validate_profile
    ({"geometry": object()}, TARGET),
    ({"geometry": Subbox(**make_box().__dict__)}, None),
    ({"geometry": make_box(matrix=(0,) * 9), "physical": object()}, "GeometryUnsupported"),
    ({"physical": object()}, ANCHOR),
    ({"seq": [1920, 1080]}, ANCHOR), ({"seq": (1920.0, 1080.0)}, ANCHOR), ({"seq": (True, 1080)}, ANCHOR),
    ({"seq": (1920, 1080, 1)}, ANCHOR), ({"seq": (1366, 768)}, ANCHOR), ({"seq": (854, 480)}, ANCHOR),
    ({"seq": (720, 480)}, ANCHOR), ({"seq": (1080, 1920)}, ANCHOR),
    ({"seq": (1280, 720), "physical": motion((2 / 3, 0, 0, 0, 2 / 3, 0), 2 / 3, (640.0, 360.0))}, None),
    ({"physical": motion(anchor=(960.0, 540.5))}, ANCHOR),
    ({"physical": motion(anchor=[960.0, 540.0])}, ANCHOR),
    ({"physical": motion(map6=(1, 0, math.nan, 0, 1, 0))}, RANGE),
    ({"physical": motion(map6=(1, 0, 0, 0, -1, 1080))}, SIMILAR),        # mirrored
    ({"physical": motion(map6=(1, 0, 0, 0, 0.9, 54))}, SIMILAR),         # two scales
    ({"physical": motion(center=(960.000001, 540.0))}, SIMILAR),
    ({"physical": motion(center=(960.0000000001, 540.0))}, None),
    ({"physical": motion(rotation=8640.5)}, RANGE),
    ({"physical": motion(scale=0.0)}, RANGE),
    ({"physical": motion(scale=10.0, map6=(10, 0, -8640, 0, 10, -4860))}, None),     # exactly 1000
    ({"physical": motion(scale=10.000001, map6=(10, 0, -8640, 0, 10, -4860))}, RANGE),
])
def test_refusals_in_step_order(kw, expected):
    if expected == "GeometryUnsupported":
        expected = ("GeometryUnsupported", "Original geometry is outside the identity/SAR1 profile")
    elif expected is not None:
        expected = ("ValueError", expected)
    assert refusal(**kw) == expected


def test_the_profile_refusal_passes_unchanged(monkeypatch):
    error = framebox.GeometryUnsupported("Original geometry is outside the identity/SAR1 profile")

    class Refusing(framebox.Framebox):
        def validate_profile(self):
            raise error

    with pytest.raises(framebox.GeometryUnsupported) as e:
        cropsheet.premiere_motion(motion(), Refusing(**make_box().__dict__), HD, target="premiere")
    assert e.value is error


def test_a_full_turn_range_and_the_resolve_scale_range():
    turned = motion(rotation=8640.0)
    assert cropsheet.premiere_motion(turned, make_box(), HD, target="premiere").rotation == 8640.0
    assert cropsheet.premiere_motion(motion(rotation=-8640.0), make_box(), HD, target="premiere")
    big = motion((6, 0, -10560, 0, 6, -5940), 6.0, (960.0, 540.0), anchor=(1920.0, 1080.0))
    assert cropsheet.premiere_motion(big, make_box(UHD), HD, target="premiere").scale == (600.0, 600.0)
    assert refusal(big, make_box(UHD), target="resolve") == ("ValueError", RANGE)


def test_arguments():
    with pytest.raises(TypeError):
        cropsheet.premiere_motion(motion(), make_box(), HD, "premiere")
    with pytest.raises(TypeError):
        cropsheet.premiere_motion(motion(), make_box(), HD)
    got = cropsheet.premiere_motion(physical=motion(), geometry=make_box(), sequence_size=HD, target="resolve")
    assert got.scale == (100.0, 100.0)


def kw(record_cls=cropsheet.PremiereMotion):
    return dict(cropmove_type=cropmove.Cropmove, framebox_type=framebox.Framebox, record=record_cls)


SEQUENCES = [(1920, 1080), (1280, 720), (3840, 2160), (1024, 576)]


def chain(rng):
    ask = reframe.Ask(rng.uniform(50, 400), rng.uniform(-120, 120), rng.uniform(-120, 120), rng.uniform(-15, 15))
    raw = (rng.randint(16, 8000), rng.randint(16, 8000))
    seq = rng.choice(SEQUENCES)
    physical = cropmove.physical_cropmove(ask, raw, seq, intrinsic_cw=90 * rng.randrange(4),
                                          delta_cw=90 * rng.randrange(-4, 4), zoom_start=rng.uniform(0.2, 4),
                                          zoom_end=rng.uniform(0.2, 4))
    return physical, raw, seq


def test_physical_motions_are_always_similarities():
    """10^5 random 16:9 motions: never the similarity refusal; the representability one only
    for scales above 1000."""
    rng = random.Random(53)
    box_of = {}
    refused = 0
    for _ in range(100_000):
        physical, raw, seq = chain(rng)
        geometry = box_of.get(raw) or box_of.setdefault(raw, make_box(raw))
        try:
            cropsheet.premiere_motion(physical, geometry, seq, target="premiere")
        except ValueError as e:
            assert str(e) == RANGE
            assert max(physical.start.scale_px_per_px, physical.end.scale_px_per_px) * 100 > 1000
            refused += 1
    assert 0 < refused < 100_000


@given(seed=st.integers(0, 2**32), target=st.sampled_from(["premiere", "resolve"]))
def test_agrees_with_the_plain_statement(seed, target):
    physical, raw, seq = chain(random.Random(seed))
    outcomes = []
    for fn, extra in ((cropsheet.premiere_motion, {}), (ref.premiere_motion, kw())):
        try:
            outcomes.append(repr(values(fn(physical, make_box(raw), seq, target=target, **extra))))
        except ValueError as e:
            outcomes.append(str(e))
    assert outcomes[0] == outcomes[1]
