"""Clip time probing: the ffprobe command, its failures, the creation-time sources in
order, the timecode, and real files made with ffmpeg."""

import datetime as dt
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.corvane import faithcheck
from vontra_ko.modules.corvane.clockmark import ClockmarkInfo
from vontra_ko.exec import ToolNotFoundError

ENTRIES = "format_tags:stream=sample_rate,r_frame_rate,codec_type:stream_tags=creation_time,timecode"
T0 = 1689361391.0  # 2023-07-14T19:03:11Z


@pytest.fixture
def utc(local_tz):
    local_tz("UTC")


class FakeRun:
    """run_process that records its calls and answers with `stdout` or raises `error`."""

    def __init__(self, stdout="{}", error=None, returncode=0):
        self.stdout, self.error, self.returncode, self.calls = stdout, error, returncode, []

    def __call__(self, argv, **kwargs):
        self.calls.append((argv, kwargs))
        if self.error is not None:
            raise self.error
        return types.SimpleNamespace(stdout=self.stdout, returncode=self.returncode)


@pytest.fixture
def fake(monkeypatch):
    def install(**kwargs):
        run = FakeRun(**kwargs)
        monkeypatch.setattr(faithcheck, "run_process", run)
        monkeypatch.setattr(faithcheck, "get_ffprobe_path", lambda: "/opt/ff/ffprobe")
        return run
    return install


def mov_probe(fmt_tags=None, streams=None):
    return {"format": {"tags": fmt_tags or {}}, "streams": streams or []}


# ---- the command and its failures ----------------------------------------------------------

@pytest.mark.parametrize("path, arg", [
    ("/media/x/A001.MOV", "/media/x/A001.MOV"),
    ("clips/a.mov", "clips/a.mov"),
    (pathlib.Path("/abs/x:y.mov"), "/abs/x:y.mov"),
    ("x:y.mov", "file:x:y.mov"),                   # would be read as protocol "x"
    ("-i.mov", "file:-i.mov"),                     # would be read as an option
])
def test_probe_command(fake, path, arg):
    run = fake(stdout=json.dumps(mov_probe({"creation_time": "2023-07-14T19:03:11Z"})))
    assert faithcheck.probe_clip_times(path) == (T0, None)
    assert run.calls == [(["/opt/ff/ffprobe", "-v", "quiet", "-print_format", "json",
                           "-show_entries", ENTRIES, arg],
                          {"capture_output": True, "text": True, "timeout": 10})]
    assert faithcheck.probe_creation_time(path=path) == T0 and len(run.calls) == 2


def test_a_bytes_path_is_refused_before_ffprobe_runs(fake):
    run = fake(stdout=json.dumps(mov_probe({"creation_time": "2023-07-14T19:03:11Z"})))
    for probe in (faithcheck.probe_clip_times, faithcheck.probe_creation_time):
        with pytest.raises(TypeError):
            probe(b"-i.mov")
    assert run.calls == []


@pytest.mark.parametrize("kwargs", [
    {"error": subprocess.TimeoutExpired(["ffprobe"], 10)},
    {"error": FileNotFoundError(2, "No such file")},
    {"error": PermissionError(13, "denied")},
    {"stdout": "not json"},
    {"stdout": ""},
    {"stdout": None},
    {"stdout": "{\n\n}\n", "returncode": 1},
    {"stdout": "[1, 2]"},
    {"stdout": '{"format": [], "streams": {"a": 1}}'},
    {"stdout": '{"format": {"tags": "x"}, "streams": [1, null, "s"]}'},
])
def test_probe_failures_give_no_times(fake, kwargs):
    fake(**kwargs)
    assert faithcheck.probe_clip_times("/x/a.mov") == (None, None)


def test_probe_errors_that_propagate(fake, monkeypatch):
    fake(error=RuntimeError("boom"))
    with pytest.raises(RuntimeError, match="boom"):
        faithcheck.probe_clip_times("/x/a.mov")

    def missing():
        raise ToolNotFoundError("ffprobe not found")

    monkeypatch.setattr(faithcheck, "get_ffprobe_path", missing)
    assert faithcheck.probe_clip_times("/x/a.mov") == (None, None)

    def broken():
        raise LookupError("settings")

    monkeypatch.setattr(faithcheck, "get_ffprobe_path", broken)
    with pytest.raises(LookupError):
        faithcheck.probe_clip_times("/x/a.mov")


