"""The decoder's argument lists, its time limit, and the chunked run under an I/O scope."""

import os
import subprocess
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

from vontra_ko.modules.corvane import preprocess
from vontra_ko.modules.corvane.beatgrid_engine import frontend
from vontra_ko.modules.engine import conform
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.jobs import io_priority

NAN = float("nan")


class Tool(str):
    """A decoder path whose identity the test can check."""


@pytest.fixture
def tool(monkeypatch):
    t = Tool("/opt/bin/ffmpeg")
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", lambda: t)
    return t


def _select(path, map_args=("-map", "0:1")):
    audio_input.register(path, audio_input.AudioSelection(path=Path(path), stream_index=1, map_args=list(map_args)))


TAIL = ["-ac", "1", "-ar", "8000", "-f", "f32le", "-"]


@pytest.mark.parametrize("path, start, duration, middle", [
    ("/m/a.wav", None, None, ["-i", "/m/a.wav", "-map", "0:1"]),
    ("/m/a.wav", 12.3456, None, ["-ss", "12.346", "-i", "/m/a.wav", "-map", "0:1"]),
    ("/m/a.wav", None, 2, ["-i", "/m/a.wav", "-map", "0:1", "-t", "2.000"]),
    ("/m/a.wav", 0.0, None, ["-i", "/m/a.wav", "-map", "0:1"]),
    ("/m/a.wav", -3.0, 1.5, ["-i", "/m/a.wav", "-map", "0:1", "-t", "1.500"]),
    ("/m/a.wav", 1.0, NAN, ["-ss", "1.000", "-i", "/m/a.wav", "-map", "0:1", "-t", "nan"]),
    ("/m/a.wav", 1.0, -NAN, ["-ss", "1.000", "-i", "/m/a.wav", "-map", "0:1", "-t", "nan"]),
    ("/m/a.wav", 1.0, 0.0, ["-ss", "1.000", "-i", "/m/a.wav", "-map", "0:1", "-t", "0.000"]),
    # Relative names that ffmpeg would take for an option, stdin or a protocol.
    ("http:x.wav", None, None, ["-i", "file:http:x.wav", "-map", "0:1"]),
    ("-", None, None, ["-i", "file:-", "-map", "0:1"]),
    ("-rf.wav", None, None, ["-i", "file:-rf.wav", "-map", "0:1"]),
    ("dir/a:b.wav", None, None, ["-i", "dir/a:b.wav", "-map", "0:1"]),
    ("/abs/c:d.wav", None, None, ["-i", "/abs/c:d.wav", "-map", "0:1"]),
])
def test_media_decode_arguments(runner, tool, path, start, duration, middle):
    _select(path)
    samples, rate = preprocess.decode_to_mono(path, 8000, start, duration)
    (argv, kwargs), = runner.calls
    assert argv == [tool, "-y", "-loglevel", "error", *middle, *TAIL]
    assert argv[0] is tool
    assert kwargs == {"capture_output": True, "check": True, "timeout": 300}
    np.testing.assert_array_equal(samples, [0, 1, 2, 3])
    assert not samples.flags.writeable and samples.dtype == np.float32


def test_conformed_decode_arguments_and_the_window_that_skips_it(runner, tool):
    _select("/m/a.wav", ["-map", "0:3", "-sn"])
    conform.register("/m/a.wav", conform.SharedPcm("/cache/a.f32", sample_rate=44100, channels=6))
    rate = np.int64(16000)
    samples, got_rate = preprocess.decode_to_mono("/m/a.wav", rate)
    assert got_rate is rate
    assert runner.calls[0][0] == [tool, "-y", "-loglevel", "error", "-f", "f32le", "-ar", "44100", "-ac", "6",
                                  "-i", "/cache/a.f32", "-map", "0:a:0", "-ac", "1", "-ar", "16000",
                                  "-f", "f32le", "-"]
    # Any window, a zero start included, goes to the file itself.
    head = [tool, "-y", "-loglevel", "error", "-i", "/m/a.wav", "-map", "0:3", "-sn"]
    preprocess.decode_to_mono("/m/a.wav", 8000, 0.0)
    assert runner.calls[-1][0] == head + TAIL
    preprocess.decode_to_mono("/m/a.wav", 8000, duration_sec=1.0)
    assert runner.calls[-1][0] == head + ["-t", "1.000"] + TAIL
    assert len(conform.calls) == 1


