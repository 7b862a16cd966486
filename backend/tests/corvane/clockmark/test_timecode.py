"""Timecode parsing and timecode epochs, against Python's own arithmetic and libavutil."""

import ctypes
import ctypes.util
import json
import math
import subprocess
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

import clockmark_reference as ref
from record_compare import assert_same_outcome, same, same_record
from vontra_ko.modules.corvane import clockmark as cm

DF30 = 30000 / 1001
DF60 = 60000 / 1001
INF = math.inf
NAN = math.nan

# (text, fps, expected): None, an exception type, or (frames, drop_frame, fps field).
PARSE_ROWS = [
    ("00:00:00:00", 25, (0, False, 25)),
    ("23:59:59:24", 25, (2159999, False, 25)),
    ("01:00:00:00", 29.97, (108000, False, 29.97)),
    ("00:01:00;02", DF30, (1800, True, DF30)),
    ("00:10:00;00", 29.97, (17982, True, DF30)),
    ("00:01:00;00", 29.97, None),
    ("00:01:00;01", 29.97, None),
    ("00:10:00;00", 30.0, (17982, True, DF30)),
    ("00:20:00;01", 29.97, (35965, True, DF30)),
    ("00:01:00;03", 59.94, None),
    ("00:01:00;04", 59.94, (3600, True, DF60)),
    ("01:00:00;00", 60.0, (215784, True, DF60)),
    ("01:00:00;00", 25, None),
    ("01:00:00;00", 24, None),
    ("01:00:00;00", 23.976, None),
    ("24:00:00:00", 25, None),
    ("12:60:00:00", 25, None),
    ("12:00:60:00", 25, None),
    ("12:00:00:25", 25, None),
    ("12:00:00:29", 29.97, (1296029, False, 29.97)),
    ("1:00:00:00", 25, None),
    ("01:00:00.00", 25, None),
    ("01;00;00;00", 25, None),
    (" 01:00:00:00", 25, None),
    ("01:00:00:00 ", 25, None),
    ("01:00:00:00\n", 25, (90000, False, 25)),
    ("01:00:00:00\n\n", 25, None),
    ("00:00:00:00", 0.4, None),
    ("00:00:00:23", 24.5, (23, False, 24.5)),
    ("00:00:00:24", 24.5, None),
    ("00:00:00:23", 23.5, (23, False, 23.5)),
    ("\uff10\uff11:\uff10\uff10:\uff10\uff10:\uff10\uff10", 25, (90000, False, 25)),
    ("\u0660\u0661:\u0660\u0660:\u0660\u0660;\u0660\u0662", DF30, (107894, True, DF30)),
    ("", 25, None),
    (None, 25, None),
    ("01:00:00:00", None, None),
    ("01:00:00:00", 0, None),
    ("01:00:00:00", -25.0, None),
    ("01:00:00:00", -INF, None),
    ("01:00:00:00", INF, OverflowError),
    ("01:00:00:00", NAN, ValueError),
    ("1:00:00:00", INF, None),
    ("01:00:00:00", 1e19, (3600 * 10**19, False, 1e19)),
    ("01:00:00:00", 10**20, (3600 * 10**20, False, 10**20)),
    ("01:00:00;00", 1e19, None),
    ("01:00:00:00", Fraction(30000, 1001), (108000, False, Fraction(30000, 1001))),
]


@pytest.mark.parametrize("text,fps,expected", PARSE_ROWS)
def test_parse_timecode_table(text, fps, expected):
    if isinstance(expected, type):
        with pytest.raises(expected) as err:
            cm.parse_timecode(text, fps)
        with pytest.raises(expected) as ref_err:
            ref.parse_timecode(text, fps)
        assert str(err.value) == str(ref_err.value)
        return
    got = cm.parse_timecode(text, fps)
    if expected is None:
        assert got is None
        return
    frames, drop, fps_field = expected
    assert type(got) is cm.ClockmarkInfo
    assert got.clockmark_str is text
    assert (got.clockmark_frames, got.drop_frame) == (frames, drop)
    assert same(got.fps, fps_field)
    if not drop:
        assert got.fps is fps
    assert same(got.clockmark_seconds, frames / fps_field)
    assert same_record(got, ref.parse_timecode(text, fps))


