"""The physical motion of a reframed clip: worked placements, the argument checks in their
order, the calls into the reframe geometry, and agreement with the plain statement."""

import dataclasses
import math

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.cuts import reframe
from vontra_ko.modules.export import cropmove
import reframe_reference as ref

Ask = reframe.Ask
HD, UHD = (1920, 1080), (3840, 2160)


def move(ask=None, raw=HD, seq=HD, **kw):
    kw = {"intrinsic_cw": 0, "delta_cw": 0, "zoom_start": 1.0, "zoom_end": 1.0, **kw}
    return cropmove.physical_cropmove(ask or Ask(), raw, seq, **kw)


def test_records_and_names_from_the_geometry():
    assert cropmove.Ask is reframe.Ask and cropmove.solve is reframe.solve and cropmove.Map6 == reframe.Map6
    assert cropmove.FRAME_ASPECT == 16 / 9
    assert [f.name for f in dataclasses.fields(cropmove.Cropmove)] == \
        ["start", "end", "rotation_cw", "source_anchor_px"]
    assert [f.name for f in dataclasses.fields(cropmove.MotionEndpoint)] == \
        ["raw_to_sequence", "scale_px_per_px", "image_center_px"]
    assert move() == move() and hash(move()) == hash(move())


@pytest.mark.parametrize("raw, seq, turn, zooms, start, end, scales", [
    (HD, HD, 0, (1.0, 1.0), "(1.0, 0.0, 0.0, 0.0, 1.0, 0.0)", "(1.0, 0.0, 0.0, 0.0, 1.0, 0.0)", (1.0, 1.0)),
    (HD, HD, 90, (1.0, 1.0), "(0.0, -1.7777777777777777, 1920.0, 1.7777777777777777, 0.0, -1166.6666666666665)",
     "(0.0, -1.7777777777777777, 1920.0, 1.7777777777777777, 0.0, -1166.6666666666665)",
     (1.7777777777777777, 1.7777777777777777)),
    (HD, HD, 180, (1.0, 1.0), "(-1.0, 0.0, 1920.0, 0.0, -1.0, 1080.0)", "(-1.0, 0.0, 1920.0, 0.0, -1.0, 1080.0)",
     (1.0, 1.0)),
    (UHD, HD, 0, (1.0, 2.0), "(0.5, 0.0, 0.0, 0.0, 0.5, 0.0)", "(1.0, 0.0, -960.0, 0.0, 1.0, -540.0)", (0.5, 1.0)),
])
def test_worked_placements(raw, seq, turn, zooms, start, end, scales):
    got = move(raw=raw, seq=seq, intrinsic_cw=turn, zoom_start=zooms[0], zoom_end=zooms[1])
    assert (repr(got.start.raw_to_sequence), repr(got.end.raw_to_sequence)) == (start, end)
    assert (got.start.scale_px_per_px, got.end.scale_px_per_px) == scales
    assert got.start.image_center_px == got.end.image_center_px == (960.0, 540.0)
    assert got.rotation_cw == float(turn) and type(got.rotation_cw) is float
    assert got.source_anchor_px == (raw[0] / 2, raw[1] / 2)
    # The raw top-left corner of the quarter-turned picture lands on the sequence's right edge.
    if turn == 90:
        assert got.start.raw_to_sequence[2] == 1920.0


def test_turns_add_up_and_the_fine_rotation_joins_them():
    assert move(intrinsic_cw=90, delta_cw=270) == move()
    assert move(intrinsic_cw=-90) == move(intrinsic_cw=270) and move(intrinsic_cw=450) == move(intrinsic_cw=90)
    assert move(Ask(rotation=-2.5), intrinsic_cw=180).rotation_cw == 177.5
    assert move(zoom_start=0.5) == move()
    assert move(raw=[1920, 1080], seq=[1080, 1080], frame_aspect=1.0).source_anchor_px == (960.0, 540.0)


E_SIZE = " must contain two positive integer pixel dimensions"
E_POS = " must be finite and positive"
E_TURN = " must be an integer clockwise quarter turn"
E_ASPECT = "sequence aspect ratio does not match frame_aspect"


@pytest.mark.parametrize("kw, message", [
    ({"raw": (1920, 1080, 1)}, "raw_size" + E_SIZE),
    ({"raw": (1920.0, 1080)}, "raw_size" + E_SIZE),
    ({"raw": (True, 1080)}, "raw_size" + E_SIZE),
    ({"raw": (0, 1080)}, "raw_size" + E_SIZE),
    ({"raw": (-1920, 1080)}, "raw_size" + E_SIZE),
    ({"raw": "19"}, "raw_size" + E_SIZE),
    ({"seq": (1920,)}, "sequence_size" + E_SIZE),
    ({"frame_aspect": 0}, "frame_aspect" + E_POS),
    ({"frame_aspect": "16/9"}, "frame_aspect" + E_POS),
    ({"zoom_start": 0}, "zoom_start" + E_POS),
    ({"zoom_start": -1}, "zoom_start" + E_POS),
    ({"zoom_start": math.nan}, "zoom_start" + E_POS),
    ({"zoom_start": math.inf}, "zoom_start" + E_POS),
    ({"zoom_start": True}, "zoom_start" + E_POS),
    ({"zoom_end": 10**400}, "zoom_end" + E_POS),
    ({"intrinsic_cw": 45}, "intrinsic_cw" + E_TURN),
    ({"intrinsic_cw": 90.0}, "intrinsic_cw" + E_TURN),
    ({"intrinsic_cw": True}, "intrinsic_cw" + E_TURN),
    ({"delta_cw": 10**400 + 1}, "delta_cw" + E_TURN),
    ({"seq": (854, 480)}, E_ASPECT), ({"seq": (1366, 768)}, E_ASPECT), ({"seq": (1080, 1920)}, E_ASPECT),
    ({"seq": (720, 480)}, E_ASPECT),
    # Two bad arguments: the earlier test in the order names its own.
    ({"raw": (0, 1), "seq": (0, 1)}, "raw_size" + E_SIZE),
    ({"seq": (0, 1), "frame_aspect": -1}, "sequence_size" + E_SIZE),
    ({"frame_aspect": math.nan, "zoom_start": 0}, "frame_aspect" + E_POS),
    ({"zoom_start": 0, "zoom_end": 0}, "zoom_start" + E_POS),
    ({"zoom_end": 0, "intrinsic_cw": 1}, "zoom_end" + E_POS),
    ({"intrinsic_cw": 1, "delta_cw": 1}, "intrinsic_cw" + E_TURN),
    ({"delta_cw": 1, "seq": (720, 480)}, "delta_cw" + E_TURN),
])
def test_refusals_in_order(kw, message):
    raw, seq = kw.pop("raw", HD), kw.pop("seq", HD)
    with pytest.raises(ValueError) as e:
        move(raw=raw, seq=seq, **kw)
    assert str(e.value) == message
    with pytest.raises(ValueError) as theirs:
        ref.physical_cropmove(ref.Ask(), raw, seq, **{"intrinsic_cw": 0, "delta_cw": 0, "zoom_start": 1.0,
                                                       "zoom_end": 1.0, **kw})
    assert str(theirs.value) == message


