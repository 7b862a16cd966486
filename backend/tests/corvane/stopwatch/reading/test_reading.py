import math
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import stopwatch_reference as ref
from record_compare import record_values, same, same_record
from vontra_ko.modules.corvane.stopwatch import reading


@pytest.mark.parametrize("text, value, res", [
    ("12:34", 754.0, 1.0),
    (" |12:34.5| ", 754.5, 0.1),
    ("12:34.", 754.0, 1.0),
    ("12:34,05", 754.05, 0.01),
    ("12:34,5", 754.5, 0.1),
    ("1:02:03.4", 3723.4, 0.1),
    ("75:10", 4510.0, 1.0),
    ("00:00", 0.0, 1.0),
    ("99:59:59.9", 359999.9, 0.1),
    ("99:59.99", 5999.99, 0.01),
    ("\x1c12:34\u00a0", 754.0, 1.0),
    ("01:02:03.45", None, None),
    ("1:60:00", None, None),
    ("12:60", None, None),
    ("5:07", None, None),
    ("123:45:00", None, None),
    ("12:34.567", None, None),
    ("12: 34", None, None),
    (" |\t12:34", None, None),
    ("\u0661\u0662:\u0663\u0664", None, None),
    ("", None, None),
])
def test_parse_time(text, value, res):
    got = reading.parse_time(text)
    if value is None:
        assert got is None
    else:
        assert (type(got.value_sec), got.value_sec, got.resolution_sec) == (float, value, res)
        assert got.text is text


def test_parse_time_refuses_what_is_not_text():
    with pytest.raises(AttributeError):
        reading.parse_time(None)
    with pytest.raises(TypeError):
        reading.parse_time(b"12:34")
    with pytest.raises(TypeError):
        reading.parse_time()
    assert reading.parse_time(text="12:34").value_sec == 754.0


@pytest.mark.parametrize("a, b, want", [
    ((0, 0, 10, 10), (0, 0, 10, 10), 1.0),
    ((0, 0, 10, 10), (10, 0, 5, 5), 0.0),           # touching along an edge
    ((0, 0, 10, 10), (30, 30, 5, 5), 0.0),          # apart
    ((0, 0, 10, 10), (0, 0, 10, 5), 0.5),           # half the area, inside
    ((1, 1, 0, 0), (1, 1, 0, 0), 0.0),              # zero area
    ((0.5, 0.25, 4.0, 2.0), (1.5, 0.75, 4.0, 2.0), ref._overlap((0.5, 0.25, 4.0, 2.0), (1.5, 0.75, 4.0, 2.0))),
    ([0, 0, 3, 3], (1, 1, 3, 3, 99), 4 / 14),       # a fifth number is not read
    ((0, 0, Fraction(1, 3), 1), (0, 0, 1, 1), Fraction(1, 3)),
    ((0, 0, 2**60, 1), (0, 0, 2**60, 1), 1.0),
])
def test_overlap(a, b, want):
    got = reading._overlap(a, b)
    assert same(got, want) and same(reading._overlap(b, a), ref._overlap(b, a))


def test_overlap_needs_four_numbers():
    with pytest.raises(IndexError):
        reading._overlap((0, 0, 1), (0, 0, 1, 1))


def samples(module, rows):
    """rows of (t, v, r[, text[, box]])"""
    out = []
    for row in rows:
        t, v, r = row[:3]
        text = row[3] if len(row) > 3 else f"{v}"
        box = row[4] if len(row) > 4 else None
        out.append(module.Sample(t, module.TimeText(v, r, text), box))
    return out


def counter(n, offset=50.0, step=1.0, dt=0.7, start=0.0):
    """n samples of a counter running with the clip, displayed with `step`."""
    rows = []
    for i in range(n):
        t = start + i * dt
        v = math.floor((offset + t) / step) * step
        rows.append((t, round(v, 2), step))
    return rows


def misreads(n, seed=1):
    return [(0.3 * i, 4000.0 + 97.0 * i + seed, 1.0) for i in range(n)]


FIT_CASES = {
    "9 agreeing": (counter(9), None),
    "10 agreeing": (counter(10), (10, 10)),
    "12 of 20": (counter(12) + misreads(8), (20, 12)),
    "10 of 17": (counter(10) + misreads(7), None),
    "9 of 10": (counter(9) + misreads(1), None),
    "nan t among 50": (counter(49) + [(math.nan, 60.0, 1.0)], None),
    "inf v among 50": (counter(25) + [(3.0, math.inf, 1.0)] + counter(24), None),
    "step 0.5": (counter(12, step=1.0)[:11] + [(1.0, 51.0, 0.5)], None),
    "standing": ([(0.01 * i, 20.0, 1.0) for i in range(12)], None),
    # A counter that runs backwards never agrees with itself; one that jumps halfway has no
    # 60 % majority; one that jumps late is read from the part before the jump.
    "runs backwards": ([(0.7 * i, 500.0 - 0.7 * i, 0.1) for i in range(20)], None),
    "jumps halfway": (counter(10) + counter(10, offset=900.0, start=7.0), None),
    "jumps late": (counter(14) + counter(6, offset=900.0, start=9.8), (20, 14)),
    "mixed steps": (counter(12, offset=100.03, step=0.1) + counter(12, offset=100.03, step=0.01, start=0.33), (24, 24)),
}


