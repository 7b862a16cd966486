"""The shipped ffprobe is the build's own quick-starting one, and it answers every probe the
system makes exactly as the system's ffprobe does, over a table of containers and codecs; without
its pinned source the build ships the system's copy."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from vontra_ko.modules.ingest import clipclock as cc

BUILD_BIN = Path(os.environ["VONTRA_BUILD_DIR"]) / "bin"
SHIPPED = BUILD_BIN / "ffprobe"
SYSTEM = shutil.which("ffprobe")

# One-second clips: (name, ffmpeg arguments after the lavfi inputs). Video from testsrc2, audio
# from a sine; the codecs of cameras, recorders and phones, and a few others.
MEDIA = [
    ("h264_aac.mp4", ["-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-bf", "2", "-c:a", "aac"]),
    ("hevc_pcm.mov", ["-map", "0:v", "-map", "1:a", "-c:v", "libx265", "-tag:v", "hvc1", "-c:a", "pcm_s24le"]),
    ("prores.mov", ["-map", "0:v", "-c:v", "prores_ks"]),
    ("pcm.wav", ["-map", "1:a", "-c:a", "pcm_s16le"]),
    ("mp3.mp3", ["-map", "1:a", "-c:a", "libmp3lame"]),
    ("vp9_opus.mkv", ["-map", "0:v", "-map", "1:a", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"]),
    ("av1.mp4", ["-map", "0:v", "-c:v", "libaom-av1", "-cpu-used", "8"]),
    ("mpeg2_pcm.mxf", ["-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-c:a", "pcm_s16le"]),
    ("h264_aac.ts", ["-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"]),
]

# The argument lists the system runs ffprobe with, the file's path appended.
PROBES = [
    ["-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"],
    ["-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1"],
    ["-v", "quiet", "-print_format", "json", "-show_entries",
     "format_tags:stream=sample_rate,r_frame_rate,codec_type:stream_tags=creation_time,timecode"],
    ["-v", "error", "-select_streams", "v:0", "-show_streams", "-show_format", "-of", "json"],
    ["-v", "error", "-select_streams", "a", "-show_streams", "-of", "json"],
    ["-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_rate,channels:format=duration",
     "-of", "default=noprint_wrappers=1"],
    ["-v", "error", "-select_streams", "a:0", "-read_intervals", "0.2%+0.5", "-show_frames",
     "-show_entries", "frame=best_effort_timestamp,nb_samples", "-of", "json"],
    ["-v", "error", "-show_streams", "-show_format", "-show_frames", "-show_packets", "-of", "json"],
]


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    folder = tmp_path_factory.mktemp("media")
    for name, args in MEDIA:
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30000/1001",
                        "-f", "lavfi", "-i", "sine=r=48000", "-t", "1", *args, str(folder / name)],
                       check=True, timeout=120)
    return folder


def answer(tool, argv):
    done = subprocess.run([str(tool), *argv], capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def test_the_shipped_ffprobe_is_the_own_build_and_loads_no_ffmpeg_library():
    info = (BUILD_BIN / "licenses" / "ffmpeg" / "BUILD-INFO.txt").read_text()
    assert info.startswith("source: ffmpeg_"), "the build shipped the system's ffprobe (see its warning)"
    loaded = subprocess.run(["ldd", str(SHIPPED)], capture_output=True, text=True, check=True).stdout
    assert "libavformat" not in loaded and "libavcodec" not in loaded
    assert (BUILD_BIN / "licenses" / "ffmpeg" / "COPYING.LGPLv2.1").is_file()


@pytest.mark.skipif(SYSTEM is None, reason="no system ffprobe to compare with")
@pytest.mark.parametrize("name", [name for name, _ in MEDIA])
def test_every_probe_answers_as_the_system_ffprobe(media, name):
    clip = media / name
    probes = PROBES + [cc.probe_argv(SHIPPED, clip)[1:-1]]
    for argv in probes:
        assert answer(SHIPPED, [*argv, str(clip)]) == answer(SYSTEM, [*argv, str(clip)]), argv


@pytest.mark.skipif(SYSTEM is None, reason="no system ffprobe to fall back on")
def test_without_its_source_the_build_ships_the_system_copy_and_never_runs_an_unchecked_archive(tmp_path):
    # The cache holds an archive of the right name but not the pinned content, and no mirror can
    # be reached: nothing of the archive runs, and the system's copy is shipped with a warning.
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "ffmpeg_5.1.9.orig.tar.xz").write_bytes(b"not the release")
    script = Path(os.environ["VONTRA_SOURCE_DIR"]) / "backend/src/vontra_ko/modules/ingest/clipclock/ship_ffprobe.py"
    env = {**os.environ, "http_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9"}
    done = subprocess.run([sys.executable, str(script), "--build", str(cache), SYSTEM, str(tmp_path / "bin"),
                           str(tmp_path / "pins.h")], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "warning: shipping the system's ffprobe" in done.stderr and "cannot fetch" in done.stderr
    assert not any(p.name.startswith("ffprobe-") for p in cache.iterdir())
    assert (tmp_path / "bin" / "ffprobe").read_bytes() == Path(SYSTEM).resolve().read_bytes()
    info = (tmp_path / "bin" / "licenses" / "ffmpeg" / "BUILD-INFO.txt").read_text()
    assert info.startswith("package: ") and not (tmp_path / "bin" / "licenses" / "ffmpeg" / "COPYING.LGPLv2.1").exists()
