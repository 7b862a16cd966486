"""A recorder take split by ffmpeg into broadcast-wave files whose samples run on across
the files: the seam correction puts every file exactly where the previous one ends."""

import json
import subprocess

import pytest

from support import result, source
from vontra_ko.exec import get_ffmpeg_path, get_ffprobe_path
from vontra_ko.modules.corvane import spanfork

RATE = 48000
PIECES = [150000, 150000, 99000]    # 3.125 s, 3.125 s, 2.0625 s: exact in binary
START = 20 * 3600 * RATE + 24000    # the take starts at 20:00:00.5 on the recorder's clock


def run(args):
    return subprocess.run(args, check=True, capture_output=True, timeout=60).stdout


@pytest.fixture(scope="module")
def take(tmp_path_factory):
    folder = tmp_path_factory.mktemp("take")
    whole = folder / "whole.wav"
    run([get_ffmpeg_path(), "-v", "error", "-f", "lavfi", "-i", f"anoisesrc=r={RATE}:seed=7",
         "-t", str(sum(PIECES) / RATE), "-c:a", "pcm_s16le", str(whole)])
    files, at = [], 0
    for i, n in enumerate(PIECES):
        path = folder / f"ZOOM0001_TrLR-000{i + 1}.WAV"
        run([get_ffmpeg_path(), "-v", "error", "-i", str(whole), "-af",
             f"atrim=start_sample={at}:end_sample={at + n},asetpts=N/SR/TB", "-c:a", "pcm_s16le",
             "-write_bext", "1", "-metadata", f"time_reference={START + at}", str(path)])
        files.append(path)
        at += n
    return whole, files


def probe(path):
    out = json.loads(run([get_ffprobe_path(), "-v", "error", "-of", "json", "-show_entries",
                          "format_tags=time_reference:stream=duration_ts", str(path)]))
    return int(out["format"]["tags"]["time_reference"]), int(out["streams"][0]["duration_ts"])


def test_split_take_is_placed_end_to_start(take):
    whole, files = take
    # The pieces hold the take's samples without a gap or a repeat.
    pcm = [run([get_ffmpeg_path(), "-v", "error", "-i", str(p), "-f", "s16le", "-"]) for p in [whole, *files]]
    assert b"".join(pcm[1:]) == pcm[0]

    facts = [probe(p) for p in files]
    assert [n for _, n in facts] == PIECES
    results = []
    for i, (path, (reference, samples)) in enumerate(zip(files, facts)):
        status, placed = ("auto_accepted", 12.0) if i == 0 else ("parked", 500.0 + i)
        results.append(result("rec", path.name, placed, samples / RATE, status=status,
                              creation_time=reference / RATE))
    out = spanfork.apply_bwf_seam([source("rec")], results, 25.0)
    assert out[0] is results[0]
    for a, b in zip(out, out[1:]):
        assert b.offset_seconds == a.offset_seconds + a.duration_seconds
        assert (b.status, b.recovered_via, b.gate_status) == ("timestamp_positioned", "bwf_seam", None)
    assert [r.offset_seconds for r in out] == [12.0, 15.125, 18.25]
    assert [r.offset_frames for r in out[1:]] == [378, 456]
