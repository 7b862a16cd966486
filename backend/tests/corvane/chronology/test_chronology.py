"""File-name order, counter rollover and the modification-time prior of a clip."""

import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import clockmark_reference as ref
from concurrency import assert_threads_agree
from record_compare import same_record
from vontra_ko.modules.corvane import chronology as ch
from vontra_ko.pipeline import event

ORDER_ROWS = [
    ("C0001.MP4", 1), ("c0001.mp4", 1), ("B0042.mov", 42), ("IMG_1234.MOV", 1234),
    ("A001_0007.MOV", 7), ("DJI_0042.MP4", 42),
    # A chaptered action-camera name reads recording x 100 + chapter, so that chapters of one
    # recording come before the next recording: GX or GH + chapter + recording, and on older
    # models GOPR + recording for the first chapter (chapter 0), GP + chapter + recording after
    # it. Other digit runs after these prefixes keep the number they had.
    ("GX010042.MP4", 4201), ("GX020042.MP4", 4202), ("gx990042.mp4", 4299), ("GX000000.MP4", 0),
    ("GX\u0660\u06603456.MP4", 345600), ("GX0042.MP4", 42), ("GX0100421.MP4", 100421), ("GX010042_1.MP4", 1),
    ("GH010042.MP4", 4201), ("gh020042.mp4", 4202), ("GH0042.MP4", 42), ("GH01004.MP4", 1004),
    ("GOPR0042.MP4", 4200), ("gopr0042.mp4", 4200), ("GP010042.MP4", 4201), ("Gp020042.MP4", 4202),
    ("GOPR00421.MP4", 421), ("GOPR042.MP4", 42), ("GOPRO0042.MP4", 42), ("GOPR0042", 42),
    ("GP0100421.MP4", 100421), ("GP01042.MP4", 1042), ("GP010042_1.MP4", 1), ("GL010042.LRV", 10042),
    ("C123.MP4", 123), ("C0001_0002.MP4", 2), ("DJI_20240101120000_0007_D.MP4", 7),
    ("Take 12 part 3.wav", 3), ("notes.txt", None), ("._C0001.MP4", None), ("C0000.MP4", 0),
    ("C" + "9" * 30 + ".MP4", int("9" * 30)),
    # Python's case folding: dotless i, long s and the Kelvin sign match under re.I.
    ("\u0131mg_12.take3.mov", 12), ("\u212a1_2.take3.mov", 2), ("\u017f1_2.take3.mov", 2),
    ("C\u0660\u0660\u0660\u0661.MP4", 1), ("\u0663\u0664.wav", 34),  # Unicode digits
    ("clip.take2.mp4", 2), (".hidden5", 5), ("name5.", 5), ("x.tar.gz", None),
    ("12\n34", 12),  # "." does not cross a line feed
]


@pytest.mark.parametrize("name,order", ORDER_ROWS)
def test_parse_filename_order(name, order):
    got = ch.parse_filename_order(name)
    assert got == order and type(got) is type(order)


def test_parse_filename_order_reads_digit_runs_of_any_length():
    digits = "7" * 5000  # beyond Python's int-from-text limit
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        expected = int(digits)
    finally:
        sys.set_int_max_str_digits(limit)
    assert ch.parse_filename_order(f"take{digits}.wav") == expected
    assert ch.parse_filename_order(f"GX{digits}.MP4") == expected


@pytest.mark.parametrize("filmed", [
    ["GX010015.MP4", "GX020015.MP4", "GX030015.MP4", "GX010016.MP4", "GX010017.MP4", "GX020017.MP4"],
    ["GH010015.MP4", "GH020015.MP4", "GH030015.MP4", "GH010016.MP4", "GH010017.MP4", "GH020017.MP4"],
    ["GOPR0042.MP4", "GP010042.MP4", "GP020042.MP4", "GOPR0043.MP4", "GOPR0044.MP4", "GP010044.MP4"],
])
def test_chaptered_names_follow_the_filming_order(filmed):
    assert sorted(reversed(filmed), key=ch.parse_filename_order) == filmed


@given(st.text(alphabet="CBIMGXHOPRDJAcimgxhopr_.09\u0663\u0131\u017f\u212a \n/", max_size=16))
def test_parse_filename_order_matches_python(name):
    assert ch.parse_filename_order(name) == ref.parse_filename_order(name)


T = datetime(2024, 1, 1, 12, 0, 0)