def test_parse_timecode_worked_seconds():
    assert cm.parse_timecode("00:10:00;00", 29.97).clockmark_seconds == 599.9994
    assert cm.parse_timecode("23:59:59:24", 25).clockmark_seconds == 86399.96
    assert cm.parse_timecode("01:00:00:00", 29.97).clockmark_seconds == 108000 / 29.97


DIGITS = "0123456789\uff10\uff15\u0663\u09ea"
near_miss = st.builds(
    lambda parts, seps, tail: "".join(p + s for p, s in zip(parts, seps)) + tail,
    st.lists(st.text(alphabet=DIGITS, min_size=1, max_size=3), min_size=4, max_size=4),
    st.tuples(st.sampled_from([":", ";", "."]), st.sampled_from([":", ";"]),
              st.sampled_from([":", ";", "."]), st.just("")),
    st.sampled_from(["", "\n", " ", "\n\n", "x"]))
timecode_text = st.one_of(
    st.from_regex(r"\A[0-2]\d:[0-6]\d:[0-6]\d[:;][0-6]\d\n?\Z"),  # mostly valid, ASCII
    st.from_regex(r"\A\d\d:\d\d:\d\d[:;]\d\d\n?\Z"),            # any Unicode digits
    near_miss)
rates = st.one_of(
    st.sampled_from([25, 25.0, 24, 23.976, 29.97, DF30, 30.0, 30, 59.94, DF60, 60, 24.5, 0.4,
                     1e19, 10**20, -1.0, 0, 0.0, -INF, 1e300]),
    st.floats(min_value=0.01, max_value=200.0))


@given(timecode_text, rates)
def test_parse_timecode_matches_python(text, fps):
    assert_same_outcome(cm.parse_timecode, ref.parse_timecode, text, fps)


# ---- libavutil's drop-frame labels --------------------------------------------------------

class AVRational(ctypes.Structure):
    _fields_ = [("num", ctypes.c_int), ("den", ctypes.c_int)]


class AVTimecode(ctypes.Structure):
    _fields_ = [("start", ctypes.c_int), ("flags", ctypes.c_uint32), ("rate", AVRational),
                ("fps", ctypes.c_uint)]


AV_TIMECODE_FLAG_DROPFRAME = 1
AV_TIMECODE_FLAG_24HOURSMAX = 2


class Avutil:
    """Labels of frame numbers as libavutil's timecode functions write them."""

    def __init__(self, num, den):
        lib = ctypes.CDLL(ctypes.util.find_library("avutil"))
        lib.av_timecode_init.argtypes = [ctypes.POINTER(AVTimecode), AVRational, ctypes.c_int,
                                         ctypes.c_int, ctypes.c_void_p]
        lib.av_timecode_make_string.argtypes = [ctypes.POINTER(AVTimecode), ctypes.c_char_p,
                                                ctypes.c_int]
        lib.av_timecode_make_string.restype = ctypes.c_char_p
        self.lib, self.tc, self.buf = lib, AVTimecode(), ctypes.create_string_buffer(23)
        flags = AV_TIMECODE_FLAG_DROPFRAME | AV_TIMECODE_FLAG_24HOURSMAX
        assert lib.av_timecode_init(ctypes.byref(self.tc), AVRational(num, den), flags, 0, None) == 0

    def label(self, n):
        return self.lib.av_timecode_make_string(ctypes.byref(self.tc), self.buf, n).decode()


NTSC = {30: (Avutil(30000, 1001), DF30, 2589408), 60: (Avutil(60000, 1001), DF60, 5178816)}