@pytest.mark.parametrize("name", FIT_CASES)
def test_fit_counter_table(name):
    rows, want = FIT_CASES[name]
    got = reading.fit_counter(samples(reading, rows))
    assert same_record(got, ref.fit_counter(samples(ref, rows))) if got else got is ref.fit_counter(samples(ref, rows))
    if want is None:
        assert got is None
    else:
        assert (got.n_read, got.n_keep) == want


def test_fit_counter_worked_example():
    rows = [(0.5 * i, 100 + 0.5 * i, 0.1, f"t{i}", (i, 0, 5, 5)) for i in range(12)]
    got = reading.fit_counter(samples(reading, rows))
    assert record_values(got) == [100.05, 99.99999999999432, 12, 12, 0.1, 2.5, "t5", (5, 0, 5, 5)]


def test_fit_counter_mixed_steps_prove_with_the_finest():
    rows = FIT_CASES["mixed steps"][0]
    got = reading.fit_counter(samples(reading, rows))
    assert got.width_ms <= 10.0 + 1e-9 and got.resolution_sec == 0.01


def test_fit_counter_two_equal_regions():
    # Ten samples at offset [10, 11), ten at [20, 21): equally near the median, the lower wins;
    # one stray sample above moves the median, and the upper region wins.
    low = [(i, 10.0 + i, 1.0) for i in range(10)]
    high = [(i, 20.0 + i, 1.0) for i in range(10)]
    try:
        reading.MIN_KEEP_FRACTION = 0.4
        assert reading.fit_counter(samples(reading, low + high)).c_sec == 10.5
        assert reading.fit_counter(samples(reading, low + high + [(0.0, 35.0, 1.0)])).c_sec == 20.5
    finally:
        reading.MIN_KEEP_FRACTION = 0.6


def test_fit_counter_keeps_the_callers_objects_and_raises_on_malformed_samples():
    rows = [(i, 30 + i, 1.0) for i in range(12)]
    got = reading.fit_counter(samples(reading, rows))
    assert type(got.proof_t_sec) is int and type(got.c_sec) is float
    with pytest.raises(TypeError):
        reading.fit_counter(samples(reading, [("x", 1.0, 1.0)] * 10))
    # A string step is no display step: nothing, not an error.
    assert reading.fit_counter(samples(reading, [(i, 30 + i, "1.0") for i in range(12)])) is None
    with pytest.raises(AttributeError):
        reading.fit_counter([object()] * 10)


def test_fit_counter_rounds_endpoints_as_round_does():
    # 4582.65 - 153.041 rounds to 4429.608999999999, never 4429.609.
    rows = [(153.041 + i, 4582.65 + i, 0.01) for i in range(12)]
    got = reading.fit_counter(samples(reading, rows))
    assert same_record(got, ref.fit_counter(samples(ref, rows)))


@st.composite
def counters(draw):
    offset = draw(st.floats(0, 9000, allow_nan=False))
    step = draw(st.sampled_from([1.0, 0.1, 0.01]))
    dt = draw(st.sampled_from([0.04, 0.28, 0.5, 1.0, 1.9]))
    n = draw(st.integers(0, 40))
    rows = []
    for i in range(n):
        t = round(i * dt + draw(st.floats(0, 0.02)), 3)
        if draw(st.integers(0, 9)) < 3:  # misread
            v = draw(st.floats(0, 20000, allow_nan=False))
            rows.append((t, v, draw(st.sampled_from([1.0, 0.1, 0.01]))))
        else:
            rows.append((t, math.floor((offset + t) / step + 1e-9) * step, step))
    return draw(st.permutations(rows))


@given(counters())
def test_fit_counter_agrees_with_the_statement(rows):
    got = reading.fit_counter(samples(reading, rows))
    want = ref.fit_counter(samples(ref, rows))
    assert (got is None and want is None) or same_record(got, want)


