"""Every function that hands a path to ffmpeg or ffprobe reads and writes the file it was given,
whatever the name: one table of names that FFmpeg would read as a protocol or an option, each a
file or a folder, given relative (from the folder that holds them) and absolute. Beside each
lies a decoy, the file FFmpeg reads when the name is taken as a protocol ("file:x.mov" reads
x.mov, "subfile,,start,0,end,0,,/x:y.mov" reads subfile/x:y.mov): a longer clip, picture only.
A function gives the same answer for a name given relative as for it given absolute; one that
writes is given the names of its file or folder the same way.

The real tools run (the shipped ffprobe through QUARN_BIN_DIR, the system's ffmpeg)."""

import hashlib
import os
import shutil
import subprocess
from pathlib import Path
from types import SimpleNamespace

import pytest

from vontra_ko.modules.audio import sound_classes
from vontra_ko.modules.audio.mix import crowd_library, harvest, throngmaker
from vontra_ko.modules.audio.mix import render as mix_render
from vontra_ko.modules.audio.mix.crowd_library import CrowdSample
from vontra_ko.modules.audio.mix.render import ClipPlacement
from vontra_ko.modules.corvane import deckline, faithcheck, pipeline, preprocess, session_source
from vontra_ko.modules.corvane import module as corvane_module
from vontra_ko.modules.engine import conform
from vontra_ko.modules.ingest import audio_input, clipclock

TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

# Names FFmpeg would read as something else than the file: protocols and options, files and
# folders; and a plain name. Each is a clip of its own length; the decoys are what FFmpeg would
# read instead.
NAMES = [
    "plain.mov",
    "file:x.mov",                          # the file protocol: x.mov
    "concat:x.mov|y.mov",                  # x.mov then y.mov
    "pipe:0.mov",                          # the standard input
    "-i.mov",                              # an option
    "concat:d/x.mov",                      # a folder named like a protocol: d/x.mov
    "subfile,,start,0,end,0,,/x:y.mov",    # libavformat's subfile protocol: subfile/x:y.mov
    "-d/x.mov",                            # a folder that reads as an option
]
DECOYS = ["x.mov", "y.mov", "d/x.mov", "subfile/x:y.mov"]
# Where the functions that write put their file, or the folder of it.
OUTPUTS = ["out.wav", "file:o.wav", "pipe:1.wav", "-o.wav", "concat:e/o.wav", "subfile,,start,0,end,0,,/o:u.wav"]
FOLDERS = ["proj", "file:p", "pipe:1", "-p", "concat:e", "subfile,,start,0,end,0,,/o:u"]


def make_clip(path, seconds, audio, created):
    path.parent.mkdir(parents=True, exist_ok=True)
    argv = ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=s=32x32:r=10:d={seconds}"]
    if audio:
        argv += ["-f", "lavfi", "-i", f"sine=f=440:r=48000:d={seconds}", "-c:a", "pcm_s16le"]
    argv += ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "veryfast", "-metadata", f"creation_time={created}",
             "-f", "mov", "-y", "file:" + str(path)]
    subprocess.run(argv, check=True, capture_output=True, timeout=60, env=TOOL_ENV)


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp("names")
    for k, name in enumerate(NAMES):
        make_clip(root / name, round(1.5 + 0.1 * k, 1), True, f"2024-01-0{k + 1}T10:00:00Z")
    for name in DECOYS:
        make_clip(root / name, 4.0, False, "2020-01-01T10:00:00Z")
    for name in OUTPUTS:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
    for name in FOLDERS:
        (root / name).mkdir(parents=True, exist_ok=True)
    return root


@pytest.fixture(autouse=True)
def clean_standins():
    for module in (sound_classes, audio_input, crowd_library, conform):
        module.clear()
    yield
    for module in (sound_classes, audio_input, crowd_library, conform):
        module.clear()


class Failed(str):
    """The answer of a function that raised: the exception's kind and text."""


def answer(call, path):
    try:
        return call(path)
    except Exception as e:
        return Failed(f"{type(e).__name__}: {e}")


