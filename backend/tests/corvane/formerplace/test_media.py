"""Real files made by ffmpeg and probed by ffprobe: three devices whose clocks disagree,
read once by probing, once from the memo, and placed each on its own clock."""

import os
import shutil
import subprocess

import pytest

from vontra_ko.modules.corvane import faithcheck, formerplace as fp
from vontra_ko.modules.ingest import probe_store

RS = fp.RecordedStart
EVENT = 1_717_264_800.0  # 2024-06-01 18:00:00 UTC, 20:00 in Rome

AUDIO = ["-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "1"]


def mp4(creation_time):
    return AUDIO + ["-c:a", "aac", "-metadata", f"creation_time={creation_time}"]


def bwf(clock):
    h, m = map(int, clock.split(":"))
    return AUDIO + ["-c:a", "pcm_s16le", "-write_bext", "1", "-metadata", "origination_date=2024-06-01",
                    "-metadata", f"origination_time={clock}:00",
                    "-metadata", f"time_reference={(h * 3600 + m * 60) * 48000}"]


# name: (device, ffmpeg arguments, modification time). The camera's clock is set to Rome
# time but writes it as universal time; the recorder writes Rome time in its broadcast-wave
# header; the second camera's clock is a year behind and its files were copied a day later.
FILES = {
    "C0001.MP4": ("cam", mp4("2024-06-01T20:00:00Z"), EVENT + 1),
    "C0002.MP4": ("cam", mp4("2024-06-01T20:10:00Z"), EVENT + 601),
    "C0003.MP4": ("cam", mp4("2024-06-01T20:20:00Z"), EVENT + 1201),
    "R0001.WAV": ("rec", bwf("19:59"), EVENT - 59),
    "R0002.WAV": ("rec", bwf("20:15"), EVENT + 901),
    "B0001.MP4": ("cam2", mp4("2023-06-01T18:05:00Z"), EVENT + 86400),
    "B0002.MP4": ("cam2", mp4("2023-06-01T18:15:00Z"), EVENT + 86400),
}


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        pytest.skip("ffmpeg is not installed")
    folder = tmp_path_factory.mktemp("event")
    for name, (_, args, _) in FILES.items():
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-nostdin", *args, str(folder / name)],
                       check=True, timeout=60)
    return folder


def test_two_clocks_that_disagree(media, local_tz, monkeypatch, tmp_path):
    local_tz("Europe/Rome")
    for name, (_, _, mtime) in FILES.items():
        os.utime(media / name, (mtime, mtime))
    devices = {}
    for name, (device, _, _) in FILES.items():
        devices.setdefault(device, []).append((str(media / name), 1.0))

    # The ingest component stored a probe record for the first camera file.
    first = media / "C0001.MP4"
    st = os.stat(first)
    probe_store.store_probes(tmp_path, "cam", {"C0001.MP4": {
        "mtime": int(st.st_mtime), "size": st.st_size, "probe": {"creation_time": "2024-06-01T20:00:00Z"}}},
        kind="camera")

    children = []
    run_process = faithcheck.run_process
    monkeypatch.setattr(faithcheck, "run_process", lambda argv, **kw: children.append(argv) or run_process(argv, **kw))

    starts = fp.read_recorded_starts(tmp_path, devices, audio_ids={"rec"})
    assert starts == {
        str(first): RS(EVENT + 7200, True),
        str(media / "C0002.MP4"): RS(EVENT + 7800, True),
        str(media / "C0003.MP4"): RS(EVENT + 8400, True),
        str(media / "R0001.WAV"): RS(EVENT - 60, False),
        str(media / "R0002.WAV"): RS(EVENT + 900, False),
        str(media / "B0001.MP4"): RS(EVENT - 366 * 86400 + 300, True),
        str(media / "B0002.MP4"): RS(EVENT - 366 * 86400 + 900, True),
    }
    assert len(children) == 6                      # the stored record answered the first file
    assert fp.read_recorded_starts(tmp_path, devices, audio_ids={"rec"}) == starts
    assert len(children) == 6                      # the second call answers from the memo

    got = fp.estimate_formerplace(devices, starts)
    # The camera is read on local time, which its files' modification times confirm; the
    # recorder keeps its own local start; the camera a year behind lies outside the event.
    assert {dev: [(r["est_offset_seconds"], r["confidence"]) for r in rows] for dev, rows in got.items()} == {
        "cam": [(60.0, "high"), (660.0, "high"), (1260.0, "high")],
        "rec": [(0.0, "high"), (960.0, "high")],
        "cam2": [(None, "clock_off"), (None, "clock_off")],
    }
