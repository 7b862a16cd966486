"""The service-layer stand-ins the graph and gate modules bind: clip times from probes
and file names, the audio extensions, the parallel media map and the audio-source
generation."""
import concurrent.futures
import datetime as dt

import pytest

from vontra_ko.modules.corvane import cache, sync_io  # importable
from vontra_ko.modules.ingest import audio_input, clip_time, scanner


def probe(date="2024-05-01", ref="172800000", rate="48000"):
    return {"format": {"tags": {"date": date, "time_reference": ref, "creation_time": None}},
            "streams": [{"sample_rate": rate}]}


@pytest.mark.parametrize("p, expected", [
    (probe(), dt.datetime(2024, 5, 1, 1, 0, 0)),
    (probe(ref=24000), dt.datetime(2024, 5, 1, 0, 0, 0, 500000)),
    (probe(rate=None), None),
    (probe(rate="0"), None),
    (probe(ref="abc"), None),
    (probe(date="2024-13-01"), None),
    (probe(date=None), None),
    ({"format": None, "streams": None}, None),
    ({}, None),
    (None, None),
    ("not a mapping", None),
])
def test_bwf_datetime_from_probe(p, expected):
    assert clip_time.bwf_datetime_from_probe(p) == expected


@pytest.mark.parametrize("name, expected", [
    ("A001_20240501_213015_CANON.MXF", dt.datetime(2024, 5, 1, 21, 30, 15)),
    ("a001_20240501T213015_canon.mxf", dt.datetime(2024, 5, 1, 21, 30, 15)),
    ("20240501213015_CANON.MXF", dt.datetime(2024, 5, 1, 21, 30, 15)),
    ("A001_20241301_213015_CANON.MXF", None),
    ("A001C002_140812HJ_CANON.MXF", None),
    ("A001_20240501_213015.MXF", None),
    (None, None),
])
def test_parse_timestamp_from_name(name, expected):
    assert clip_time.parse_timestamp_from_name(name) == expected


def test_audio_extensions_are_lower_case_with_dot():
    assert type(scanner.AUDIO_EXTENSIONS) is frozenset and ".wav" in scanner.AUDIO_EXTENSIONS
    assert all(e.startswith(".") and e == e.lower() for e in scanner.AUDIO_EXTENSIONS)


def test_map_media_keeps_item_order_and_raises_the_first_failure():
    def work(x):
        if x == "bad":
            raise ValueError(x)
        return x * 2
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert sync_io.map_media(work, ["a", "b", "c"], lambda x: x, 3, pool) == ["aa", "bb", "cc"]
        with pytest.raises(ValueError):
            sync_io.map_media(work, ["a", "bad"], lambda x: x, 2, pool)


def test_source_generation(tmp_path):
    f = tmp_path / "a.wav"
    f.write_bytes(b"1234")
    record = audio_input.source_generation_record(f)
    audio_input.check_source_generation(f, record)
    f.write_bytes(b"123456")
    with pytest.raises(audio_input.AudioInputUnknown):
        audio_input.check_source_generation(f, record)
    with pytest.raises(audio_input.AudioInputUnknown):
        audio_input.source_generation_record(tmp_path / "missing.wav")
    assert issubclass(audio_input.AudioInputUnknown, Exception)
