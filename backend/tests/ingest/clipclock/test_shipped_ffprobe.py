"""The shipped ffprobe is the build's own quick-starting FFmpeg 8.1.2, and every probe the system
makes reads from it what it reads from the system's ffprobe over a table of containers and codecs,
except where 8.1.2 reads the file itself differently (then it reads the file's truth); without its
pinned source the build ships the system's copy, which the clip timing observation refuses."""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import pytest

from kept import files
from vontra_ko.modules.ingest import clipclock as cc

BUILD_BIN = Path(os.environ["VONTRA_BUILD_DIR"]) / "bin"
SHIPPED = BUILD_BIN / "ffprobe"
SYSTEM = shutil.which("ffprobe")

# One-second clips: (name, ffmpeg arguments after the lavfi inputs). Video from testsrc2, audio
# from a sine; the codecs of cameras, recorders and phones, and a few others.
MEDIA = [
    ("h264_aac.mp4", ["-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-bf", "2", "-c:a", "aac"]),
    ("hevc_pcm.mov", ["-map", "0:v", "-map", "1:a", "-c:v", "libx265", "-tag:v", "hvc1", "-c:a", "pcm_s24le"]),
    ("rotated.mp4", ["-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac"]),  # turned below
    ("prores.mov", ["-map", "0:v", "-c:v", "prores_ks"]),
    ("pcm.wav", ["-map", "1:a", "-c:a", "pcm_s16le"]),
    ("mp3.mp3", ["-map", "1:a", "-c:a", "libmp3lame"]),
    ("speex.ogg", ["-map", "1:a", "-c:a", "libspeex", "-ar", "16000"]),
    ("vp9_opus.mkv", ["-map", "0:v", "-map", "1:a", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"]),
    ("av1.mp4", ["-map", "0:v", "-c:v", "libaom-av1", "-cpu-used", "8"]),
    ("mpeg2_pcm.mxf", ["-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-c:a", "pcm_s16le"]),
    ("h264_aac.ts", ["-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts"]),
]


def lines_of(out, answers=None):
    """key=value lines as a mapping, the last of a key winning."""
    return dict(line.split("=", 1) for line in out.decode().splitlines() if "=" in line)


def raw(out, answers):
    return out


def audio_streams(out, answers=None):
    """What the audio-input choice and the audition duration read of each audio stream."""
    keys = ("index", "codec_name", "sample_rate", "channels", "time_base", "start_pts", "duration_ts", "duration")
    return [({k: s.get(k) for k in keys}, s.get("disposition", {}).get("default"), s.get("tags", {}).get("DURATION"))
            for s in json.loads(out)["streams"]]


def clip_times(out, answers):
    """What the clip-time probe reads: the container tags and each stream's rate and tags."""
    probe = json.loads(out)
    return probe.get("format", {}).get("tags"), [
        (s.get("codec_type"), s.get("sample_rate"), s.get("r_frame_rate"), s.get("tags"))
        for s in probe.get("streams", [])]


def video_facts(out, answers):
    """What the video wall's source reads of the first video stream and its container."""
    probe = json.loads(out)
    if not probe.get("streams"):
        return None
    s, f = probe["streams"][0], probe.get("format", {})
    matrices = [d.get("displaymatrix") for d in s.get("side_data_list", [])]
    return ([s.get(k) for k in ("codec_name", "width", "height", "avg_frame_rate")], s.get("duration", f.get("duration")),
            matrices, f.get("start_time"), f.get("format_name"))


def audio_end(out, answers):
    """The end of the last decoded audio frame near the declared end, in seconds (the time base
    and rate from the same tool's stream query)."""
    streams = json.loads(answers["audio streams"])["streams"]
    if not streams:
        return None
    base, rate = Fraction(streams[0]["time_base"]), int(streams[0]["sample_rate"])
    return max(f["best_effort_timestamp"] * base + Fraction(f["nb_samples"], rate) for f in json.loads(out)["frames"])


RENDER_KEYS = ("codec_name", "profile", "codec_tag_string", "pix_fmt", "TAG:major_brand", "color_space",
               "color_transfer", "color_primaries", "color_range", "time_base", "r_frame_rate", "nb_read_frames",
               "width", "height")


def render_check(out, answers):
    """The fields the render mode's tests read of a rendered file, of its video streams and its
    container (a rendered file holds no other stream)."""
    sections = [lines_of(section.encode()) for section in out.decode().split("[/")]
    return [{k: v for k, v in fields.items() if k in RENDER_KEYS} for fields in sections
            if fields.get("codec_type") == "video" or "format_name" in fields]


def every_stream(out, answers):
    """Each stream's kind and codec with what was decoded of it (frames of video, samples of
    audio): the decoders are there. How a demuxer cuts PCM into packets is left out."""
    probe = json.loads(out)
    decoded = {}
    for item in probe["packets_and_frames"]:
        if item["type"] == "frame":
            decoded[item["stream_index"]] = decoded.get(item["stream_index"], 0) + item.get("nb_samples", 1)
    return [(s["codec_type"], s.get("codec_name"), decoded.get(s["index"])) for s in probe["streams"]]


# The probes the system runs, each with its file path appended, and how its answer is read.
PROBES = {
    "audio-stream": (["-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"],
                     raw),
    "duration": (["-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1"], raw),
    "mix duration": (["-v", "error", "-show_entries", "format=duration", "-of", "json"],
                     lambda out, answers: json.loads(out)["format"].get("duration")),
    "clip times": (["-v", "quiet", "-print_format", "json", "-show_entries",
                    "format_tags:stream=sample_rate,r_frame_rate,codec_type:stream_tags=creation_time,timecode"],
                   clip_times),
    "video facts": (["-v", "error", "-select_streams", "v:0", "-show_streams", "-show_format", "-of", "json"],
                    video_facts),
    "audio streams": (["-v", "error", "-select_streams", "a", "-show_streams", "-of", "json"], audio_streams),
    "session source": (["-v", "error", "-select_streams", "a:0", "-show_entries",
                        "stream=sample_rate,channels:format=duration", "-of", "default=noprint_wrappers=1"], lines_of),
    "frame listing": (["-v", "error", "-select_streams", "a:0", "-read_intervals", "0.2%+0.5", "-show_frames",
                       "-show_entries", "frame=best_effort_timestamp,nb_samples", "-of", "json"], audio_end),
    "render check": (["-v", "error", "-count_frames", "-show_streams", "-show_format"], render_check),
    "every stream": (["-v", "error", "-show_streams", "-show_format", "-show_frames", "-show_packets", "-of", "json"],
                     every_stream),
}

# Where 8.1.2 reads the file itself differently from the system's 5.1: what it reads, from what
# the system's reads, which is the file's truth. The MP3 lasts its one second of sine (the
# encoder's delay and padding, which its header states, are trimmed; 5.1 counts them), and the
# Opus stream in Matroska starts at 0 (5.1 starts it 7 ms early, by its pre-skip).
ONE_SECOND = 14112000  # the MP3 stream's ticks in a second
DIFFERENT = {
    ("duration", "mp3.mp3"): lambda _: b"1.000000\n",
    ("mix duration", "mp3.mp3"): lambda _: "1.000000",
    ("session source", "mp3.mp3"): lambda r: {**r, "duration": "1.000000"},
    ("audio streams", "mp3.mp3"): lambda r: [({**s, "duration_ts": ONE_SECOND, "duration": "1.000000"}, d, t)
                                             for s, d, t in r],
    ("audio streams", "vp9_opus.mkv"): lambda r: [({**s, "start_pts": 0}, d, t) for s, d, t in r],
    ("video facts", "vp9_opus.mkv"): lambda r: (*r[:3], "0.000000", r[4]),
}


def turned(path):
    """Writes a quarter turn into the first track's display matrix."""
    data = bytearray(path.read_bytes())
    at = data.index(b"tkhd") + 4 + 40
    data[at:at + 36] = struct.pack(">9i", 0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30)
    path.write_bytes(bytes(data))


@files(tools=("ffmpeg",))
def make_media(folder):
    """Every clip of MEDIA in `folder`, the rotated one turned."""
    for name, args in MEDIA:
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30000/1001",
                        "-f", "lavfi", "-i", "sine=r=48000", "-t", "1", *args, str(folder / name)],
                       check=True, timeout=120)
    turned(folder / "rotated.mp4")


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    folder = tmp_path_factory.mktemp("media")
    make_media(folder)
    return folder


