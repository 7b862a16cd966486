"""A silent camera placed by the stopwatch it filmed, the whole way: a clip with a burned-in
running counter (light digits on a dark panel, grain, a slight blur), its sampled frames read
by dialscan as the service layer hands them over, the texts fitted to the clip's counter offset
by the reading module and the clip placed by the linking module against the recording the
counter runs with."""
import json
import os
import shutil
import subprocess

import pytest

import filmed_counter
from vontra_ko.modules.corvane.stopwatch import linking, reading

DIALSCAN = os.environ.get("DIALSCAN", "")
FPS = 25
SECONDS = 4
EVERY = 7  # the frames sampled: every 7th, 0.28 s apart
COUNTER_START = 83.455  # the counter at the clip's first frame: "01:23.45", half a hundredth in
RECORDING_START = 12.5  # the recording the counter counts, on the session timeline
# The media programs run without the sanitizer preload the extension modules need.
CHILD_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"} | {"OMP_THREAD_LIMIT": "1"}

pytestmark = pytest.mark.skipif(not os.path.exists(DIALSCAN) or shutil.which("ffmpeg") is None,
                                reason="needs dialscan and ffmpeg")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, timeout=120, env=CHILD_ENV)


def filmed_clip(path):
    """An H.264 clip of a phone stopwatch (MM:SS.cc) as a camera films it."""
    style = filmed_counter.LIGHT_ON_DARK
    ffmpeg("-f", "lavfi", "-i", filmed_counter.source(style, FPS, SECONDS),
           "-vf", filmed_counter.filters(COUNTER_START, style, hours=False), "-c:v", "libx264", "-pix_fmt", "yuv420p",
           str(path))


def test_filmed_stopwatch_places_the_clip_within_a_frame(tmp_path):
    clip = tmp_path / "cam.mp4"
    filmed_clip(clip)
    frames = tmp_path / "frames"
    frames.mkdir()
    # Sampled frames as JPEG files named by their frame number.
    ffmpeg("-i", str(clip), "-vf", f"select='not(mod(n\\,{EVERY}))'", "-vsync", "0", "-frame_pts", "1",
           "-q:v", "2", str(frames / "f%d.jpg"))
    scan = subprocess.run([DIALSCAN, str(frames)], capture_output=True, timeout=300, env=CHILD_ENV)
    assert (scan.returncode, scan.stderr) == (0, b"")
    lines = [json.loads(line) for line in scan.stdout.decode().splitlines()]
    assert len(lines) == len(range(0, SECONDS * FPS, EVERY))

    texts = [(int(o["file"][1:-4]) / FPS, [(t["s"], tuple(t["box"])) for t in o["texts"]]) for o in lines]
    got = reading.read_frames(texts)
    assert got is not None, texts
    assert got.resolution_sec == 0.01 and got.n_keep >= 0.8 * got.n_read
    assert abs(got.c_sec - COUNTER_START) <= got.width_ms / 2000

    cam = linking.MuteClip("cam.mp4", None, float(SECONDS), got.c_sec)
    board = linking.RecordingFile("board", "board.wav", RECORDING_START, 600.0)
    placement = linking.place_camera([cam], [board], fps=float(FPS))
    assert (placement.fits, placement.with_reading) == (1, 1)
    [placed] = placement.placed
    assert (placed.clip_id, placed.how, placed.recording) == ("cam.mp4", "stopwatch", "board.wav")
    assert abs(placed.offset_sec - (RECORDING_START + COUNTER_START)) <= 1 / FPS