def observed_frames(path):
    work = Path(os.getcwd()).parent / "clipclock-work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    return clipclock.observe_clip(path, work)["container"]["sample_count"]


def selection(path):
    return audio_input.resolve_audio_input_checked(path)


def taken(path):
    """The digest of the file at `path`, which is removed: the next call must write it again."""
    path = Path(os.getcwd(), path)
    data = path.read_bytes()
    path.unlink()
    return hashlib.sha256(data).hexdigest()


def cut(source, out):
    """A stretch of `source` cut to `out`."""
    harvest.cut_sample_wav(SimpleNamespace(path=source, audition_frames=None, input_args=()), 0.2, 0.5, out,
                           selection=selection(source))
    return taken(out)


def conformed(path):
    """The samples decoded from the conform engine's PCM file at `path` (the clip's file read as
    raw PCM: its size gives their count)."""
    conform.register(path, conform.SharedPcm(path))
    return preprocess.decode_to_mono(path, 8000)[0].shape


def crowd(sample, project):
    """A crowd clip of one sample rendered into the project."""
    crowd_library.register("s", sample)
    return taken(throngmaker.generate_crowd_clip(project, [CrowdSample("s", 1.5, "cheer", "club")], None, 1.0))


# Each function that hands a path over, with the names it is given and a call of one name whose
# answer is compared; a function that writes is given the names of its file or folder.
FUNCTIONS = {
    "preprocess.decode_to_mono": (NAMES, lambda p: preprocess.decode_to_mono(p, 8000)[0].shape),
    "preprocess.decode_raw_window": (NAMES, lambda p: preprocess.decode_raw_window(
        audio_input.resolve_audio_input(p), sample_rate=8000, start_sec=0, duration_sec=5, max_samples=80000,
        timeout_sec=30).samples.shape),
    "faithcheck.probe_clip_times": (NAMES, faithcheck.probe_clip_times),
    "faithcheck.probe_creation_time": (NAMES, faithcheck.probe_creation_time),
    "deckline._classify_window": (NAMES, lambda p: deckline._classify_window(p, 0.0, 5.0)),
    "harvest.audition_source_duration": (NAMES, lambda p: harvest.audition_source_duration(ClipPlacement(p, 0, 1))),
    "pipeline._clip_has_audio_stream": (NAMES, pipeline._clip_has_audio_stream),
    "clipclock.observe_clip": (NAMES, observed_frames),
    "harvest.cut_sample_wav": (NAMES, lambda p: cut(p, os.path.abspath("out.wav"))),
    "harvest.cut_sample_wav, written": (OUTPUTS, lambda out: cut(os.path.abspath("plain.mov"), out)),
    "throngmaker.generate_crowd_clip": (NAMES, lambda p: crowd(p, os.path.abspath("proj"))),
    "throngmaker.generate_crowd_clip, written": (FOLDERS, lambda project: crowd(os.path.abspath("plain.mov"), project)),
    # the service layer's stand-ins
    "corvane.module._probe_duration_seconds": (NAMES, corvane_module._probe_duration_seconds),
    "conform.SharedPcm.input_args": (NAMES, conformed),
    "mix.render._probe_duration_seconds": (NAMES, mix_render._probe_duration_seconds),
    "session_source.probe_audio_file": (NAMES, session_source.probe_audio_file),
    "audio_input.resolve_audio_input": (NAMES, lambda p: audio_input.resolve_audio_input(p).stream_index),
    "audio_input.resolve_audio_input_checked": (NAMES, lambda p: selection(p).stream["duration"]),
}


@pytest.mark.parametrize("function", FUNCTIONS)
def test_the_named_file_is_read_or_written(function, media, monkeypatch):
    names, call = FUNCTIONS[function]
    monkeypatch.chdir(media)
    wrong = []
    for name in names:
        absolute = answer(call, str(media / name))
        assert not isinstance(absolute, Failed), (name, absolute)
        relative = answer(call, name)
        if relative != absolute:
            wrong.append((name, relative, absolute))
    assert wrong == []