def answer(tool, argv, clip):
    done = subprocess.run([str(tool), *argv, str(clip)], capture_output=True, timeout=60)
    assert done.stderr == b"" and done.returncode == 0, (tool, argv, done.stderr)
    return done.stdout


def test_the_shipped_ffprobe_is_the_own_build_and_loads_no_ffmpeg_library():
    info = (BUILD_BIN / "licenses" / "ffmpeg" / "BUILD-INFO.txt").read_text()
    assert info.startswith("source: ffmpeg_8.1.2.orig.tar.xz\n"), "the build shipped the system's ffprobe (see its warning)"
    assert "banner: ffprobe version 8.1.2 " in info
    loaded = subprocess.run(["ldd", str(SHIPPED)], capture_output=True, text=True, check=True).stdout
    assert "libavformat" not in loaded and "libavcodec" not in loaded
    assert (BUILD_BIN / "licenses" / "ffmpeg" / "COPYING.LGPLv2.1").is_file()


def test_the_shipped_ffprobe_holds_no_folder_of_its_build():
    # The same source builds the same bytes wherever the checkout is: one checkout's clipclock
    # accepts another's ffprobe only when its digest is the same. Neither the checkout's path (the
    # build's folders are in it) nor the name of the temporary folder it is built in may reach
    # the executable.
    data = SHIPPED.read_bytes()
    source = os.environ["VONTRA_SOURCE_DIR"]
    for folder in (source, os.path.realpath(source), "ffprobe-build-"):
        assert data.find(folder.encode()) < 0, f"the shipped ffprobe holds {folder!r}"


