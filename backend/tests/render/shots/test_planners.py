"""Shots and gaps of a cut sequence: the frame-exact planner over mapped spans, the legacy planner
over (start, end, clip) triples, the choice between them, and the order of the callbacks."""
import math
from fractions import Fraction
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

import shots_reference as ref
from vontra_ko.modules.cuts import document
from vontra_ko.modules.cuts.document import Cut, CutSequence, Zoom
from vontra_ko.modules.render import shots

EXACT = "Mapped grids require exact rational values"
FRAMES = "Mapped frame indices must be integers"
CALLBACK = "Mapped callback differs from the canonical session grid"


def exact_frames(rate):
    """The session's seconds-to-frame callback on an exact grid, rounding half to even."""
    def to_frames(seconds):
        return round((Fraction(repr(seconds)) if isinstance(seconds, float) else Fraction(seconds)) * rate)
    return to_frames


def span(f0, f1, source=0, name="A001", rate=25, origin=0):
    return shots.MappedVideoSpan(f0, f1, source, rate, origin, f"media/{name}.MOV", name, f"{name}#id", f"h-{name}")


class Clip:
    def __init__(self, name):
        self.file_path, self.name = f"media/{name}.MOV", name


def cuts(*items):
    """Cuts from (start seconds, device) or (start, device, zoom direction, amount)."""
    out = []
    for start, device, *zoom in items:
        out.append(Cut(t_start_sec=start, device_id=device,
                       zoom=Zoom(dir=zoom[0], amount=zoom[1], source="auto") if zoom else None))
    return CutSequence(cuts=out)


def shot_rows(result):
    """Shots as (device, clip, out_f0, out_f1, source frame, zoom percentages) and gaps as tuples."""
    found, gaps = result
    return ([(s.device_id, s.clip_name, s.out_f0, s.out_f1, s.source_in_frame, s.zoom_percent) for s in found],
            [(g.out_f0, g.out_f1, g.device_id) for g in gaps])


def mapped(seq, spans, scope=(0, 4), bounds=(0, 100), rate=25, rotations=None, reframes=None):
    return shots.shots_for_sequence(seq, spans, rotations or {}, exact_frames(rate), scope[0], scope[1], rate,
                                    reframes, editorial_frame_bounds=bounds)


FLAT = (100.0, 100.0)


