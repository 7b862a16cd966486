import dataclasses
import math
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import stopwatch_reference as ref
from record_compare import same
from vontra_ko.modules.corvane.stopwatch import linking as lk

NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("seconds, fps, want", [
    (2.5, 1, 2), (3.5, 1, 4), (-0.5, 1, 0), (0.5, 25, 12), (Fraction(5, 2), 1, 2),
    (1.0, 0, None), (1.0, -25, None), (NAN, 25, None), (1e308, 10, None), (10**400, 1, None),
    (-(2**63), 1, -(2**63)), (2**63, 1, None), (2**63 - 1, 1, 2**63 - 1),
    ("abc", 25, None), (None, 25, None), ("abc", 10**12, None), ([1], 10**12, None),
])
def test_placement_frame(seconds, fps, want):
    got = lk.placement_frame(seconds, fps)
    assert same(got, want)


@pytest.mark.parametrize("value, fps, want", [
    (" 12.5 ", 25, 12.5), (b" 7 ", 1, 7.0), (3, 1, 3.0), ("abc", 25, None), ("nan", 25, None),
    (None, 25, None), (12.5, 0, None), ("1_0.5", 1, 10.5), (Fraction(1, 3), 3, 1 / 3),
])
def test_placement_seconds(value, fps, want):
    assert same(lk._placement_seconds(value, fps), want)


def test_small_helpers():
    assert same(lk._finite_timestamp(7), 7) and lk._finite_timestamp(INF) is None
    assert lk._finite_timestamp(NAN) is None and lk._finite_timestamp(None) is None
    with pytest.raises(TypeError):
        lk._finite_timestamp("x")
    R = lk.RecordingFile
    assert lk._usable_recording(R("s", "a", 0.0, 10.0, fine_end_sec=NAN)) is False
    assert lk._usable_recording(R("s", "a", 0.0, -3.0)) is True
    assert lk._usable_recording(R("s", "a", "x", 10.0)) is False
    assert lk._usable_recording(R("s", "a", 10**400, 10.0)) is False
    ten = R("s", "a", 0.0, 10.0)
    assert [lk._may_hold(ten, c) for c in (0, 10.5, 11.0, 11.0001, -0.1, NAN, None)] == \
        [True, True, True, False, False, False, True]
    assert lk._may_hold(R("s", "a", 0.0, None), 3.0) is True


def test_records():
    a = lk.Placed("c", 1.0, "clock", None, 5.0)
    b = lk.Placed("c", 1.0, "clock", None, 6.0)
    assert a == b and hash(a) == hash(b) and "legacy" not in repr(a)
    with pytest.raises(TypeError):
        hash(lk.CameraPlacement([a], 0, 0, None))
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.offset_sec = 2.0
    r = lk.RecordingFile("s", "n", 1.0, 2.0)
    assert (r.creation_time, r.fine_start_sec, r.fine_end_sec) == (None, 0.0, 0.0)
    assert dataclasses.replace(r, creation_time=3.0).creation_time == 3.0
    assert len({r, lk.RecordingFile("s", "n", 1.0, 2.0)}) == 1


R = lk.RecordingFile
M = lk.MuteClip


def test_clock_shift_table():
    r1, r2 = R("s", "r1", 0.0, 1000.0), R("s", "r2", 300.0, 1000.0)
    a, b = M("a", 1000.0, 5.0, 10.0), M("b", 1295.0, 5.0, 5.0)
    # The seed example: option r1 gives k -990 with residuals 0 and 0.
    k = lk._clock_shift([a, b], [[r1, r2], [r1, r2]])
    assert same(k.legacy, -990.0) and k.exact == -990 and type(k.exact) is Fraction
    # Anchor medians: shifts -990 and -989.
    c = M("c", 1000.0, 5.0, 11.0)
    k = lk._clock_shift([a, c], [[r1], [r1]])
    assert same(k.legacy, -989.5) and k.exact == Fraction(-1979, 2)
    # Shifts 1, 2 and 100.
    clips = [M(str(s), 0.0, 1.0, float(s)) for s in (1, 2, 100)]
    k = lk._clock_shift(clips, [[r1]] * 3)
    assert (k.legacy, k.exact) == (2.0, 2)
    # Flagged, two-candidate and clock-less clips are never anchors; no seed gives None.
    assert lk._clock_shift([M("x", None, 1.0, 3.0)], [[r1]]) is None
    assert lk._clock_shift([a], [[r1]], [True]) is None
    assert lk._clock_shift([a], [[r1]], []).legacy == -990.0
    # Equal residual sums: the earlier start wins, whatever the list order.
    k = lk._clock_shift([M("a", 1000.0, 5.0, 10.0)], [[r2, r1]])
    assert k.legacy == -990.0
    with pytest.raises(ValueError):
        lk._clock_shift([a, b], [[r1]])
    with pytest.raises(IndexError):
        lk._clock_shift([a, c], [[r1], [r1]], [False])
    with pytest.raises(OverflowError):
        lk._clock_shift([M("a", INF, 1.0, 1.0)], [[r1]])
    with pytest.raises(ValueError):
        lk._clock_shift([M("a", NAN, 1.0, 1.0)], [[r1]])


