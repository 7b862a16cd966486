"""How many seconds of audio a clip's file offers: raw PCM by its size, what libsndfile
reads by its header, anything else by ffprobe (the declared length of a PCM stream, else
the end of its last frame near the declared end, rounded up to whole 48 kHz samples)."""

import json
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
import soundfile

import harvest_reference as ref
from fake_tools import python_tool
from vontra_ko.modules.audio.mix import harvest
from vontra_ko.modules.audio.mix.render import ClipPlacement
from vontra_ko.modules.engine import conform


def clip(path, input_args=(), map_args=None):
    c = ClipPlacement(path, 0.0, 1.0, input_args=tuple(input_args))
    if map_args is None:
        return c

    class Mapped:
        pass
    m = Mapped()
    m.path, m.input_args, m.map_args = c.path, c.input_args, list(map_args)
    return m


@pytest.fixture
def no_probe(monkeypatch):
    def fail(c):
        raise AssertionError("ffprobe asked")
    monkeypatch.setattr(harvest, "_selected_audio_duration", fail)


@pytest.mark.parametrize("fmt, rate, channels, size, seconds", [
    ("f32le", 48000, 2, 384000, 1.0),
    ("s24le", 44100, 1, 132300, 1.0),
    ("s24le", 48000, 2, 144002, 144002 / (48000 * 2 * 3)),   # a partial frame: not rounded
])
def test_raw_pcm_by_its_size(tmp_path, no_probe, fmt, rate, channels, size, seconds):
    path = tmp_path / "clip.raw"
    path.write_bytes(b"\x01" * size)
    args = ["-f", fmt, "-ar", str(rate), "-ac", str(channels), "-i"]   # an unpaired last item
    assert harvest.audition_source_duration(clip(path, args)) == seconds


def test_raw_pcm_options(tmp_path, no_probe, monkeypatch):
    path = tmp_path / "clip.raw"
    path.write_bytes(b"\x00" * 96000)
    # Of a repeated option the last counts; the table is read at the call.
    assert harvest.audition_source_duration(clip(path, ["-f", "s16le", "-f", "f32le", "-ar", "48000", "-ac", "1"])) == 0.5
    monkeypatch.setitem(conform.BYTES_PER_SAMPLE, "f32le", 8)
    assert harvest.audition_source_duration(clip(path, ["-f", "f32le", "-ar", "48000", "-ac", "1"])) == 0.25
    with pytest.raises(KeyError):
        harvest.audition_source_duration(clip(path, ["-f", "f32le", "-ac", "1"]))
    with pytest.raises(ValueError):
        harvest.audition_source_duration(clip(path, ["-f", "f32le", "-ar", "48k", "-ac", "1"]))
    with pytest.raises(AttributeError):
        harvest.audition_source_duration(object())


@pytest.mark.parametrize("name, rate, frames", [("a.wav", 44100, 66150), ("a.flac", 48000, 100001)])
def test_files_libsndfile_reads(tmp_path, no_probe, name, rate, frames):
    path = tmp_path / name
    soundfile.write(path, np.zeros((frames, 2)), rate)
    got = harvest.audition_source_duration(clip(path))
    assert got == soundfile.info(str(path)).duration == frames / rate


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *map(str, args)], check=True, timeout=60)


@pytest.mark.parametrize("name, codec", [("a.m4a", "aac"), ("a.mkv", "libopus")])
def test_compressed_files_by_ffprobe(tmp_path, name, codec):
    path = tmp_path / name
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=48000:d=3.3", "-c:a", codec, path)
    got = harvest.audition_source_duration(clip(path))
    assert got == ref.selected_audio_duration(clip(path))
    decoded = tmp_path / "decoded.wav"
    ffmpeg("-i", path, decoded)
    # Within one codec frame of what decoding gives (AAC 1024, Opus 960 samples).
    assert abs(got - soundfile.info(str(decoded)).duration) <= 1024 / 48000
    assert got * 48000 == round(got * 48000)


def test_stream_choice_and_map_on_a_real_file(tmp_path):
    path = tmp_path / "two.mkv"
    ffmpeg("-f", "lavfi", "-i", "sine=r=48000:d=4", "-f", "lavfi", "-i", "sine=r=48000:d=2",
           "-map", "0", "-map", "1", "-ac:0", "1", "-ac:1", "2", "-disposition:a:0", "0", "-disposition:a:1", "0",
           "-c:a", "pcm_s16le", path)
    # pcm streams of 4 s (mono) and 2 s (stereo): the stereo one wins, a map picks the other.
    assert harvest._selected_audio_duration(clip(path)) == 2.0
    assert harvest._selected_audio_duration(clip(path, map_args=["-map", "0:a:0"])) == 4.0


# ---- the measurement on canned ffprobe answers -------------------------------------------------

FAKE = """import json, os, sys
with open(os.environ["FAKE_PROBE_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
answers = json.load(open(os.environ["FAKE_PROBE_ANSWERS"]))
key = "frames" if "-show_frames" in sys.argv else "streams"
if answers.get("fail"):
    sys.stderr.write("Invalid data found when processing input")
    sys.exit(1)
print(json.dumps({key: answers[key]}))
"""