@pytest.mark.skipif(SYSTEM is None, reason="no system ffprobe to compare with")
@pytest.mark.parametrize("name", [name for name, _ in MEDIA])
def test_every_probe_reads_as_from_the_system_ffprobe(media, name):
    clip = media / name
    answers = {tool: {probe: answer(tool, argv, clip) for probe, (argv, _) in PROBES.items()}
               for tool in (SHIPPED, SYSTEM)}
    for probe, (_, read) in PROBES.items():
        ours, theirs = (read(answers[tool][probe], answers[tool]) for tool in (SHIPPED, SYSTEM))
        assert ours == DIFFERENT.get((probe, name), lambda r: r)(theirs), probe


def test_the_clip_timing_probe_lists_every_frame_with_its_duration(media):
    # The observation's own command, run by the shipped copy on ffmpeg-made MOV and MP4 files:
    # one stream record, then every packet and every frame, each with its duration.
    for name in ("hevc_pcm.mov", "h264_aac.mp4"):
        out = answer(SHIPPED, cc.probe_argv(SHIPPED, media / name)[1:-1], media / name).decode()
        records = [line.split("|") for line in out.splitlines()]
        kinds = [r[0] for r in records]
        assert kinds.count("stream") == 1 and kinds.count("packet") == kinds.count("frame") == 30, name
        for r in records:
            fields = dict(p.split("=", 1) for p in r[1:] if "=" in p)
            assert r[0] == "stream" or fields["duration"] == "1001", (name, r)


@pytest.mark.skipif(SYSTEM is None, reason="no system ffprobe to fall back on")
def test_without_its_source_the_build_ships_the_system_copy_which_the_observation_refuses(tmp_path, monkeypatch):
    # The cache holds an archive of the right name but not the pinned content, and no mirror can
    # be reached: nothing of the archive runs, and the system's copy is shipped with a warning.
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "ffmpeg_8.1.2.orig.tar.xz").write_bytes(b"not the release")
    script = Path(os.environ["VONTRA_SOURCE_DIR"]) / "backend/src/vontra_ko/modules/ingest/clipclock/ship_ffprobe.py"
    env = {**os.environ, "http_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9"}
    bin_dir = tmp_path / "bin"
    done = subprocess.run([sys.executable, str(script), "--build", str(cache), SYSTEM, str(bin_dir),
                           str(tmp_path / "pins.h")], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "warning: shipping the system's ffprobe" in done.stderr and "cannot fetch" in done.stderr
    assert not any(p.name.startswith("ffprobe-") for p in cache.iterdir())
    assert (bin_dir / "ffprobe").read_bytes() == Path(SYSTEM).resolve().read_bytes()
    info = bin_dir / "licenses" / "ffmpeg" / "BUILD-INFO.txt"
    assert info.read_text().startswith("package: ") and not (info.parent / "COPYING.LGPLv2.1").exists()

    # Pinned as the tool (the digests that build would compile in), its version is refused.
    pins = (tmp_path / "pins.h").read_text()
    for name, path in (("TOOL_SHA256", bin_dir / "ffprobe"), ("BUILD_INFO_SHA256", info)):
        digest = hashlib.sha256(path.read_bytes()).hexdigest()
        assert f'{name} = "{digest}"' in pins
        monkeypatch.setattr(cc, name, digest)
    monkeypatch.setenv("QUARN_BIN_DIR", str(bin_dir))
    with pytest.raises(cc.Unsupported, match="^unverified-tool-version$"):
        cc.tool_profile()