def test_canon_name_time(fake, monkeypatch, utc):
    names = []

    def from_name(name):
        names.append(name)
        return {"a001_20230714_190311_canon.mxf": dt.datetime(2023, 7, 14, 19, 3, 11),
                "B_Canon.Mxf": dt.datetime(1, 1, 1)}.get(name)

    monkeypatch.setattr(faithcheck, "parse_timestamp_from_name", from_name)
    fake(stdout=json.dumps(mov_probe({"creation_time": "2020-01-01T00:00:00Z", "timecode": "10:00:00:00"},
                                      [{"codec_type": "video", "r_frame_rate": "25/1"}])))
    epoch, tc = faithcheck.probe_clip_times("/cards/a001_20230714_190311_canon.mxf")
    assert epoch == T0 and tc.clockmark_frames == 900000
    # A name that does not parse, or a time without POSIX seconds: the probe decides.
    assert faithcheck.probe_clip_times("/c/X_CANON.MXF")[0] == 1577836800.0
    assert faithcheck.probe_clip_times("/c/B_Canon.Mxf")[0] == 1577836800.0
    assert faithcheck.probe_clip_times("/c/canon.mxf")[0] == 1577836800.0
    assert names == ["a001_20230714_190311_canon.mxf", "X_CANON.MXF", "B_Canon.Mxf"]


# ---- creation-time sources -------------------------------------------------------------------

BWF_TAGS = {"date": "2023-07-14", "time_reference": "3292368000", "creation_time": "19:03:11"}


@pytest.mark.parametrize("probe, expected", [
    (mov_probe({"com.apple.quicktime.creationdate": "2023-07-14T21:03:11+0200",
                "creation_time": "2020-01-01T00:00:00Z"}), T0),
    (mov_probe({"com.apple.quicktime.creationdate": "junk", "creation_time": "2023-07-14T19:03:11Z"}), T0),
    (mov_probe(BWF_TAGS, [{"codec_type": "audio", "sample_rate": "48000",
                           "tags": {"creation_time": "2020-01-01T00:00:00Z"}}]), T0),
    (mov_probe({"date": "2023:07:14", "creation_time": "19:03:11", "time_reference": "0"},
               [{"sample_rate": "48000"}]), T0),
    (mov_probe(dict(BWF_TAGS, date=None), [{"tags": {"creation_time": "2023-07-14T19:03:11Z"}}]), T0),
    (mov_probe({}, [{"tags": {}}, {"tags": None}, {"tags": {"creation_time": "2023-07-14 19:03:11"}}]), T0),
    (mov_probe({"creation_time": ""}, [{"tags": {"creation_time": "bad"}}]), None),
    ({"format": None, "streams": None}, None),
    ({}, None),
    ([], None),
    (mov_probe({"creation_time": 1689361391}), None),
    ({"format": {"tags": {"creation_time": "1970-01-01T00:00:00Z"}}}, 0.0),
])
def test_creation_epoch_sources_in_order(utc, probe, expected):
    assert faithcheck._creation_epoch_from_probe(probe) == expected


def test_broadcast_wave_mapping_is_passed_unchanged(monkeypatch, utc):
    seen = []

    def bwf(probe):
        seen.append(probe)
        return None

    monkeypatch.setattr(faithcheck, "bwf_datetime_from_probe", bwf)
    probe = mov_probe({"date": "2023-07-14"}, [{"codec_type": "video", "sample_rate": ""},
                                               {"sample_rate": 48000}, {"sample_rate": "44100"}])
    assert faithcheck._creation_epoch_from_probe(probe) is None
    assert faithcheck._epoch_from_bwf("d", "t", None) is None
    assert seen == [
        {"format": {"tags": {"date": "2023-07-14", "time_reference": None, "creation_time": None}},
         "streams": [{"sample_rate": 48000}]},
        {"format": {"tags": {"date": "d", "time_reference": "t", "creation_time": None}},
         "streams": [{"sample_rate": None}]}]
    monkeypatch.setattr(faithcheck, "bwf_datetime_from_probe", lambda p: dt.datetime(2023, 7, 14, 19, 3, 11))
    assert faithcheck._epoch_from_bwf(None, None, None, creation_time=None) == T0