@pytest.mark.parametrize("nominal", [30, 60])
@given(data=st.data())
def test_drop_frame_counts_match_libavutil(nominal, data):
    av, fps, per_day = NTSC[nominal]
    n = data.draw(st.integers(0, per_day - 1))
    assert cm.parse_timecode(av.label(n), fps).clockmark_frames == n


@pytest.mark.parametrize("nominal", [30, 60])
def test_drop_frame_labels_exist_as_libavutil_writes_them(nominal):
    """Around the start of every minute of the day: each label libavutil writes parses
    back to its frame, and a label of second 00 exists only if libavutil writes it."""
    av, fps, per_day = NTSC[nominal]
    dropped = nominal // 15
    per_minute = nominal * 60 - dropped
    written = set()
    for block in range(144):
        for minute in range(10):
            start = block * (10 * per_minute + dropped) + (minute and dropped + minute * per_minute)
            for n in range(max(0, start - 3), min(per_day, start + dropped + 3)):
                label = av.label(n)
                assert cm.parse_timecode(label, fps).clockmark_frames == n, label
                written.add(label)
    for hh in range(24):
        for mm in range(60):
            for ff in range(dropped + 2):
                label = f"{hh:02d}:{mm:02d}:00;{ff:02d}"
                assert (cm.parse_timecode(label, fps) is not None) == (label in written), label


@pytest.mark.parametrize("rate,timecode", [
    ("30000/1001", "00:09:59;29"), ("60000/1001", "00:09:59;59"), ("25/1", "10:00:00:00")])
def test_timecode_of_a_real_file(tmp_path, rate, timecode):
    """Timecode as ffmpeg writes it into a QuickTime file and ffprobe reads it back."""
    path = tmp_path / "tc.mov"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=r={rate}:d=0.2:s=64x36",
                    "-timecode", timecode, "-c:v", "mpeg4", str(path)], check=True)
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "quiet", "-print_format", "json", "-show_entries",
         "stream=r_frame_rate:stream_tags=timecode", str(path)],
        check=True, capture_output=True, text=True).stdout)
    stream = next(s for s in probe["streams"] if "timecode" in s.get("tags", {}))
    num, den = (int(x) for x in stream["r_frame_rate"].split("/"))
    info = cm.parse_timecode(stream["tags"]["timecode"], num / den)
    assert info.clockmark_str == timecode
    assert info.drop_frame == (";" in timecode)
    if info.drop_frame:
        assert NTSC[round(num / den)][0].label(info.clockmark_frames) == timecode
    else:
        assert info.clockmark_frames == 36000 * 25


# ---- Timecode epochs -----------------------------------------------------------------------

DAY = 1717200000  # 2024-06-01 00:00 UTC


@pytest.mark.parametrize("seconds,creation,expected", [
    (85800.0, DAY + 1800.0, DAY - 600.0),          # 23:50 a day before 00:30
    (85800.0, DAY + 13 * 3600.0, DAY + 85800.0),   # 23:50 on the day of 13:00
    (46800.0, DAY + 3600.0, DAY - 39600.0),        # exactly +12 h: the earlier instant
    (3600.0, DAY + 46800.0, DAY + 3600.0),         # exactly -12 h: stays
    (3600.0, -1e-12, 3600.0),   # -1e-12 % 86400 is 86400.0; the day shift absorbs it
    (NAN, DAY, NAN),
    (3600.0, NAN, NAN),
    (INF, DAY, INF),
])
def test_clockmark_epoch_table(seconds, creation, expected):
    assert same(cm.clockmark_epoch(seconds, creation), expected)


reals = st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                  st.floats(min_value=-3e9, max_value=3e9), st.integers(-10**10, 10**10))


@given(reals, reals)
def test_clockmark_epoch_matches_python(seconds, creation):
    assert_same_outcome(cm.clockmark_epoch, ref.clockmark_epoch, seconds, creation)