def test_clock_gap_table():
    f = R("s", "f", 100.0, 50.0, 1000.0)
    assert lk._clock_gap({f}, -905) == 5
    assert lk._clock_gap({dataclasses.replace(f, creation_time=1055.0)}, -905) == 0
    assert lk._clock_gap({f}, None) is None and lk._clock_gap(set(), -905) is None
    assert lk._clock_gap({R("s", "f", 100.0, 50.0)}, -905) is None
    assert lk._clock_gap({f}, INF) is None

    def gaps(*g):
        return {R("s", str(x), 0.0, 1e6, float(-x)) for x in g}

    assert lk._clock_gap(gaps(3, 5, 400), 0.0) == 5 and lk._clock_gap(gaps(3, 5), 0.0) == 4
    with pytest.raises(TypeError):
        lk._clock_gap({R("s", "f", "x", 50.0, 1000.0)}, 1.0)


def scenario():
    r1 = R("rec", "r1.wav", 100.0, 600.0, 5000.0, 0.0, 0.012)
    r2 = R("rec", "r2.wav", 800.0, 300.0, 5700.0, 0.0, 0.012)
    clips = [
        M("A", 5450.0, 20.0, 450.0),   # only r1 holds it: the anchor, k = -4900
        M("B", 5471.0, 10.0, None),    # starts 1 s after A ends: follows A
        M("C", 5481.5, 5.0, None),     # follows B
        M("D", 5800.0, 30.0, 100.0),   # both hold it; the clock names r2
        M("E", 6000.0, 4.0, None),     # far from D: by clock
        M("F", None, 3.0, 2.0),        # no clock, two candidates: not placed
    ]
    return clips, [r1, r2]


def as_tuple(p):
    return ([(x.clip_id, x.offset_sec, x.how, x.recording, x.legacy_offset_sec) for x in p.placed],
            p.fits, p.with_reading, p.clock_gap_sec)


def same_placement(got, want):
    g, w = as_tuple(got), as_tuple(want)
    assert len(g[0]) == len(w[0]), (g, w)
    for x, y in zip(g[0], w[0]):
        assert all(same(a, b) for a, b in zip(x, y)), (x, y)
    assert all(same(a, b) for a, b in zip(g[1:], w[1:])), (g, w)


def to_ref(obj):
    if isinstance(obj, lk.MuteClip):
        return ref.MuteClip(*dataclasses.astuple(obj))
    if isinstance(obj, lk.RecordingFile):
        return ref.RecordingFile(*dataclasses.astuple(obj))
    return [to_ref(x) for x in obj]


def test_place_camera_scenario():
    clips, files = scenario()
    got = lk.place_camera(clips, files, nudge_sec=0.5, fps=25)
    placed = {p.clip_id: p for p in got.placed}
    assert [p.clip_id for p in got.placed] == ["A", "B", "C", "D", "E"]
    assert (got.fits, got.with_reading, got.clock_gap_sec) == (2, 3, 0.0)
    assert placed["A"].how == "stopwatch" and placed["A"].recording == "r1.wav"
    assert placed["A"].offset_sec == pytest.approx(100 + 450 + 0.75 * 0.012 + 0.5)
    assert placed["B"].how == "follows" and placed["B"].offset_sec == pytest.approx(placed["A"].offset_sec + 20)
    assert placed["C"].offset_sec == pytest.approx(placed["A"].offset_sec + 30)
    assert placed["D"].recording == "r2.wav" and placed["D"].offset_sec == pytest.approx(900 + 0.004 + 0.5)
    assert (placed["E"].how, placed["E"].offset_sec, placed["E"].legacy_offset_sec) == ("clock", 1100.0, 1100.0)
    same_placement(got, ref.place_camera(to_ref(clips), to_ref(files), nudge_sec=0.5, fps=25))