def test_broadcast_wave_time_is_local_wall_clock(local_tz):
    # Europe/Rome moves from 02:00 to 03:00 on 2023-03-26.
    local_tz("Europe/Rome")
    for hour, utc_hour in [(1, 0), (3, 1)]:
        samples = str(hour * 3600 * 48000)
        expected = dt.datetime(2023, 3, 26, utc_hour, tzinfo=dt.timezone.utc).timestamp()
        assert faithcheck._epoch_from_bwf("2023-03-26", samples, "48000") == expected
        assert faithcheck._epoch_from_bwf("2023-03-26", samples, "48000") == \
            dt.datetime(2023, 3, 26, hour).timestamp()
    local_tz("UTC")
    # A wall-clock time with no POSIX seconds here gives none, not an error.
    assert faithcheck._epoch_from_bwf("0001-01-01", "0", 48000, "00:00:00") is None


@pytest.mark.parametrize("rate, fps", [
    ("30000/1001", 29.97002997002997), ("25/1", 25.0), ("60000/1001", 59.94005994005994),
    (" 25 / 1 ", 25.0), ("2_5/1", 25.0), ("25", None), ("0/0", None), ("25/0", None),
    ("25/-0.0", None), ("abc/1", None), ("1/2/3", None), ("", None), (None, None), ("0/1", 0.0),
    ("inf/1", None), ("nan/1", None), ("1e308/1e-10", None), (25, None),
])
def test_fps_of(rate, fps):
    assert faithcheck._fps_of(rate) == fps


def iso_oracle(raw):
    if not isinstance(raw, str) or not raw:
        return None
    try:
        value = dt.datetime.fromisoformat(raw.replace("Z", "+00:00"))
    except ValueError:
        return None
    if value.tzinfo is None:
        value = value.replace(tzinfo=dt.timezone.utc)
    return value.timestamp()


@pytest.mark.parametrize("raw, expected", [
    ("2023-07-14T19:03:11.000000Z", T0), ("2023-07-14T21:03:11+0200", T0),
    ("2023-07-14 19:03:11", T0), ("2023-07-14", 1689292800.0), ("20230714T190311Z", T0),
    ("2023:07:14 19:03:11", None), ("", None), (None, None), ("2023-07-14T19:03:11z", None),
    ("2023-07-14T19:03:11+00:00Z", None), (b"2023-07-14", None), (1689361391, None),
])
def test_epoch_from_iso(raw, expected, local_tz):
    local_tz("Asia/Kolkata")  # naive texts are UTC whatever the host's zone
    assert faithcheck._epoch_from_iso(raw) == expected


zones = st.sampled_from([None, dt.timezone.utc, dt.timezone(dt.timedelta(hours=2)),
                         dt.timezone(dt.timedelta(hours=-9, minutes=-30))])


@given(st.one_of(
    st.builds(lambda d, sep, unit: d.isoformat(sep=sep, timespec=unit),
              st.datetimes(timezones=zones), st.sampled_from("T x"),
              st.sampled_from(["auto", "hours", "minutes", "seconds", "milliseconds"])),
    st.text(alphabet="0123456789-:TWZ+., ", max_size=32)))
def test_epoch_from_iso_matches_python(raw):
    assert faithcheck._epoch_from_iso(raw) == iso_oracle(raw)


# ---- timecode -------------------------------------------------------------------------------

VIDEO25 = {"codec_type": "video", "r_frame_rate": "25/1", "tags": {"timecode": "09:00:00:00"}}


