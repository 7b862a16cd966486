"""The ingest stand-ins of the recording-clock priors: DJI file-name times and the store
of probe records; the audio-input resolver's per-run record of probed files."""

import datetime as dt
import json
import os

import pytest

import quoted
from vontra_ko.modules.corvane import run_control
from vontra_ko.modules.ingest import audio_input, dji_action_parser, probe_store


@pytest.mark.parametrize("name, expected", [
    ("DJI_20240601200000_0001_D.MP4", dt.datetime(2024, 6, 1, 20, 0, 0)),
    ("dji_20240601200000_0012_w.mov", dt.datetime(2024, 6, 1, 20, 0, 0)),
    ("DJI_20240230200000_0001_D.MP4", None),     # no such day
    ("DJI_0001.MP4", None),
    ("XDJI_20240601200000_0001_D.MP4", None),
    (b"DJI_20240601200000_0001_D.MP4", None),
])
def test_dji_file_name_times(name, expected):
    assert dji_action_parser.parse_dji_filename(name) == expected


def test_probe_store_round_trip(tmp_path):
    assert probe_store.load_probes(tmp_path, "cam", kind="camera") == {}
    record = {"mtime": 1, "size": 2, "probe": {"make": "Sony"}}
    probe_store.store_probes(tmp_path, "../cam", {"a.mp4": record}, kind="camera")
    probe_store.store_probes(tmp_path, "rec", {"r.wav": record}, kind="audio")
    assert probe_store.load_probes(tmp_path, "../cam", kind="camera") == {"a.mp4": record}
    assert probe_store.load_probes(tmp_path, "../cam", kind="audio") == {}
    # ids never make paths; the lock of the folder's updates stays beside the store
    assert sorted(p.name for p in tmp_path.iterdir()) == [".quarn.lock", "probe_store.json"]
    assert json.loads((tmp_path / "probe_store.json").read_text())["audio"] == {"rec": {"r.wav": record}}
    with pytest.raises(ValueError, match="unknown probe kind"):
        probe_store.load_probes(tmp_path, "cam", kind="video")


def test_resolver_probes_an_unchanged_file_once_per_run(tmp_path, monkeypatch):
    # A counting ffprobe that answers stream 1; inside a run the same unchanged file is
    # probed once, a changed one (size or modification time) again, a second run probes
    # afresh, and outside a run every call probes.
    count = tmp_path / "count"
    probe = tmp_path / "bin" / "ffprobe"
    probe.parent.mkdir()
    probe.write_text(f"#!/bin/sh\necho x >> {quoted.sh(count)}\necho 1\n")
    probe.chmod(0o755)
    monkeypatch.setenv("QUARN_BIN_DIR", str(probe.parent))
    clip = tmp_path / "clip.wav"
    clip.write_bytes(b"a")

    def probes():
        return len(count.read_text().splitlines()) if count.exists() else 0

    def resolve():
        return audio_input.resolve_audio_input(clip).stream_index

    with run_control.cancel_scope():
        assert [resolve(), resolve(), run_control.contextual(resolve)()] == [1, 1, 1]
        assert probes() == 1
        os.utime(clip, ns=(0, 10**9))
        resolve()
        assert probes() == 2
        clip.write_bytes(b"ab")
        os.utime(clip, ns=(0, 10**9))
        resolve()
        assert probes() == 3
    with run_control.cancel_scope():
        resolve()
        assert probes() == 4
    resolve()
    resolve()
    assert probes() == 6
    audio_input.clear()