def anchors_and(y, start=0.0):
    """Two identical anchors fixing k = -900 and the clip `y`, one long recording."""
    r = R("s", "r", start, 10**5 * 1.0)
    return [M("x1", 1000.0, 1.0, 100.0), M("x2", 1000.0, 1.0, 100.0), y], [r]


@pytest.mark.parametrize("name, clips_files, placed_y", [
    ("residual 3.0 passes", anchors_and(M("y", 1103.0, 1.0, 200.0)), True),
    ("residual above 3.0 fails", anchors_and(M("y", 1103.0000001, 1.0, 200.0)), False),
    # Unix-time magnitudes: the float legacy residual is just above 3.0, the exact one just
    # below. Only a float creation time runs the legacy test.
    ("int creation time", ([M("x1", 1700227257, 1.0, 208.7), M("x2", 1700227257, 1.0, 208.7),
                            M("y", 1700228245, 1.0, 1199.6999999503143)], [R("s", "r", 12.345678, 5000.0)]), True),
    ("float creation time", ([M("x1", 1700227257, 1.0, 208.7), M("x2", 1700227257, 1.0, 208.7),
                              M("y", 1700228245.0, 1.0, 1199.6999999503143)], [R("s", "r", 12.345678, 5000.0)]), False),
])
def test_place_camera_residuals(name, clips_files, placed_y):
    clips, files = clips_files
    got = lk.place_camera(clips, files)
    assert ("y" in [p.clip_id for p in got.placed]) is placed_y
    same_placement(got, ref.place_camera(to_ref(clips), to_ref(files)))


def test_place_camera_blocked_and_unplaceable():
    r = R("s", "r", 0.0, 100.0)
    blocked = R("s", "bad", NAN, 100.0)
    no_clock = [M("a", None, 1.0, 10.0)]
    assert [p.clip_id for p in lk.place_camera(no_clock, [r]).placed] == ["a"]
    # A blocked recording that may hold the reading makes it ambiguous.
    assert lk.place_camera(no_clock, [r, blocked]).placed == []
    # Every timed clip ambiguous: no shift, so none is placed by reading, even with one candidate.
    got = lk.place_camera([M("a", 50.0, 1.0, 10.0), M("b", 70.0, 1.0, None)], [r, blocked])
    assert as_tuple(got) == ([], 0, 1, None)
    # No reading at all.
    assert as_tuple(lk.place_camera([M("a", 50.0, 1.0, None)], [r])) == ([], 0, 0, None)
    # A reading at duration + 1.0 names the recording; just above, none.
    assert lk.place_camera([M("a", None, 1.0, 101.0)], [r]).fits == 1
    assert lk.place_camera([M("a", None, 1.0, 101.0000001)], [r]).fits == 0
    # fps refused: nothing can be placed.
    assert lk.place_camera(no_clock, [r], fps=0).fits == 0
    with pytest.raises(TypeError):
        lk.place_camera(no_clock, [r], 0.5)


def test_follow_gap_bounds_fall_back_to_the_clock():
    r = R("s", "r", 0.0, 1000.0)
    for gap, how in ((-2.0, "clock"), (3.5, "clock"), (-1.99, "follows"), (3.49, "follows")):
        clips = [M("a", 1000.0, 10.0, 100.0), M("b", 1010.0 + gap, 5.0, None)]
        got = lk.place_camera(clips, [r], nudge_sec=0.5)
        assert got.placed[1].how == how
        # The nudge moves readings and successions, never clock positions.
        if how == "clock":
            assert got.placed[1].offset_sec == 1010.0 + gap - 900.0
        else:
            assert got.placed[1].offset_sec == 110.5


numbers = st.one_of(
    st.floats(-50, 2000, allow_nan=False).map(lambda x: round(x, 2)),
    st.integers(-50, 2000),
    st.sampled_from([NAN, INF, None]),
)