@pytest.mark.parametrize("seq, spans, scope, bounds, want_shots, want_gaps", [
    # A gap between two spans; the second shot starts at its span's own first source frame.
    (cuts((0.0, "A")), {"A": [span(0, 40), span(60, 200, 7)]}, (0, 4), (0, 100),
     [("A", "A001", 0, 40, 0, FLAT), ("A", "A001", 60, 100, 7, FLAT)], [(40, 60, "A")]),
    # A trim from frame 30 inside a span from frame 0 at source 500.
    (cuts((0.0, "A")), {"A": [span(0, 200, 500)]}, (1.2, 4), (0, 100),
     [("A", "A001", 0, 70, 530, FLAT)], []),
    # A device without spans: one gap over the cut's clipped range.
    (cuts((0.0, "A"), (2.0, "B")), {"A": [span(0, 100)]}, (0, 4), (0, 100),
     [("A", "A001", 0, 50, 0, FLAT)], [(50, 100, "B")]),
    # The first cut reaches back to full_start, a later cut before it is clamped, the last runs to full_end.
    (cuts((0.2, "B"), (0.0, "A"), (2.0, "C")), {d: [span(0, 100, name=d)] for d in "ABC"}, (0.4, 4), (10, 100),
     [("B", "B", 0, 40, 10, FLAT), ("C", "C", 40, 90, 50, FLAT)], []),
    # Two later cuts whose starts round to one frame: the earlier one is empty.
    (cuts((0.0, "A"), (1.0, "B"), (1.01, "C")), {d: [span(0, 100, name=d)] for d in "ABC"}, (0, 4), (0, 100),
     [("A", "A", 0, 25, 0, FLAT), ("C", "C", 25, 100, 25, FLAT)], []),
    # Zoom ramps over the whole cut; a span boundary splits it where the percentages meet.
    (cuts((0.0, "A", "in", 20)), {"A": [span(0, 100)]}, (0, 4), (0, 100),
     [("A", "A001", 0, 100, 0, (100.0, 120.0))], []),
    (cuts((0.0, "A", "in", 20)), {"A": [span(0, 50), span(50, 100, 50, "A002")]}, (0, 4), (0, 100),
     [("A", "A001", 0, 50, 0, (100.0, 110.0)), ("A", "A002", 50, 100, 50, (110.0, 120.0))], []),
    (cuts((0.0, "A", "out", 20)), {"A": [span(0, 100)]}, (0, 2), (0, 100),
     [("A", "A001", 0, 50, 0, (120.0, 110.0))], []),
    (cuts((0.0, "A", "none", 20)), {"A": [span(0, 100)]}, (0, 4), (0, 100), [("A", "A001", 0, 100, 0, FLAT)], []),
    (cuts((0.0, "A", "in", 0)), {"A": [span(0, 100)]}, (0, 4), (0, 100), [("A", "A001", 0, 100, 0, FLAT)], []),
    # No cuts, or an empty trim: nothing.
    (cuts(), {"A": [span(0, 100)]}, (0, 4), (0, 100), [], []),
    (cuts((0.0, "A")), {"A": [span(0, 100)]}, (2, 2.0), (0, 100), [], []),
])
def test_mapped_planner(seq, spans, scope, bounds, want_shots, want_gaps):
    result = mapped(seq, spans, scope, bounds)
    assert shot_rows(result) == (want_shots, want_gaps)
    assert result == ref.mapped_shots(seq, spans, {}, exact_frames(25), *scope, 25, None, bounds)


def test_mapped_shot_fields():
    (one,), _ = mapped(cuts((0.0, "A", "in", 20)), {"A": [span(0, 100, 1001, rate=Fraction(30000, 1001))]},
                       scope=(0, 1), bounds=(0, 100), rate=Fraction(30000, 1001), rotations={("A", "A001"): 90})
    assert one.clip_path == Path("media/A001.MOV") and one.rotation == 90 and one.plan_hash == "h-A001"
    assert one.src_start_s == 33.40003333333333 == float(Fraction(1001 * 1001, 30000))
    assert (one.zoom_a, one.zoom_b) == (1.0, (100.0 + 20.0 * (30 / 100)) / 100)
    (other,), _ = mapped(cuts((0.0, "A")), {"A": [span(0, 100, name="A002")]}, rotations={("A", "A001"): 90})
    assert other.rotation == 0 and other.reframe is None


class Odd:
    def __len__(self):
        raise TypeError("no length")


