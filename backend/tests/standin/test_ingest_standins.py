"""The ingest stand-ins of the recording-clock priors: DJI file-name times and the store
of probe records."""

import datetime as dt
import json

import pytest

from vontra_ko.modules.ingest import dji_action_parser, probe_store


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
    assert [p.name for p in tmp_path.iterdir()] == ["probe_store.json"]   # ids never make paths
    assert json.loads((tmp_path / "probe_store.json").read_text())["audio"] == {"rec": {"r.wav": record}}
    with pytest.raises(ValueError, match="unknown probe kind"):
        probe_store.load_probes(tmp_path, "cam", kind="video")