def frames_of(tracks, times, jitter=0):
    """Frames holding, at each time, one text per track: (track's offset, box or None)."""
    frames = []
    for i, t in enumerate(times):
        texts = []
        for offset, box in tracks:
            v = offset + t
            text = f"{int(v // 60):02d}:{int(v % 60):02d}.{int(v * 10) % 10}"
            texts.append((text, None if box is None else (box[0] + (i % 3) * jitter, box[1], box[2], box[3])))
        frames.append((t, texts))
    return frames


TIMES = [0.28 * i for i in range(30)]

READ_CASES = {
    "no frames": ([], None),
    "no counter text": ([(0.0, [("hello", None), ("12", (0, 0, 1, 1))])], None),
    "one moving counter": (frames_of([(83.45, (100, 50, 200, 60))], TIMES, jitter=5), 30),
    "two counters, more samples win": (
        frames_of([(10.0, (0, 0, 50, 20))], TIMES[:15]) + frames_of([(500.0, (300, 300, 50, 20))], TIMES), 30),
    "box-less texts chain by position": (frames_of([(40.0, None), (900.0, None)], TIMES), 30),
}


@pytest.mark.parametrize("name", READ_CASES)
def test_read_frames_table(name):
    frames, n_keep = READ_CASES[name]
    got = reading.read_frames(frames)
    want = ref.read_frames(frames)
    assert (got is None and want is None) or same_record(got, want)
    assert (got.n_keep if got else None) == n_keep


def test_read_frames_tracks():
    a = (0.0, 0.0, 10.0, 10.0)
    # 0.2 exactly continues the track; just below opens a new one.
    exactly = (0.0, 0.0, 2.0, 10.0)
    assert reading._overlap(exactly, a) == 0.2
    below = (0.0, 0.0, 1.9999999, 10.0)

    def track_count(boxes):
        frames = [(float(i), [("00:%02d" % (10 + i), b)]) for i, b in enumerate(boxes)]
        return len({s for s in _tracks(frames)})

    assert track_count([a, exactly]) == 1
    assert track_count([a, below]) == 2

    # Two texts of one frame competing for one track: the first takes it.
    frames = [(0.0, [("00:10", a)]), (1.0, [("00:11", a), ("00:41", a)])]
    assert _tracks(frames) == [0, 0, 1]
    # Equal scores go to the track opened first; a frame listed early but timed late comes last.
    frames = [(3.0, [("00:13", (5, 0, 10, 10))]), (1.0, [("00:11", (0, 0, 10, 10)), ("00:51", (10, 0, 10, 10))])]
    assert _tracks(frames) == [0, 1, 0]
    # A counter gone for many frames is continued where it reappears.
    frames = [(0.0, [("00:10", a)]), (1.0, [("00:21", (50, 50, 5, 5))]), (9.0, [("00:19", a)])]
    assert _tracks(frames) == [0, 1, 0]


def _tracks(frames):
    """The track index each counter text went to, in processing order (through the statement,
    which the differential tests tie to the module)."""
    out = []
    original = ref.fit_counter
    seen = []
    try:
        ref.fit_counter = lambda track: seen.append(track)
        ref.read_frames(frames)
    finally:
        ref.fit_counter = original
    order = sorted((s.t_sec, k) for k, track in enumerate(seen) for s in track)
    out = [k for _, k in order]
    assert reading.read_frames(frames) is None  # too few for any reading
    return out


@st.composite
def scenes(draw):
    n_tracks = draw(st.integers(1, 3))
    tracks = [(draw(st.floats(0, 5000, allow_nan=False)),
               draw(st.sampled_from([None, (0, 0, 40, 20), (10, 5, 40, 20), (300, 200, 40, 20)])))
              for _ in range(n_tracks)]
    times = draw(st.lists(st.sampled_from([0.28 * i for i in range(60)]), min_size=0, max_size=40))
    frames = frames_of(tracks, times, jitter=draw(st.integers(0, 12)))
    noise = draw(st.lists(st.tuples(st.integers(0, max(len(frames) - 1, 0)),
                                    st.sampled_from(["12:00", "88:88", "x", "00:01.5"])), max_size=10))
    for i, text in noise:
        if frames:
            frames[i][1].append((text, (500, 500, 30, 10)))
    return draw(st.permutations(frames))


@given(scenes())
def test_read_frames_agrees_with_the_statement(frames):
    got = reading.read_frames(frames)
    want = ref.read_frames(frames)
    assert (got is None and want is None) or same_record(got, want)


def test_read_frames_caller_errors():
    with pytest.raises(ValueError):
        reading.read_frames([(0.0, [("00:10",)])])
    with pytest.raises(TypeError):
        reading.read_frames([(0.0, [("00:10", 5)])])
    # A bad box on a text that is no counter text is never touched.
    assert reading.read_frames([(0.0, [("hello", 5)])]) is None