@pytest.mark.parametrize("probe, expected", [
    (mov_probe({}, [VIDEO25, {"codec_type": "data", "tags": {"timecode": "01:00:00:00"}}]),
     ("01:00:00:00", 25.0)),
    (mov_probe({"timecode": "02:00:00:00"}, [{"codec_type": "data", "tags": {"timecode": "x"}}, VIDEO25]),
     ("02:00:00:00", 25.0)),
    (mov_probe({"timecode": ""}, [{"codec_type": "data", "tags": {"timecode": ""}},
                                  {"codec_type": "Data", "tags": {"timecode": "x"}},
                                  {"codec_type": "data", "tags": {"timecode": "03:00:00:00"}},
                                  {"codec_type": "video", "r_frame_rate": "30000/1001"}]),
     ("03:00:00:00", 29.97002997002997)),
    (mov_probe({}, [VIDEO25]), None),                                # only on the video stream
    (mov_probe({"timecode": "01:00:00:00"}, [{"codec_type": "audio"}]), None),   # no video
    (mov_probe({"timecode": "01:00:00:00"}, [{"codec_type": "video", "r_frame_rate": "0/0"},
                                             VIDEO25]), None),
    (mov_probe({"timecode": "01:00:00:00"}, [{"codec_type": "video", "r_frame_rate": "0/1"}]), None),
])
def test_clockmark_from_probe(monkeypatch, probe, expected):
    calls = []
    monkeypatch.setattr(faithcheck, "parse_timecode", lambda text, fps: calls.append((text, fps)) or "tc")
    assert faithcheck._clockmark_from_probe(probe) == (None if expected is None else "tc")
    assert calls == ([] if expected is None else [expected])


def test_clockmark_from_probe_uses_the_timecode_parser():
    probe = mov_probe({"timecode": "00:10:00;00"}, [{"codec_type": "video", "r_frame_rate": "30000/1001"}])
    assert faithcheck._clockmark_from_probe(probe) == ClockmarkInfo(
        clockmark_str="00:10:00;00", clockmark_frames=17982, clockmark_seconds=17982 / (30000 / 1001),
        fps=29.97002997002997, drop_frame=True)
    probe["format"]["tags"]["timecode"] = "00:01:00;00"                # a label drop-frame skips
    assert faithcheck._clockmark_from_probe(probe) is None


# ---- real files ---------------------------------------------------------------------------

FFMPEG = shutil.which("ffmpeg")
CT = ["-metadata", "creation_time=2023-07-14T19:03:11Z"]


def video(rate):
    return ["-f", "lavfi", "-i", f"testsrc=size=64x48:rate={rate}"]


AUDIO = ["-f", "lavfi", "-i", "sine=sample_rate=48000"]
X264 = ["-c:v", "libx264", "-preset", "ultrafast"]
FIXTURES = {
    "df2997.mov": video("30000/1001") + AUDIO + X264 + ["-c:a", "aac", "-timecode", "00:10:00;00"] + CT,
    "ndf25.mp4": video(25) + AUDIO + X264 + ["-c:a", "aac", "-timecode", "01:02:03:04",
                                             "-metadata", "creation_time=2023-07-14T19:03:11.123456Z"],
    "df5994.mov": video("60000/1001") + X264 + ["-timecode", "00:10:00;00"] + CT,
    "qt.mov": video(25) + X264 + ["-movflags", "use_metadata_tags",
                                  "-metadata", "com.apple.quicktime.creationdate=2023-07-14T21:03:11+0200",
                                  "-metadata", "creation_time=2020-01-01T00:00:00Z"],
    "bwf.wav": AUDIO + ["-c:a", "pcm_s24le", "-write_bext", "1", "-metadata", "origination_date=2023-07-14",
                        "-metadata", "origination_time=19:03:11", "-metadata", "time_reference=3292368000"],
    "A001C001_20230714_190311_CANON.MXF": video(25) + AUDIO + ["-c:v", "mpeg2video", "-c:a", "pcm_s16le",
                                                               "-timecode", "10:00:00:00"],
    "plain.mxf": video(25) + ["-c:v", "mpeg2video", "-timecode", "10:00:00:00"],
    "tc.mkv": video(25) + X264 + ["-timecode", "01:00:00:00"] + CT,
    "audio_only.mov": AUDIO + ["-c:a", "aac", "-timecode", "01:00:00:00"] + CT,
}
EXPECTED = {  # (creation epoch, (timecode frames, fps, drop frame) or None), with TZ=UTC
    "df2997.mov": (T0, (17982, 29.97002997002997, True)),
    "ndf25.mp4": (T0, (93079, 25.0, False)),          # MP4 keeps whole seconds only
    "df5994.mov": (T0, (35964, 59.94005994005994, True)),
    "qt.mov": (T0, None),
    "bwf.wav": (T0, None),
    "A001C001_20230714_190311_CANON.MXF": (T0, (900000, 25.0, False)),
    "plain.mxf": (None, (900000, 25.0, False)),       # MXF carries no creation time
    "tc.mkv": (T0, None),                             # Matroska's "TIMECODE" is not read
    "audio_only.mov": (T0, None),
    "text.mov": (None, None),
    "missing.mov": (None, None),
}


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    if FFMPEG is None or shutil.which("ffprobe") is None:
        pytest.skip("ffmpeg is not installed")
    folder = tmp_path_factory.mktemp("clips")
    for name, args in FIXTURES.items():
        subprocess.run([FFMPEG, "-v", "error", "-y", *args, "-t", "0.5", str(folder / name)],
                       check=True, stdin=subprocess.DEVNULL, timeout=60)
    (folder / "text.mov").write_text("not a movie\n")
    return folder