@pytest.mark.parametrize("prev,curr,seconds,kwargs,expected", [
    (9998, 1, 3, {}, True),
    (9998, 1, 6, {}, False),
    (9998, 1, -1, {}, False),
    (9998, 1, 5.0, {}, True),
    (9993, 1, 3, {}, False),
    (9994, 1, 3, {}, True),
    (9998, 9998, 3, {}, False),
    (95, 1, 3, {"max_order": 100}, True),
    (9998, 1, 6, {"mtime_tolerance_sec": 10}, True),
])
def test_detect_rollover(prev, curr, seconds, kwargs, expected):
    result = ch.detect_rollover(prev_order=prev, prev_mtime=T, curr_order=curr,
                                curr_mtime=T + timedelta(seconds=seconds), **kwargs)
    assert result is expected
    assert ref.detect_rollover(prev_order=prev, prev_mtime=T, curr_order=curr,
                               curr_mtime=T + timedelta(seconds=seconds), **kwargs) is expected


def test_detect_rollover_compares_before_subtracting():
    assert ch.detect_rollover(prev_order=1, prev_mtime=None, curr_order=2, curr_mtime=None) is False
    with pytest.raises(TypeError):
        ch.detect_rollover(prev_order=2, prev_mtime=None, curr_order=1, curr_mtime=T)


@pytest.mark.parametrize("call", [
    lambda f: f(1, prev_mtime=T, curr_order=1, curr_mtime=T),
    lambda f: f(1, 2),
    lambda f: f(prev_mtime=T, curr_order=1, curr_mtime=T),
    lambda f: f(prev_order=1, curr_order=1),
    lambda f: f(prev_order=1, prev_mtime=T, curr_order=1, curr_mtime=T, max_orders=9),
    lambda f: f(),
])
def test_detect_rollover_argument_errors_read_as_pythons(call):
    with pytest.raises(TypeError) as got:
        call(ch.detect_rollover)
    with pytest.raises(TypeError) as want:
        call(ref.detect_rollover)
    assert str(got.value) == str(want.value)


# ---- build_chronology on real files --------------------------------------------------------

@pytest.fixture
def events():
    event.clear()
    yield event.events
    event.clear()


def touch(path, when, tz):
    """Sets the file's modification time with touch -d, reading `when` in zone `tz`."""
    path.touch()
    subprocess.run(["touch", "-m", "-d", when, str(path)], check=True, env={**os.environ, "TZ": tz})
    return path


def chronology_of(path, start, mode="smart_auto"):
    r = ch.build_chronology(clip_path=path, master_start=start, mode=mode)
    return r.expected_start_sec, r.chronology_confidence