def test_raw_window_arguments(runner, tool):
    runner.stdout = np.zeros(3, "<f4").tobytes()
    sel = SimpleNamespace(path=Path("rel:clip.mov"), stream_index=2, map_args=["-map", "0:2"])
    w = preprocess.decode_raw_window(sel, sample_rate=8000, start_sec=12.5, duration_sec="6", max_samples=48000,
                                     timeout_sec=30)
    (argv, kwargs), = runner.calls
    assert argv == [tool, "-nostdin", "-loglevel", "error", "-ss", "12.500000000", "-i", "file:rel:clip.mov",
                    "-map", "0:2", "-t", "6.000000000", "-ac", "1", "-ar", "8000",
                    "-af", "aresample=8000,atrim=end_sample=48000", "-f", "f32le", "-"]
    assert kwargs == {"capture_output": True, "check": True, "timeout": 30.0}
    assert type(kwargs["timeout"]) is float
    assert w.samples.shape == (3,)


def test_decode_timeout_grows_with_the_file(tmp_path):
    assert preprocess._decode_timeout_s(tmp_path / "missing.wav") == 300
    for size, expected in [(301 * 20971520 - 1, 300), (350 * 20971520, 350)]:
        f = tmp_path / f"sparse{size}"
        f.touch()
        os.truncate(f, size)
        assert preprocess._decode_timeout_s(path=f) == expected
    assert (preprocess._FFMPEG_TIMEOUT_FLOOR_S, preprocess._FFMPEG_TIMEOUT_BYTES_PER_S) == (300, 20971520)
    with pytest.raises(TypeError):
        preprocess._decode_timeout_s(None)      # not an OSError: reaches the caller


@pytest.mark.parametrize("sizes", [[3], [5, 7], [1048576]])
def test_chunked_decode_under_an_io_scope(media, sizes):
    path = media["mono44.wav"]
    cmd = ["ffmpeg", "-y", "-loglevel", "error", "-i", str(path), "-ac", "1", "-ar", "8000", "-f", "f32le", "-"]
    whole = preprocess._decode_process(cmd, path, None)
    scope = SimpleNamespace(owner="job-7", cancel=None)
    with frontend.split_chunks(sizes):
        done = preprocess._decode_process(cmd, path, scope)
    assert isinstance(done, subprocess.CompletedProcess)
    assert (done.args, done.returncode, done.stderr) == (cmd, 0, b"")
    assert done.stdout == whole.stdout and len(done.stdout) == 4 * 16000
    (args, chunk, limit, used), = frontend.calls
    assert (args, chunk, limit) == (cmd, 1048576, 300)
    bulk, = io_priority.scopes
    assert used is bulk and (bulk.paths, bulk.owner, bulk.cancel) == ([path], "job-7", None)
    assert (bulk.entered, bulk.exited) == (1, 1)
    a = np.frombuffer(done.stdout, "<f4")
    np.testing.assert_array_equal(a, np.frombuffer(whole.stdout, "<f4"))


def test_whole_decode_under_an_io_scope_reads_the_conformed_pcm_in_chunks(media):
    conform.register(media["tone.flac"], conform.SharedPcm(media["conformed.f32"]))
    scope = SimpleNamespace(owner="o", cancel=None)
    with frontend.split_chunks([4097]):
        samples, _ = preprocess.decode_to_mono(media["tone.flac"], 8000, io_scope=scope)
    assert samples.shape == (16000,) and not samples.flags.writeable
    bulk, = io_priority.scopes
    assert frontend.calls[0][3] is bulk and bulk.paths == [Path(media["conformed.f32"])]
