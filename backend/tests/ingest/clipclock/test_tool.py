"""tool_profile on fake tools (the pins patched to them) and on the shipped copy, and the
probe's argument list."""

import hashlib
import os
import sys
import time
from pathlib import Path

import pytest
from fake_tools import python_tool

from vontra_ko.modules.ingest import clipclock as cc

BUILD_BIN = Path(os.environ["VONTRA_BUILD_DIR"]) / "bin"


def banner(prefix=None, libraries=None):
    prefix = cc._VERSION_PREFIX if prefix is None else prefix
    lines = [prefix + "Copyright (c) the FFmpeg developers"]
    lines += [f"{line} / {line.split(maxsplit=1)[1]}" for line in (libraries or cc._VERSION_LIBRARIES)]
    return "\n".join(lines) + "\n"


def make_tool(folder, monkeypatch, *, text=None, stderr="", sleep=0.0, touch=False, info=None, pin=True):
    """A fake ffprobe in `folder`, with its build information; the module's pins and
    QUARN_BIN_DIR point at it. Running it leaves a file `ran` beside it."""
    folder.mkdir(exist_ok=True)
    tool = folder / "ffprobe"
    python_tool(tool,
        "import os, sys, time\n"
        f"open({str(folder / 'ran')!r}, 'w').close()\n"
        f"time.sleep({sleep})\n"
        f"sys.stdout.write({(banner() if text is None else text)!r})\n"
        f"sys.stderr.write({stderr!r})\n"
        + (f"os.utime({str(tool)!r}, ns=(1, 1))\n" if touch else ""))
    build_info = folder / "licenses" / "ffmpeg" / "BUILD-INFO.txt"
    build_info.parent.mkdir(parents=True, exist_ok=True)
    build_info.write_bytes(b"package: fake\n" if info is None else info)
    if pin:
        monkeypatch.setattr(cc, "TOOL_SHA256", hashlib.sha256(tool.read_bytes()).hexdigest())
        monkeypatch.setattr(cc, "BUILD_INFO_SHA256", hashlib.sha256(build_info.read_bytes()).hexdigest())
    monkeypatch.setenv("QUARN_BIN_DIR", str(folder))
    return tool


def outcome(**kw):
    try:
        return cc.tool_profile(**kw)
    except cc.Unsupported as e:
        return str(e)


def test_the_fake_tool_passes_and_its_record(tmp_path, monkeypatch):
    tool = make_tool(tmp_path / "bin", monkeypatch)
    record = cc.tool_profile()
    assert list(record) == ["path", "executable_sha256", "lease", "runtime_version", "source_pin",
                            "source_tarball_sha256", "build_info_sha256", "version_output", "argv_recipe"]
    assert record["path"] == str(tool) and record["lease"] == cc.file_lease(tool)
    assert record["version_output"] == banner() and record["argv_recipe"] == cc._ARGV_RECIPE
    assert (record["runtime_version"], record["source_pin"]) == (cc._RUNTIME_VERSION, cc._SOURCE_PIN)


def test_build_checks_come_before_the_tool_runs(tmp_path, monkeypatch):
    folder = tmp_path / "bin"
    make_tool(folder, monkeypatch)
    monkeypatch.setattr(cc, "TOOL_SHA256", "0" * 64)
    assert outcome() == "unverified-tool-build" and not (folder / "ran").exists()
    for info, ok in [(b"x" * 8192, True), (b"x" * 8193, False)]:
        make_tool(folder, monkeypatch, info=info)
        assert isinstance(outcome(), dict) is ok
    make_tool(folder, monkeypatch)
    (folder / "licenses" / "ffmpeg" / "BUILD-INFO.txt").write_bytes(b"changed\n")
    assert outcome() == "unverified-tool-build"
    (folder / "licenses" / "ffmpeg" / "BUILD-INFO.txt").unlink()
    assert outcome() == "unverified-tool-build"
    library = tmp_path / "libfake.so"
    library.write_bytes(b"one")
    make_tool(folder, monkeypatch, info=f"library: {library} {hashlib.sha256(b'one').hexdigest()}\n".encode())
    assert isinstance(outcome(), dict)
    library.write_bytes(b"two")
    assert outcome() == "unverified-tool-build"


@pytest.mark.parametrize("text, stderr, reason", [
    (banner(prefix=cc._VERSION_PREFIX[:-1] + "-"), "", "unverified-tool-version"),
    (banner(prefix=cc._VERSION_PREFIX + "and more "), "", None),
    (banner(libraries=[cc._VERSION_LIBRARIES[0].replace("    ", "   ")] + list(cc._VERSION_LIBRARIES[1:])), "",
     "unverified-tool-version"),
    (banner(), "warning\n", "probe-failed-or-decoder-error"),
    (banner()[:-1], "", "unterminated-record"),
])
def test_version_checks(tmp_path, monkeypatch, text, stderr, reason):
    make_tool(tmp_path / "bin", monkeypatch, text=text, stderr=stderr)
    result = outcome()
    assert result == reason if reason else isinstance(result, dict)


def test_identity_check_budgets_and_a_touched_tool(tmp_path, monkeypatch):
    make_tool(tmp_path / "bin", monkeypatch, touch=True)
    assert outcome() == "unverified-tool-version"
    make_tool(tmp_path / "bin", monkeypatch, sleep=1.0)
    monkeypatch.setattr(cc, "_IDENTITY_LIMITS", cc.Limits(active_seconds=0.3, max_output_bytes=65536))
    assert outcome() == "probe-timeout"


def test_the_shipped_copy(monkeypatch):
    monkeypatch.setenv("QUARN_BIN_DIR", str(BUILD_BIN))
    record = cc.tool_profile()
    assert record["executable_sha256"] == cc.TOOL_SHA256 and record["path"] == str(BUILD_BIN / "ffprobe")
    assert {k: record[k] for k in ("runtime_version", "source_pin", "argv_recipe")} == {
        "runtime_version": "8.1.2", "source_pin": "n8.1.2",
        "argv_recipe": "full-mov-software-nofillin-noparse-no-genpts-edit-v1"}
    text = record["version_output"]
    assert text.startswith("ffprobe version 8.1.2 ") and text.endswith("\n")
    for line in ("libavformat    62. 12.102", "libavcodec     62. 28.102", "libavutil      60. 26.102"):
        assert line in text


def test_probe_argv():
    argv = cc.probe_argv("/bin/ffprobe", Path("/clips/a.mov"))
    assert argv == [
        "/bin/ffprobe", "-v", "error", "-threads", "1", "-fflags", "+nofillin+noparse-genpts",
        "-use_wallclock_as_timestamps", "0", "-correct_ts_overflow", "0", "-ignore_editlist", "0",
        "-advanced_editlist", "1", "-select_streams", "v:0", "-show_packets", "-show_frames", "-show_streams",
        "-show_entries", "packet=stream_index,pts,dts,duration,pos,size:frame=stream_index,pts,duration,pkt_pos,"
        "pkt_size,repeat_pict:stream=index,id,codec_name,time_base", "-of", "compact=p=1:nk=0", "/clips/a.mov"]
    assert cc.probe_argv("ffprobe", "/a.mov", {"stream_index": 2, "container_track_id": 3})[16] == "2"
    assert cc.probe_argv("ffprobe", "/a.mov", {})[16] == "v:0"
    assert cc.probe_argv(tool="f", path="-x.mov")[-1] == "file:-x.mov"
    with pytest.raises(KeyError):
        cc.probe_argv("f", "/a.mov", {"container_track_id": 3})