@st.composite
def cameras(draw):
    n_files = draw(st.integers(0, 4))
    files = []
    for i in range(n_files):
        files.append(ref.RecordingFile(
            "s", f"r{i}", draw(st.sampled_from([0.0, 0, 300.0, 650.5, 1200, NAN])),
            draw(st.sampled_from([600.0, 300, 900.25, 0.0])),
            draw(st.one_of(st.none(), st.floats(9000, 12000).map(lambda x: round(x, 1)))),
            0.0, draw(st.sampled_from([0.0, 0.012, -0.3]))))
    shift = draw(st.sampled_from([-9000.0, -9000, Fraction(-18001, 2)]))
    clips = []
    chain = draw(st.booleans())  # clips shot one after another, as successions need
    for i in range(draw(st.integers(0, 6))):
        c = draw(st.one_of(st.none(), st.floats(0, 1000).map(lambda x: round(x, 2)), st.integers(0, 1000),
                           st.fractions(0, 1000, max_denominator=8)))
        if chain and clips and clips[-1].creation_time is not None and math.isfinite(clips[-1].creation_time):
            ct = (clips[-1].creation_time + clips[-1].duration_sec
                  + draw(st.sampled_from([-2.0, -1, 0.5, 3, 3.5, 40.0])))
            # Without a reading, or with the one a file at 0 s gives on the camera's clock.
            c = draw(st.sampled_from([None, ct - 9000 if 0 <= ct - 9000 <= 600 else None]))
        else:
            ct = draw(st.one_of(st.none(), st.sampled_from([NAN]),
                                st.floats(9000, 11000).map(lambda x: round(x, 1)), st.integers(9000, 11000)))
        clips.append(ref.MuteClip(f"c{i}", ct, draw(st.sampled_from([5.0, 20, 61.5])), c))
    return clips, files, draw(st.sampled_from([0.0, 0.5])), draw(st.sampled_from([1.0, 25, 29.97]))


def to_module(objs):
    return [lk.MuteClip(*dataclasses.astuple(o)) if isinstance(o, ref.MuteClip)
            else lk.RecordingFile(*dataclasses.astuple(o)) for o in objs]


@given(cameras())
def test_place_camera_agrees_with_the_statement(camera):
    clips, files, nudge, fps = camera
    want = ref.place_camera(clips, files, nudge_sec=nudge, fps=fps)
    got = lk.place_camera(to_module(clips), to_module(files), nudge_sec=nudge, fps=fps)
    same_placement(got, want)
    cands = [[f for f in files if c.c_sec is not None and lk._may_hold(f, c.c_sec)] for c in clips]
    try:
        k_want = ref._clock_shift(clips, cands)
    except (ValueError, OverflowError, TypeError) as e:
        with pytest.raises(type(e)):
            lk._clock_shift(to_module(clips), [to_module(x) for x in cands])
        return
    k_got = lk._clock_shift(to_module(clips), [to_module(x) for x in cands])
    assert (k_got is None and k_want is None) or (same(k_got.legacy, k_want.legacy) and same(k_got.exact, k_want.exact))


def test_rank_sources():
    # Five clips with k = -1000 (start - k = 1000); a source's one recording holds the
    # first n readings, and its creation stamp lies `gap` before that.
    clips = [M(f"c{i}", 1000.0 + 10 * i, 1.0, 10.0 * i) for i in range(5)]

    def files(n, gap=None):
        return [R("s", "r", 0.0, 10.0 * (n - 1), None if gap is None else 1000.0 - gap)]

    ranked = lk.rank_sources(clips, {"three": files(3), "five": files(5), "four": files(4)})
    assert [s for s, _ in ranked] == ["five", "four", "three"]
    assert [p.fits for _, p in ranked] == [5, 4, 3]
    assert [s for s, _ in lk.rank_sources(clips, {"none": files(5), "g200": files(5, 200.0)})] == ["g200", "none"]
    for a, b, order in ((91.0, 89.0, ["b", "a"]), (90.0, 150.0, ["a", "b"]), (150.0, 90.0, ["a", "b"]),
                        (31.0, 29.0, ["b", "a"])):
        got = lk.rank_sources(clips, {"a": files(5, a), "b": files(5, b)})
        assert [s for s, _ in got] == order, (a, b)
        assert {p.clock_gap_sec for _, p in got} == {a, b}
    assert lk.rank_sources(clips, {}) == []
    with pytest.raises(TypeError):
        lk.rank_sources(clips, {}, 0.5)
    # A mapping changed while it is read: Python's own error.
    d = {"a": files(5), "b": files(4)}
    with pytest.raises(RuntimeError):
        lk.rank_sources(clips, _Mutating(d))


class _Mutating:
    def __init__(self, d):
        self.d = d

    def items(self):
        for k, v in self.d.items():
            self.d["x" + k] = v
            yield k, v