def test_a_zoom_beyond_float_range_hides_the_conversion_error():
    with pytest.raises(ValueError) as e:
        move(zoom_start=10**400)
    assert e.value.__suppress_context__ and e.value.__cause__ is None
    assert isinstance(e.value.__context__, OverflowError)


def test_checks_return_what_they_accept():
    w, h = 10**20, 1080
    pair = cropmove._size([w, h], "raw_size")
    assert pair == (w, h) and type(pair) is tuple and pair[0] is w
    assert cropmove._positive(3, "zoom_start") == 3.0 and type(cropmove._positive(3, "z")) is float
    assert [cropmove._quarter(v, "t") for v in (-90, 450, 0, -720, 90 * 10**30)] == [270, 90, 0, 0, 0]
    with pytest.raises(ValueError, match="^turn" + E_TURN):
        cropmove._quarter(30, "turn")


def test_keyword_only_arguments():
    with pytest.raises(TypeError, match="physical_cropmove"):
        cropmove.physical_cropmove(Ask(), HD, HD, 0, 0, 1.0, 1.0)
    with pytest.raises(TypeError, match="physical_cropmove"):
        cropmove.physical_cropmove(Ask(), HD, HD, intrinsic_cw=0, delta_cw=0, zoom_start=1.0)


def test_solve_once_and_the_map_twice_through_the_module_names(monkeypatch):
    calls = []
    monkeypatch.setattr(cropmove, "solve", lambda *a: calls.append(("solve", a)) or reframe.solve(*a))
    monkeypatch.setattr(cropmove, "frame_to_source",
                        lambda *a: calls.append(("map", a)) or reframe.frame_to_source(*a))
    move(raw=UHD, zoom_start=0.5, zoom_end=2.0, intrinsic_cw=90)
    assert [c[0] for c in calls] == ["solve", "map", "map"]
    assert calls[0][1][1:] == (2160 / 3840, 16 / 9)
    assert [c[1][3] for c in calls[1:]] == [1.0, 2.0]


def test_errors_of_the_geometry_pass_unchanged():
    with pytest.raises(TypeError, match="must be real number, not str"):
        move(Ask(scale="x"))


def test_endpoint_on_its_own():
    solved = reframe.solve(Ask(), 16 / 9)
    e = cropmove._endpoint(solved, 16 / 9, 16 / 9, (1920, 1080), (1920, 1080), 0, 1.0, 1.0)
    assert e == move().start
    with pytest.raises(KeyError):
        cropmove._endpoint(solved, 16 / 9, 16 / 9, (1920, 1080), (1920, 1080), 45, 1.0, 1.0)


any_float = st.floats(allow_nan=True, allow_infinity=True)
SEQUENCES = [(1920, 1080), (1280, 720), (3840, 2160), (1024, 576)]


@given(ask=st.tuples(*[st.floats(-400, 400) | any_float] * 4), raw=st.tuples(st.integers(1, 8000), st.integers(1, 8000)),
       seq=st.sampled_from(SEQUENCES), turns=st.tuples(*[st.integers(-8, 8).map(lambda k: 90 * k)] * 2),
       zooms=st.tuples(st.floats(0.1, 10), st.floats(0.1, 10)))
def test_agrees_with_the_plain_statement(ask, raw, seq, turns, zooms):
    kw = dict(intrinsic_cw=turns[0], delta_cw=turns[1], zoom_start=zooms[0], zoom_end=zooms[1])
    got = cropmove.physical_cropmove(Ask(*ask), raw, seq, **kw)
    expected = ref.physical_cropmove(ref.Ask(*ask), raw, seq, **kw)
    assert repr(dataclasses.astuple(got)) == repr(dataclasses.astuple(expected))
    # Each end carries the stored picture's centre onto its sequence position.
    for end in (got.start, got.end):
        la, lb, tx, lc, ld, ty = end.raw_to_sequence
        ax, ay = got.source_anchor_px
        cx, cy = end.image_center_px
        assert la * ax + lb * ay + tx == pytest.approx(cx, abs=1e-6 * max(seq))
        assert lc * ax + ld * ay + ty == pytest.approx(cy, abs=1e-6 * max(seq))