@pytest.mark.parametrize("change, message", [
    ({"rate": 25.0}, EXACT),
    ({"rate": True}, EXACT),
    ({"rate": 0}, "Mapped frame rate must be positive"),
    ({"spans": {"A": [(0, 100, Clip("A001"))]}}, "Mapped and undeclared legacy grids cannot be mixed"),
    ({"spans": {"A": [(0, 100, Clip("A001"))]}, "rate": 25.0}, EXACT),
    ({"spans": {"A": [span(0, 100), (100, 200, Clip("A001"))]}}, "Mapped and undeclared legacy grids cannot be mixed"),
    ({"spans": {"A": [span(0, 100, rate=50)]}}, "Mapped spans require the same canonical rate and origin"),
    ({"spans": {"A": [span(0, 100)], "B": [span(0, 100, origin=1)]}},
     "Mapped spans require the same canonical rate and origin"),
    ({"spans": {"A": [span(0, 100), span(99, 250)]}}, "Mapped spans must be ordered without overlaps"),
    ({"bounds": None}, "Mapped shots require original editorial_frame_bounds"),
    ({"bounds": (0,)}, "Mapped shots require original editorial_frame_bounds"),
    ({"bounds": (0, 50, 100)}, "Mapped shots require original editorial_frame_bounds"),
    ({"bounds": Odd()}, "Mapped shots require original editorial_frame_bounds"),
    ({"bounds": (0.0, 100)}, FRAMES),
    ({"bounds": (0, True)}, FRAMES),
    ({"bounds": (100, 100)}, "Original editorial bounds are reversed or empty"),
    ({"scope": (0.02, 4)}, CALLBACK),                      # 0.5 frames: half up gives 1, the grid 0
    ({"scope": (0, 4.2)}, "Trim exceeds original editorial bounds"),
    ({"scope": (-0.1, 4)}, "Trim exceeds original editorial bounds"),
    ({"scope": (math.nan, 4)}, "Mapped times must be finite seconds"),
    ({"scope": ("0", 4)}, "Mapped times must be finite seconds"),
    ({"seq": cuts((0.0, "A"), (1.06, "B"))}, CALLBACK),    # every cut start is checked, also with no result
    ({"seq": cuts((0.0, "A")), "scope": (2, 2)}, None),
    ({"frames": lambda s: 0.0}, FRAMES),
])
def test_mapped_refusals(change, message):
    half_up = lambda s: math.floor(Fraction(repr(s)) * 25 + Fraction(1, 2)) if isinstance(s, float) else s * 25
    args = dict(seq=cuts((0.0, "A")), spans={"A": [span(0, 100)], "B": [span(0, 100)]}, scope=(0, 4),
                bounds=(0, 100), rate=25, frames=half_up)
    args.update(change)
    call = lambda: shots.shots_for_sequence(args["seq"], args["spans"], {}, args["frames"], *args["scope"],
                                            args["rate"], editorial_frame_bounds=args["bounds"])
    if message is None:
        assert call() == ([], [])
        return
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


def test_overlaps_across_devices_and_touching_spans_are_fine():
    spans = {"A": [span(0, 100), span(100, 250, 100)], "B": [span(99, 250)]}
    assert shot_rows(mapped(cuts((0.0, "A"), (5.0, "B")), spans, scope=(0, 10), bounds=(0, 250)))[0] == [
        ("A", "A001", 0, 100, 0, FLAT), ("A", "A001", 100, 125, 100, FLAT), ("B", "A001", 125, 250, 26, FLAT)]


def test_big_frames_are_exact():
    rate, top = 25, 1970471674532523891
    seq = cuts((0.0, "A", "in", 100))
    spans = {"A": [span(972578765147237606, top, 2184223319036539964)]}
    found, gaps = mapped(seq, spans, scope=(0, Fraction(top, rate)), bounds=(0, top), rate=rate)
    (one,) = found
    assert 972578765147237606 / top == 0.4935766282344418
    assert one.zoom_percent == (100.0 + 100.0 * 0.4935766282344418, 200.0)
    assert one.src_start_s == float(Fraction(2184223319036539964, 25))
    assert gaps == [shots.Gap(0, 972578765147237606, "A")]
    (wide,), _ = mapped(cuts((0.0, "A")), {"A": [span(0, 10, 2184223319036539964, rate=30000)]}, scope=(0, 0.0002),
                        bounds=(0, 10), rate=30000)
    assert wide.src_start_s == 72807443967884.67


# ---- the legacy planner -------------------------------------------------------------------

def legacy(seq, spans, scope=(0.0, 10.0), rate=25.0, rotations=None, reframes=None):
    return shots.shots_for_sequence(seq, spans, rotations or {}, lambda s: round(s * 25), *scope, rate, reframes)