def summary(times):
    epoch, tc = times
    return epoch, None if tc is None else (tc.clockmark_frames, tc.fps, tc.drop_frame)


def test_real_files(media, utc):
    got = {name: summary(faithcheck.probe_clip_times(media / name)) for name in EXPECTED}
    assert got == EXPECTED


def test_real_files_from_many_threads(media, utc):
    names = list(EXPECTED) * 2
    serial = [faithcheck.probe_clip_times(str(media / n)) for n in names]
    results = [None] * len(names)

    def work(i):
        results[i] = faithcheck.probe_clip_times(str(media / names[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(names))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


# ---- loading ---------------------------------------------------------------------------------

def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=os.environ.copy(), timeout=60)


def test_load_binds_names_and_imports_neither_config_nor_trackbunch():
    r = run_python(
        "import sys\n"
        "import vontra_ko.modules.corvane.faithcheck as f\n"
        "assert 'vontra_ko.config' not in sys.modules\n"
        "assert 'vontra_ko.modules.corvane.trackbunch' not in sys.modules\n"
        "from vontra_ko.modules.corvane import clockmark\n"
        "assert f.parse_timecode is clockmark.parse_timecode\n"
        "assert f.ClockmarkInfo is clockmark.ClockmarkInfo\n")
    assert r.returncode == 0, r.stderr
    r = run_python(
        "import vontra_ko.modules.corvane.config as c\n"
        "del c.TRUST_CLOCK_TOLERANCE_SEC\n"
        "import vontra_ko.modules.corvane.faithcheck\n")
    assert r.returncode != 0 and "ImportError" in r.stderr and "TRUST_CLOCK_TOLERANCE_SEC" in r.stderr


def test_missing_trackbunch_breaks_only_the_overlap_gate():
    r = run_python(
        "import sys\n"
        "sys.modules['vontra_ko.modules.corvane.trackbunch'] = None\n"
        "import vontra_ko.modules.corvane.faithcheck as f\n"
        "assert f.apply_coverage_gate([], 1.0) == []\n"
        "try:\n"
        "    f.apply_same_device_overlap_gate([], 25.0)\n"
        "except ImportError:\n"
        "    print('import error')\n")
    assert r.returncode == 0 and r.stdout == "import error\n", r.stderr


def test_thresholds_are_bound_at_load(monkeypatch):
    from support import result
    from vontra_ko.modules.corvane import config
    monkeypatch.setattr(config, "TRUST_MIN_COVERAGE_OVERLAP_SEC", 1000.0)
    monkeypatch.setattr(faithcheck, "TRUST_MIN_COVERAGE_OVERLAP_SEC", 5.0)
    assert faithcheck.apply_coverage_gate([result("a", "d", "auto_accepted", 95.0)], 100.0) == []
    monkeypatch.setattr(faithcheck, "TRUST_MIN_COVERAGE_OVERLAP_SEC", 6.0)
    assert len(faithcheck.apply_coverage_gate([result("a", "d", "auto_accepted", 95.0)], 100.0)) == 1