@pytest.fixture
def probe(tmp_path, monkeypatch):
    """An ffprobe that logs its arguments and gives the canned `streams` and `frames`."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "ffprobe"
    python_tool(program, FAKE)
    log, answers = tmp_path / "argv.log", tmp_path / "answers.json"
    monkeypatch.setenv("QUARN_BIN_DIR", str(bin_dir))
    monkeypatch.setenv("FAKE_PROBE_LOG", str(log))
    monkeypatch.setenv("FAKE_PROBE_ANSWERS", str(answers))

    def answer(streams, frames=(), fail=False):
        answers.write_text(json.dumps({"streams": streams, "frames": list(frames), "fail": fail}))
        return lambda: [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return answer


def aac(**fields):
    stream = {"codec_name": "aac", "sample_rate": "48000", "time_base": "1/48000", "channels": 2,
              "duration_ts": 480000}
    stream.update(fields)
    return stream


def frame(ts, n=1024):
    return {"best_effort_timestamp": ts, "nb_samples": n}


def test_end_of_the_last_frame_rounded_up(probe, tmp_path):
    # The last frame ends 10 s and a third of a sample after the start: one whole sample more.
    stream = aac(time_base="1/144000", start_pts=144000, duration_ts=1440000, sample_rate="144000")
    argv = probe([stream], [frame(144000 + 1439000, 1000), frame(144000 + 1438000, 1000), frame(1440000 + 144000 - 999, 1000)])
    got = harvest._selected_audio_duration(clip(tmp_path / "x.m4a"))
    assert got == 480001 / 48000
    assert argv() == [
        ["-v", "error", "-select_streams", "a", "-show_streams", "-of", "json", str(tmp_path / "x.m4a")],
        ["-v", "error", "-select_streams", "a:0", "-read_intervals", "9.000000%+3", "-show_frames",
         "-show_entries", "frame=best_effort_timestamp,nb_samples", "-of", "json", str(tmp_path / "x.m4a")]]


@pytest.mark.parametrize("fields, interval", [
    ({"duration_ts": None, "duration": "1.5"}, "0.000000%+3"),                  # under 2 s: from the start
    ({"duration_ts": None, "duration": "N/A", "tags": {"DURATION": "00:01:02.500000000"}}, "60.500000%+3"),
    ({"duration_ts": None, "tags": {"DURATION": "01:00:00.25"}}, "3598.250000%+3"),
])
def test_declared_length_rules(probe, tmp_path, fields, interval):
    argv = probe([aac(**fields)], [frame(0)])
    harvest._selected_audio_duration(clip(tmp_path / "x.mkv"))
    assert argv()[1][5] == interval


def test_pcm_streams_return_their_declared_length(probe, tmp_path):
    argv = probe([aac(codec_name="pcm_s24le", duration_ts=None, duration="N/A", tags={"DURATION": "00:00:10.5"})])
    assert harvest._selected_audio_duration(clip(tmp_path / "x.mov")) == 10.5
    assert len(argv()) == 1


@pytest.mark.parametrize("streams, map_args, ordinal", [
    ([aac(channels=2), aac(channels=1, disposition={"default": 1})], None, "a:1"),
    ([aac(channels=1), aac(channels=6)], None, "a:1"),
    ([aac(channels=2), aac(channels=2)], None, "a:0"),
    ([aac(channels=2, disposition={"default": 1}), aac(channels=6)], ["-map", "0:a:1"], "a:1"),
])
def test_stream_choice(probe, tmp_path, streams, map_args, ordinal):
    argv = probe(streams, [frame(0)])
    harvest._selected_audio_duration(clip(tmp_path / "x.mkv", map_args=map_args))
    assert argv()[1][3] == ordinal


@pytest.mark.parametrize("streams, frames, map_args, error", [
    ([], [], None, ValueError),                         # nothing to choose from
    ([aac()], [frame(0)], ["-map", "1"], IndexError),   # no ":" in the map
    ([aac()], [frame(0)], ["-map", "0:a:x"], ValueError),
    ([aac()], [frame(0)], ["-map", "0:a:3"], IndexError),
    ([aac()], [], None, ValueError),                    # no frame read
    ([aac(duration_ts=None)], [frame(0)], None, KeyError),
    ([{"codec_name": "aac"}], [frame(0)], None, KeyError),
])
def test_measurement_errors(probe, tmp_path, streams, frames, map_args, error):
    probe(streams, frames)
    with pytest.raises(error):
        harvest._selected_audio_duration(clip(tmp_path / "x.mkv", map_args=map_args))


def test_probe_failure_passes(probe, tmp_path):
    probe([], fail=True)
    with pytest.raises(subprocess.CalledProcessError):
        harvest.audition_source_duration(clip(tmp_path / "x.mp4"))


def test_relative_paths_cannot_be_read_as_options(probe, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    argv = probe([aac(codec_name="pcm_s16le")])
    harvest._selected_audio_duration(clip("-x.wav"))
    assert argv()[0][-1] == "file:-x.wav"