@pytest.mark.parametrize("seq, spans, scope, want_shots, want_gaps", [
    (cuts((0.0, "A"), (4.0, "B")), {"A": [(0, 250, Clip("A001"))]}, (0.0, 10.0),
     [("A", "A001", 0, 100, None, FLAT)], [(100, 250, "B")]),
    (cuts((3.0, "A"), (12.0, "B")), {"A": [(0, 250, Clip("A001"))], "B": [(0, 250, Clip("B001"))]}, (1.0, 10.0),
     [("A", "A001", 0, 225, None, FLAT)], []),
    (cuts((0.0, "A")), {"A": [(40, 60, Clip("A001"))]}, (0.0, 4.0),
     [("A", "A001", 40, 60, None, FLAT)], [(0, 40, "A"), (60, 100, "A")]),
    (cuts((0.0, "A")), {"A": [(50, 100, Clip("b")), (0, 50, Clip("a"))]}, (0.0, 4.0),
     [("A", "b", 50, 100, None, FLAT)], [(0, 50, "A")]),
    (cuts((0.0, "A", "in", 20)), {"A": [(0, 50, Clip("a")), (50, 100, Clip("b"))]}, (0.0, 4.0),
     [("A", "a", 0, 50, None, (100.0, 110.0)), ("A", "b", 50, 100, None, (110.0, 120.0))], []),
    (cuts((0.0, "A", "out", 20)), {"A": [(0, 100, Clip("a"))]}, (0.0, 4.0),
     [("A", "a", 0, 100, None, (120.0, 100.0))], []),
    (cuts(), {"A": [(0, 100, Clip("a"))]}, (0.0, 4.0), [], []),
])
def test_legacy_planner(seq, spans, scope, want_shots, want_gaps):
    result = legacy(seq, spans, scope)
    assert shot_rows(result) == (want_shots, want_gaps)
    assert result == ref.shots_for_sequence(seq, spans, {}, lambda s: round(s * 25), *scope, 25.0)
    for s in result[0]:
        assert s.plan_hash is None and s.clip_path == f"media/{s.clip_name}.MOV"


def test_legacy_numbers_follow_python():
    seq, clip = cuts((0.0, "A", "in", 20)), Clip("a")
    (one,), _ = legacy(seq, {"A": [(-50, 250, clip)]}, scope=(0.0, 4.0), rotations={("A", "a"): 180})
    assert (one.src_start_s, one.zoom_a, one.zoom_b, one.rotation) == (2.0, 1.0, 1.2, 180)
    (exact,), _ = legacy(seq, {"A": [(-50, 250, clip)]}, scope=(0.0, 4.0), rate=Fraction(25))
    assert exact.src_start_s == 2 and type(exact.src_start_s) is Fraction
    with pytest.raises(ZeroDivisionError):
        legacy(seq, {"A": [(0, 250, clip)]}, rate=0)


