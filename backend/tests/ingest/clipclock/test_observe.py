"""observe_clip on the ffmpeg corpus with the shipped ffprobe, its clean-up after failures,
its time budget and job handle, and _verify_trace."""

import json
import os
import shutil
import sqlite3
from pathlib import Path

import pytest

import corpus
from handles import Handle
from vontra_ko.modules.ingest import clipclock as cc

ENTRY_KEYS = ["result", "reason", "proxy_equivalence", "content", "lease", "stream", "tool", "container", "proof",
              "presentation", "trace", "_trace_path"]
SUPPORTED = [c.name for c in corpus.CLIPS if isinstance(c.parse, dict) and c.name != "negative_cts.mp4"]


def observe(path, folder, **kw):
    folder.mkdir(exist_ok=True)
    try:
        return cc.observe_clip(path, folder, **kw)
    except cc.Unsupported as e:
        return str(e)


def public(entry, selector=None):
    out = {k: v for k, v in entry.items() if k != "_trace_path"}
    out["selection"] = {"device_id": "cam", "clip_name": "clip", "selector": selector}
    return out


@pytest.mark.parametrize("name", SUPPORTED)
def test_supported_corpus_clips(clips, tmp_path, name):
    entry = observe(clips[name], tmp_path / "work")
    assert isinstance(entry, dict), entry
    assert list(entry) == ENTRY_KEYS and entry["result"] == "supported"
    n = int(entry["container"]["sample_count"])
    lines = entry["_trace_path"].read_bytes().splitlines()
    assert len(lines) == 2 * n and entry["trace"]["record_count"] == str(2 * n)
    assert "stream_index" not in entry["container"] and entry["stream"]["global_index"] == "0"
    cc._validate_supported_manifest(public(entry))
    frames = [record for record in map(json.loads, lines) if record["kind"] == "frame"]
    assert len(frames) == n and all(f["observed"]["duration"] == f["duration"] for f in frames)


def test_the_second_video_track_by_selector(clips, tmp_path):
    selector = {"container_track_id": 2, "stream_index": 1}
    entry = observe(clips["two_videos.mov"], tmp_path / "work", selector=selector)
    assert entry["stream"]["global_index"] == "1" and entry["stream"]["video_ordinal"] == "1"
    cc._validate_supported_manifest(public(entry, selector))


def test_refusals_of_the_probe(clips, tmp_path):
    work = tmp_path / "work"
    assert observe(clips["negative_cts.mp4"], work) == "packet-mapping-mismatch"
    assert not (work / "trace.jsonl").exists()
    m4v = tmp_path / "clip.m4v"
    shutil.copy(clips["pal.mp4"], m4v)
    assert observe(m4v, tmp_path / "other") == "unsupported-container"
    assert not (tmp_path / "other" / "samples.sqlite").exists()
    upper = tmp_path / "CLIP.MOV"
    shutil.copy(clips["uyvy.mov"], upper)
    assert isinstance(observe(upper, tmp_path / "upper"), dict)


def test_work_folder_failures(clips, tmp_path):
    with pytest.raises(sqlite3.OperationalError):
        cc.observe_clip(clips["uyvy.mov"], tmp_path / "missing")
    work = tmp_path / "work"
    work.mkdir()
    sqlite3.connect(work / "samples.sqlite").execute("CREATE TABLE samples (x)")
    with pytest.raises(sqlite3.OperationalError):
        cc.observe_clip(clips["uyvy.mov"], work)
    assert not (work / "trace.jsonl").exists()
    with pytest.raises(FileNotFoundError):
        cc.observe_clip(tmp_path / "none.txt", work)


def test_handle_calls_and_the_time_budget(clips, tmp_path):
    handle = Handle()
    entry = observe(clips["uyvy.mov"], tmp_path / "work", handle=handle)
    size = int(entry["lease"]["pre"]["size"])
    steps = handle.named("step")
    assert steps[0] == ("step", "Reading video identity", size, size, "bytes")
    assert steps[-1] == ("step", "Observing video frames", 0, 60, "frames")
    assert handle.named("progress") == [("progress", k, 60, "frames") for k in range(1, 61)]
    assert len(handle.named("attach_child")) == 2 == len(handle.named("detach_child"))

    calls = []
    assert observe(clips["uyvy.mov"], tmp_path / "t0", limits=cc.Limits(active_seconds=0),
                   checkpoint=lambda: calls.append(1), handle=Handle(yields=True)) == "observation-timeout"
    assert len(calls) == 1


def test_a_cancelled_probe_leaves_no_trace(clips, tmp_path):
    handle = Handle()
    calls = []

    def cancel_in_probe():
        calls.append(1)
        if len(handle.named("attach_child")) == 2:
            raise cc.Cancelled()
    work = tmp_path / "work"
    work.mkdir()
    with pytest.raises(cc.Cancelled):
        cc.observe_clip(clips["ntsc_aac.mov"], work, handle=handle, checkpoint=cancel_in_probe)
    assert not (work / "trace.jsonl").exists()
    assert len(handle.named("detach_child")) == 2
    with pytest.raises(ChildProcessError):
        os.waitpid(handle.attached[-1].pid, os.WNOHANG)


def test_a_tool_touched_during_the_probe(clips, tmp_path, monkeypatch):
    tools = tmp_path / "bin"
    shutil.copytree(Path(os.environ["QUARN_BIN_DIR"]), tools, symlinks=True)
    monkeypatch.setenv("QUARN_BIN_DIR", str(tools))
    real = cc.child_lines

    def touching(argv, **kw):
        for i, line in enumerate(real(argv, **kw)):
            if i == 0 and argv[-1] != "-version":
                os.utime(tools / "ffprobe", ns=(1, 1))
            yield line
    monkeypatch.setattr(cc, "child_lines", touching)
    work = tmp_path / "work"
    assert observe(clips["uyvy.mov"], work) == "source-or-tool-identity-changed"
    assert not (work / "trace.jsonl").exists()


def test_verify_trace(tmp_path):
    trace = tmp_path / "t.jsonl"
    trace.write_bytes(b"x" * 123)
    digest = cc.digest_stream(open(trace, "rb"))[0]
    cc._verify_trace(trace, {"digest": digest, "bytes": "123"}, lambda: None)
    for description, reason in [({"digest": digest, "bytes": "0123"}, "trace-content-conflict"),
                                ({"digest": "0" * 64, "bytes": "123"}, "trace-content-conflict"),
                                ({"digest": digest, "bytes": "124"}, "trace-identity-conflict")]:
        with pytest.raises(cc.Unsupported, match=f"^{reason}$"):
            cc._verify_trace(trace, description, lambda: None)
    link = tmp_path / "link.jsonl"
    link.symlink_to(trace)
    with pytest.raises(cc.Unsupported, match="^trace-identity-conflict$"):
        cc._verify_trace(link, {"digest": digest, "bytes": "123"}, lambda: None)
    with pytest.raises(FileNotFoundError):
        cc._verify_trace(tmp_path / "none", {"digest": digest, "bytes": "1"}, lambda: None)