ZONES = ["UTC", "Europe/Rome", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"]


@pytest.mark.parametrize("tz", ZONES)
def test_priors_in_local_time(tmp_path, local_tz, events, tz):
    local_tz(tz)
    start = datetime(2024, 6, 1, 12, 0, 0)
    numbered = touch(tmp_path / "C0007.MP4", "2024-06-01 12:02:00.5", tz)
    plain = touch(tmp_path / "clip.MP4", "2024-06-01 12:02:00.5", tz)
    at_start = touch(tmp_path / "IMG_0001.MOV", "2024-06-01 12:00:00", tz)
    record = ch.build_chronology(clip_path=numbered, master_start=start)
    assert record.mtime == datetime(2024, 6, 1, 12, 2, 0, 500000)
    assert record.clip_path is numbered and record.filename_order == 7
    assert chronology_of(numbered, start) == (120.5, "high")
    assert chronology_of(plain, start) == (120.5, "medium")
    assert chronology_of(numbered, start, "by_mtime") == (120.5, "medium")
    assert chronology_of(at_start, start) == (0.0, "high")
    assert events() == []


def test_before_the_master_start(tmp_path, local_tz, events):
    local_tz("Europe/Rome")
    clip = touch(tmp_path / "C0001.MP4", "2024-06-01 11:59:57.9996", "Europe/Rome")
    assert chronology_of(clip, datetime(2024, 6, 1, 12)) == (None, "low")
    assert events() == [
        ("warning", "corvane.chronology.prior_outside_window",
         {"clip": str(clip), "prior_offset_s": -2.0, "window_s": 0.0}),
        ("warning", "corvane.chronology.prior_unavailable",
         {"clip": str(clip), "reason": "mtime_before_master_start"})]
    assert [list(e.fields) for e in events()] == [["clip", "prior_offset_s", "window_s"],
                                                  ["clip", "reason"]]


def test_starts_without_an_instant_take_the_plain_difference(tmp_path, local_tz, events):
    """A master start whose instant cannot be formed (the local offset would leave the
    representable years) is measured by the plain difference of the two local times."""
    local_tz("Europe/Rome")
    clip = touch(tmp_path / "C0001.MP4", "2024-06-01 12:00:00", "Europe/Rome")
    mtime = datetime.fromtimestamp(os.stat(clip).st_mtime)
    assert chronology_of(clip, datetime.min) == ((mtime - datetime.min).total_seconds(), "high")
    assert events() == []
    local_tz("America/New_York")  # west of UTC: the end of the range has no instant
    clip2 = touch(tmp_path / "C0002.MP4", "2024-06-01 12:00:00", "America/New_York")
    mtime2 = datetime.fromtimestamp(os.stat(clip2).st_mtime)
    assert chronology_of(clip2, datetime.max) == (None, "low")
    assert events()[0].fields["prior_offset_s"] == round((mtime2 - datetime.max).total_seconds(), 3)


@pytest.mark.parametrize("mode,reason", [("as_is", "mode_as_is"),
                                         ("by_filename", "mtime_before_master_start"),
                                         ("something else", "mtime_before_master_start")])
def test_modes_without_a_prior(tmp_path, local_tz, events, mode, reason):
    local_tz("Europe/Rome")
    clip = touch(tmp_path / "GX010042.MP4", "2024-06-01 12:30:00", "Europe/Rome")
    record = ch.build_chronology(clip_path=str(clip), master_start=datetime(2024, 6, 1, 12),
                                 mode=mode)
    assert (record.expected_start_sec, record.chronology_confidence) == (None, "low")
    assert (record.filename_order, record.mtime) == (4201, datetime(2024, 6, 1, 12, 30))
    assert events() == [("warning", "corvane.chronology.prior_unavailable",
                         {"clip": str(clip), "reason": reason})]


@pytest.mark.parametrize("start,when,expected", [
    # Spring forward in Rome: 01:59 CET to 03:01 CEST is two minutes.
    (datetime(2024, 3, 31, 1, 59), "2024-03-31 03:01:00", 120.0),
    # Fall back: 02:59 CEST (the first 02:59) to 03:00 CET is an hour and a minute.
    (datetime(2024, 10, 27, 2, 59), "2024-10-27 03:00:00", 3660.0),
    # A file in the repeated hour (02:30 CET, the second 02:30) after a start at 02:45 CEST.
    (datetime(2024, 10, 27, 2, 45), "2024-10-27 01:30:00 UTC", 2700.0),
])
def test_priors_across_daylight_saving_changes(tmp_path, local_tz, events, start, when, expected):
    local_tz("Europe/Rome")
    clip = touch(tmp_path / "C0001.MP4", when, "Europe/Rome")
    assert chronology_of(clip, start) == (expected, "high")
    assert events() == []
    mtime = ch.build_chronology(clip_path=clip, master_start=start).mtime
    assert mtime == datetime.fromtimestamp(os.stat(clip).st_mtime) and mtime.tzinfo is None


def test_file_name_of_any_path_form(tmp_path, monkeypatch, events):
    (tmp_path / "sub").mkdir()
    touch(tmp_path / "sub" / "C0003.MP4", "2024-06-01 12:00:00", "UTC")
    monkeypatch.chdir(tmp_path)
    for path in ["sub/C0003.MP4", "sub/./C0003.MP4", "sub//C0003.MP4", "./sub/../sub/C0003.MP4",
                 Path("sub/C0003.MP4"), str(tmp_path / "sub" / "C0003.MP4")]:
        record = ch.build_chronology(clip_path=path, master_start=T, mode="as_is")
        assert record.filename_order == 3 and record.clip_path is path
    with pytest.raises(TypeError):
        ch.build_chronology(clip_path=b"sub/C0003.MP4", master_start=T)


def test_sub_microsecond_modification_times(tmp_path, local_tz):
    local_tz("Europe/Rome")
    clip = tmp_path / "C0001.MP4"
    clip.touch()
    start = datetime(2024, 6, 1, 12)
    for ns in (1717243320_000000500, 1717243320_000001500, 1717243320_999999999):
        os.utime(clip, ns=(ns, ns))
        record = ch.build_chronology(clip_path=clip, master_start=start)
        mtime, order, delta = ref.build_chronology_times(clip, start)
        assert (record.mtime, record.filename_order, record.expected_start_sec) == (mtime, order, delta)


def test_failures_come_before_any_event(tmp_path, events):
    missing = tmp_path / "C0001.MP4"
    for mode in ("as_is", "smart_auto"):
        with pytest.raises(FileNotFoundError) as err:
            ch.build_chronology(clip_path=missing, master_start=T, mode=mode)
        assert err.value.filename == str(missing)
    missing.touch()
    with pytest.raises(TypeError, match="can't subtract offset-naive and offset-aware datetimes"):
        ch.build_chronology(clip_path=missing, master_start=datetime.now(timezone.utc))
    assert events() == []
    # "as_is" compares nothing, so a start with a zone passes.
    assert ch.build_chronology(clip_path=missing, master_start=datetime.now(timezone.utc),
                               mode="as_is").chronology_confidence == "low"
    assert len(events()) == 1


def test_a_failing_emit_propagates(tmp_path, monkeypatch, local_tz):
    local_tz("UTC")
    clip = touch(tmp_path / "C0001.MP4", "2024-06-01 11:00:00", "UTC")
    written = []

    def emit(level, name, **fields):
        written.append(name)
        raise RuntimeError("event store down")

    monkeypatch.setattr(ch, "emit", emit)
    with pytest.raises(RuntimeError, match="event store down"):
        ch.build_chronology(clip_path=clip, master_start=datetime(2024, 6, 1, 12))
    assert written == ["corvane.chronology.prior_outside_window"]


def test_build_chronology_arguments():
    with pytest.raises(TypeError, match=r"^build_chronology\(\) takes 0 positional arguments "
                                        r"but 2 were given$"):
        ch.build_chronology("C0001.MP4", T)
    with pytest.raises(TypeError, match=r"^build_chronology\(\) missing 1 required keyword-only "
                                        r"argument: 'master_start'$"):
        ch.build_chronology(clip_path="C0001.MP4")


def test_clip_chronology_record():
    a = ch.ClipChronology(Path("a.mp4"), T, 1, 2.5, "high")
    b = ch.ClipChronology(clip_path=Path("a.mp4"), mtime=T, filename_order=1,
                          expected_start_sec=2.5, chronology_confidence="high")
    assert a == b and hash(a) == hash(b)
    with pytest.raises(AttributeError):  # dataclasses.FrozenInstanceError
        a.filename_order = 2
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        ch.ClipChronology(Path("a.mp4"), T, 1, 2.5)
    assert ch.ChronologyMode.__args__ == ("smart_auto", "by_mtime", "by_filename", "as_is")
    assert ch.ChronologyConfidence.__args__ == ("high", "medium", "low")
    assert [p.pattern for p in ch._PATTERNS] == [p.pattern for p in ref._PATTERNS]
    assert all(p.flags == ref._PATTERNS[0].flags for p in ch._PATTERNS)
    assert (ch._FALLBACK.pattern, ch._FALLBACK.flags) == (ref._FALLBACK.pattern,
                                                          ref._FALLBACK.flags)


DST_2024 = [1711846800, 1729990800]  # Rome: 2024-03-31 01:00 UTC and 2024-10-27 01:00 UTC


# The time zone is set once per test (not per example), so the function-scoped fixture serves.
@settings(suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(st.sampled_from(DST_2024), st.integers(-7200 * 10**9, 7200 * 10**9),
       st.integers(-7200 * 10**6, 7200 * 10**6), st.booleans(),
       st.sampled_from(["smart_auto", "by_mtime", "as_is", "by_filename"]),
       st.sampled_from(["C0001.MP4", "clip.mov"]))
def test_build_chronology_matches_python(tmp_path_factory, local_tz, change, file_ns,
                                         start_us, fold, mode, name):
    """Around Rome's daylight-saving changes: modification times to the nanosecond, and
    master starts anywhere in the hours around them, either fold of a repeated hour."""
    local_tz("Europe/Rome")
    clip = tmp_path_factory.getbasetemp() / name
    clip.touch()
    ns = change * 10**9 + file_ns
    os.utime(clip, ns=(ns, ns))
    start = (datetime.fromtimestamp(change) + timedelta(microseconds=start_us)).replace(fold=fold)
    got, want = [], []
    ch_emit, ch.emit = ch.emit, lambda *a, **k: got.append((a, k))
    try:
        record = ch.build_chronology(clip_path=clip, master_start=start, mode=mode)
    finally:
        ch.emit = ch_emit
    expected = ref.build_chronology(clip_path=clip, master_start=start, mode=mode,
                                    emit=lambda *a, **k: want.append((a, k)))
    assert same_record(record, expected)
    assert got == want and [list(k) for _, k in got] == [list(k) for _, k in want]


def test_concurrent_calls_agree():
    def answers():
        out = [ch.parse_filename_order(name) for name, _ in ORDER_ROWS]
        out.append(ch.detect_rollover(prev_order=9998, prev_mtime=datetime(2024, 1, 1),
                                      curr_order=1, curr_mtime=datetime(2024, 1, 1, 0, 0, 3)))
        return out

    assert_threads_agree(answers)