@pytest.mark.parametrize("entry, error, message", [
    ((0, 100), ValueError, "not enough values to unpack (expected 3, got 2)"),
    ((0, 100, Clip("a"), 1), ValueError, "too many values to unpack (expected 3)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_legacy_entries_unpack_as_python_does(entry, error, message):
    # The malformed entry comes first: the walk reads every entry from the start.
    with pytest.raises(error, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        legacy(cuts((0.0, "A")), {"A": [entry, (0, 250, Clip("a"))]})


def test_legacy_without_cuts_or_scope_never_calls_back():
    def no_calls(seconds):
        raise AssertionError("called")
    for seq, scope in ((cuts(), (0.0, 4.0)), (cuts((0.0, "A")), (4.0, 4.0))):
        assert shots.shots_for_sequence(seq, {}, {}, no_calls, *scope, 25.0) == ([], [])


# ---- callbacks ------------------------------------------------------------------------------

@pytest.fixture
def log(monkeypatch):
    entries = []

    class Resolved:
        def __init__(self, base):
            self.base = base

        def ask(self):
            entries.append(("ask", self.base))
            return ("ask", self.base)

    def resolve_reframe(base, cut):
        entries.append(("resolve", base, cut.device_id))
        return None if base is None else Resolved(base)

    monkeypatch.setattr(document, "resolve_reframe", resolve_reframe)
    return entries


def test_callback_order_of_the_frame_exact_planner(log):
    def to_frames(seconds):
        log.append(("frames", seconds))
        return exact_frames(25)(seconds)
    seq = cuts((2.0, "B"), (0.0, "A"), (3.0, "A"), (3.2, "B"))
    found, _ = shots.shots_for_sequence(seq, {"A": [span(0, 100)]}, {}, to_frames, 0.0, 4.0, 25, {"A": "wide"},
                                        editorial_frame_bounds=(0, 100))
    assert log == [("frames", 0.0), ("frames", 4.0), ("frames", 0.0), ("frames", 2.0), ("frames", 3.0),
                   ("frames", 3.2), ("resolve", "wide", "A"), ("ask", "wide"), ("resolve", None, "B"),
                   ("resolve", "wide", "A"), ("ask", "wide"), ("resolve", None, "B")]
    assert [s.reframe for s in found] == [("ask", "wide"), ("ask", "wide")]


def test_callback_order_of_the_legacy_planner(log):
    def to_frames(seconds):
        log.append(("frames", seconds))
        return round(seconds * 25)
    seq = cuts((2.0, "B"), (0.5, "A"), (2.0, "A"))
    shots.shots_for_sequence(seq, {"A": [(0, 100, Clip("a"))]}, {}, to_frames, 1.0, 4.0, 25.0, {"B": "tight"})
    assert log == [("frames", 1.0), ("frames", 2.0), ("resolve", None, "A"),
                   ("frames", 2.0), ("frames", 2.0),                     # B before A at 2.0: empty
                   ("frames", 2.0), ("frames", 4.0), ("resolve", None, "A")]


def test_callback_errors_pass_and_nothing_partial_escapes(log):
    class Stop(Exception):
        pass

    def to_frames(seconds):
        if seconds == 3.0:
            raise Stop
        return round(seconds * 25)
    for bounds in (None, (0, 100)):
        with pytest.raises(Stop):
            shots.shots_for_sequence(cuts((0.0, "A"), (3.0, "A")), {"A": [span(0, 100)] if bounds else []}, {},
                                     to_frames, 0.0, 4.0, 25, editorial_frame_bounds=bounds)


# ---- properties -----------------------------------------------------------------------------

@st.composite
def edits(draw):
    rate = draw(st.sampled_from([Fraction(25), Fraction(30000, 1001), Fraction(24000, 1001)]))
    full_start = draw(st.integers(0, 50))
    full_end = full_start + draw(st.integers(1, 400))
    lanes = {}
    for device in draw(st.lists(st.sampled_from("ABC"), unique=True, min_size=1, max_size=3)):
        edges = sorted(draw(st.lists(st.integers(0, full_end + 20), unique=True, max_size=8)))
        lanes[device] = [span(a, b, draw(st.integers(0, 1000)), rate=rate) for a, b in zip(edges[::2], edges[1::2])]
    grid = [Fraction(f) / rate for f in range(full_start, full_end + 1)]
    scope = sorted(draw(st.lists(st.sampled_from(grid), min_size=2, max_size=2, unique=True)))
    starts = draw(st.lists(st.integers(0, 4 * full_end + 40), min_size=1, max_size=8))
    seq = CutSequence(cuts=[Cut(t_start_sec=float(Fraction(f, 4) / rate), device_id=draw(st.sampled_from("ABC")),
                                zoom=draw(st.sampled_from([None, Zoom(dir="in", amount=20, source="auto"),
                                                           Zoom(dir="out", amount=7.5, source="auto")])))
                            for f in starts])
    return seq, lanes, rate, (full_start, full_end), scope


@given(edits())
def test_mapped_shots_tile_each_cut(edit):
    seq, lanes, rate, bounds, scope = edit
    to_frames = exact_frames(rate)
    try:
        want = ref.mapped_shots(seq, lanes, {}, to_frames, *scope, rate, None, bounds)
    except ValueError as e:
        with pytest.raises(ValueError, match=f"^{e}$"):
            shots.shots_for_sequence(seq, lanes, {}, to_frames, *scope, rate, editorial_frame_bounds=bounds)
        return
    found, gaps = shots.shots_for_sequence(seq, lanes, {}, to_frames, *scope, rate, editorial_frame_bounds=bounds)
    assert (found, gaps) == want
    assert [s.zoom_percent for s in found] == [s.zoom_percent for s in want[0]]
    pieces = sorted([(s.out_f0, s.out_f1) for s in found] + [(g.out_f0, g.out_f1) for g in gaps])
    start, end = to_frames(scope[0]), to_frames(scope[1])
    if pieces:
        assert pieces[0][0] == max(bounds[0], start) - start and pieces[-1][1] == min(bounds[1], end) - start
        assert all(a[1] == b[0] for a, b in zip(pieces, pieces[1:]))
    assert [s.out_f0 for s in found] == sorted(s.out_f0 for s in found)
    for s in found:
        (owner,) = [p for p in lanes[s.device_id] if p.out_f0 <= s.out_f0 + start < p.out_f1]
        assert s.source_in_frame == owner.source_in_frame + s.out_f0 + start - owner.out_f0
        assert s.src_start_s == float(s.source_in_frame / rate)
    # A span boundary inside a cut: the zoom percentages meet.
    cut_frames = {to_frames(c.t_start_sec) - start for c in seq.cuts}
    for a, b in zip(found, found[1:]):
        if a.device_id == b.device_id and a.out_f1 == b.out_f0 and b.out_f0 not in cut_frames:
            assert a.zoom_percent[1] == b.zoom_percent[0]


@given(edits(), st.randoms(use_true_random=False))
def test_legacy_matches_the_statement(edit, rnd):
    seq, lanes, rate, _, scope = edit
    triples = {d: [(s.out_f0, s.out_f1, Clip(f"{d}{i}")) for i, s in enumerate(spans)] for d, spans in lanes.items()}
    for spans in triples.values():
        rnd.shuffle(spans)
    to_frames = exact_frames(rate)
    args = (seq, triples, {}, to_frames, float(scope[0]), float(scope[1]), float(rate))
    found, gaps = shots.shots_for_sequence(*args)
    want = ref.shots_for_sequence(*args)
    assert (found, gaps) == want and [s.zoom_percent for s in found] == [s.zoom_percent for s in want[0]]


def test_legacy_reads_a_lane_changed_during_the_walk():
    def run(planner):
        lane = []

        class Growing:
            file_path = "media/a.MOV"

            @property
            def name(self):
                lane[1:] = [(40, 70, Clip("b")), (70, 100, Clip("c"))]
                return "a"
        lane[:] = [(0, 40, Growing()), (40, 100, Clip("x"))]
        seq = cuts((0.0, "A"), (2.0, "A"))
        return planner(seq, {"A": lane}, {}, lambda s: round(s * 25), 0.0, 4.0, 25.0)
    found, gaps = run(shots.shots_for_sequence)
    assert (found, gaps) == run(ref.shots_for_sequence)
    assert [s.clip_name for s in found] == ["a", "b", "b", "c"] and gaps == []


def test_shots_carry_the_reframe_modules_requests():
    from vontra_ko.modules.cuts import reframe
    base = document.Reframe(scale=120.0, x=0.1)
    for bounds, spans in (((0, 100), [span(0, 100)]), (None, [(0, 100, Clip("A001"))])):
        found, _ = shots.shots_for_sequence(cuts((0.0, "A"), (2.0, "B")), {"A": spans, "B": spans}, {},
                                            exact_frames(25), 0, 4, 25, {"A": base}, editorial_frame_bounds=bounds)
        assert [s.reframe for s in found] == [reframe.Ask(scale=120.0, x=0.1, y=0.0, rotation=0.0), None]
