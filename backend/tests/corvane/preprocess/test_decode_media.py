"""Real decodes of generated media through ffmpeg and through the in-process fallback
(libsndfile + libsoxr), checked against soundfile, numpy and librosa."""

import subprocess
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import soundfile

from kept import answers
from vontra_ko.exec import ToolNotFoundError
from vontra_ko.modules.corvane import preprocess
from vontra_ko.modules.corvane.sync_io import Reads, reads_scope
from vontra_ko.modules.engine import conform
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.jobs import io_priority


def _dominant_hz(x, sr):
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return np.argmax(spectrum) * sr / len(x)


def _no_tool():
    raise ToolNotFoundError("ffmpeg not found on PATH")


@answers
def _resampled(y, sr, target_sr):
    # librosa is imported here, not with the module: a run that finds every answer kept
    # never loads it (its import compiles numba kernels, some 25 s of CPU in a fresh cache).
    import librosa

    return librosa.resample(y, orig_sr=sr, target_sr=target_sr).astype(np.float32)


def _oracle(path, target_sr, start=None, duration=None):
    y, sr = soundfile.read(path, dtype="float32")
    if y.ndim > 1:
        y = np.mean(y, axis=1)
    if sr != target_sr:
        y = _resampled(y, sr, target_sr)
    if start is not None or duration is not None:
        first = int((start if start is not None and start > 0 else 0) * target_sr)
        end = len(y) if duration is None else first + int(duration * target_sr)
        y = y[first:end]
    return y


@pytest.mark.parametrize("name, rate, length, hz", [
    ("stereo48.wav", 8000, 24000, None),
    ("mono44.wav", 16000, 32000, None),
    ("tone.flac", 8000, 24000, 440),
    ("tone.mp4", 8000, 24064, 440),          # AAC keeps its last partial frame
    ("mono8k.wav", 8000, 32000, 300),
])
def test_ffmpeg_decodes_to_read_only_float32(media, name, rate, length, hz):
    samples, got_rate = preprocess.decode_to_mono(str(media[name]), rate)
    assert got_rate == rate and samples.dtype == np.float32 and samples.ndim == 1
    assert len(samples) == length and not samples.flags.writeable
    if hz:
        assert abs(_dominant_hz(samples, rate) - hz) < 2
    window, _ = preprocess.decode_to_mono(media[name], rate, 0.5, 1.0)
    assert len(window) == rate


def test_map_args_pick_the_stream_and_the_conformed_pcm_decodes(media):
    mov = media["two.mov"]
    audio_input.register(mov, audio_input.AudioSelection(path=mov, stream_index=1, map_args=["-map", "0:1"]))
    samples, _ = preprocess.decode_to_mono(mov, 8000)
    assert abs(_dominant_hz(samples, 8000) - 1000) < 2
    conform.register(mov, conform.SharedPcm(media["conformed.f32"]))
    samples, _ = preprocess.decode_to_mono(mov, 8000)
    assert len(samples) == 16000 and abs(_dominant_hz(samples, 8000) - 220) < 2


@pytest.mark.parametrize("name, rate", [("stereo48.wav", 8000), ("mono44.wav", 16000), ("tone.flac", 16000),
                                        ("mono8k.wav", 8000)])
def test_fallback_matches_soundfile_numpy_librosa(media, monkeypatch, name, rate):
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", _no_tool)
    samples, got_rate = preprocess.decode_to_mono(media[name], rate)
    ref = _oracle(media[name], rate)
    assert got_rate == rate and samples.dtype == np.float32 and samples.flags.writeable
    assert len(samples) == len(ref)
    assert np.max(np.abs(samples - ref)) <= 1e-5


def test_fallback_refuses_what_libsndfile_cannot_read(media, monkeypatch):
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", _no_tool)
    with pytest.raises(RuntimeError, match="^Error opening .*tone.mp4"):
        preprocess.decode_to_mono(media["tone.mp4"], 8000)


def test_both_paths_agree_in_shape(media, monkeypatch):
    """ffmpeg and the fallback mix and resample differently; the waveforms still agree."""
    via_ffmpeg, _ = preprocess.decode_to_mono(media["stereo48.wav"], 8000)
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", _no_tool)
    in_process, _ = preprocess.decode_to_mono(media["stereo48.wav"], 8000)
    a, b = via_ffmpeg.astype(np.float64), in_process.astype(np.float64)
    assert np.dot(a, b) / np.sqrt(np.dot(a, a) * np.dot(b, b)) > 0.99


@pytest.mark.parametrize("start, duration, first, end", [
    (1.5, 2.0, 12000, 28000),
    (-3.0, 1.0, 0, 8000),
    (float("nan"), 1.0, 0, 8000),
    (3.5, 2.0, 28000, 32000),         # runs past the end: stops at the last sample
    (0.0, None, 0, 32000),
    (None, 0.5, 0, 4000),
    (1.0, -0.5, 8000, 8000),          # a negative duration keeps nothing
    (1.0, -10.0, 8000, 8000),
    (1e30, 1.0, 32000, 32000),
])
def test_fallback_windows(media, monkeypatch, start, duration, first, end):
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", _no_tool)
    whole = _oracle(media["mono8k.wav"], 8000)
    samples, _ = preprocess.decode_to_mono(media["mono8k.wav"], 8000, start, duration)
    np.testing.assert_array_equal(samples, whole[first:end])


@pytest.mark.parametrize("start, duration, error, message", [
    (1.0, float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), 1.0, OverflowError, "cannot convert float infinity to integer"),
    (1.0, float("-inf"), OverflowError, "cannot convert float infinity to integer"),
])
def test_fallback_window_errors(media, monkeypatch, start, duration, error, message):
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", _no_tool)
    with pytest.raises(error, match=f"^{message}$"):
        preprocess.decode_to_mono(media["mono8k.wav"], 8000, start, duration)


def test_failing_decoders_fall_back_and_others_do_not(media, monkeypatch, fake_decoder):
    path = media["mono44.wav"]
    expected = _oracle(path, 16000)
    for tool in ("/nonexistent/ffmpeg", fake_decoder("exit 1")):
        monkeypatch.setattr(preprocess, "get_ffmpeg_path", lambda t=tool: t)
        samples, _ = preprocess.decode_to_mono(path, 16000)
        assert samples.flags.writeable and len(samples) == len(expected)

    monkeypatch.setattr(preprocess, "get_ffmpeg_path", lambda: fake_decoder("printf 123456"))
    with pytest.raises(ValueError, match="^buffer size must be a multiple of element size$"):
        preprocess.decode_to_mono(path, 16000)

    monkeypatch.setattr(preprocess, "get_ffmpeg_path", lambda: fake_decoder("exec sleep 300"))
    monkeypatch.setattr(preprocess, "_decode_timeout_s", lambda p: 0.3)
    began = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired):
        preprocess.decode_to_mono(path, 16000)
    assert time.monotonic() - began < 120  # ended at its deadline, not after its five minutes

    script = fake_decoder("exit 0")
    Path(script).chmod(0o644)
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", lambda: script)
    with pytest.raises(PermissionError):
        preprocess.decode_to_mono(path, 16000)


def test_fallback_reads_through_the_run_and_the_io_scope(media, monkeypatch):
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", _no_tool)
    path = media["stereo48.wav"]
    expected = _oracle(path, 8000)
    reads = Reads("/projects/p")
    with reads_scope(reads):
        whole, _ = preprocess.decode_to_mono(path, 8000)
        part, _ = preprocess.decode_to_mono(path, 8000, 1.0, 1.0)
    assert reads.opened == [(path, True), (path, False)]
    np.testing.assert_array_equal(whole, expected)
    np.testing.assert_array_equal(part, expected[8000:16000])

    scope = SimpleNamespace(owner="job", cancel=None)
    with reads_scope(reads):
        scoped, _ = preprocess.decode_to_mono(path, 8000, io_scope=scope)
    np.testing.assert_array_equal(scoped, expected)
    bulk, = io_priority.scopes
    assert (bulk.paths, bulk.owner, bulk.cancel, bulk.opened) == ([path], "job", None, [path])
    assert len(reads.opened) == 2                   # the I/O scope's stream was used


def test_fallback_passes_stream_errors_on(media, monkeypatch):
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", _no_tool)

    class Broken(Reads):
        def file(self, path, *, whole):
            class Stream:
                def __enter__(self):
                    return self

                def __exit__(self, *exc):
                    return False

                def read(self, n):
                    raise OSError("disco scollegato")

                def seek(self, *a):
                    return 0

                def tell(self):
                    return 0
            return Stream()

    with reads_scope(Broken("/p")), pytest.raises(OSError, match="disco scollegato"):
        preprocess.decode_to_mono(media["mono8k.wav"], 8000)


def test_raw_window_decodes_exactly(media):
    sel = audio_input.AudioSelection(path=media["tone.flac"], stream_index=0, map_args=["-map", "0:0"])
    w = preprocess.decode_raw_window(sel, sample_rate=8000, start_sec=0.5, duration_sec=1, max_samples=8000,
                                     timeout_sec=60)
    assert len(w.samples) == 8000 and not w.samples.flags.writeable and w.samples.dtype == np.float32
    assert abs(_dominant_hz(w.samples, 8000) - 440) < 2
    tail = preprocess.decode_raw_window(sel, sample_rate=8000, start_sec=2.5, duration_sec=1, max_samples=8000,
                                        timeout_sec=60)
    assert 3900 <= len(tail.samples) <= 4000
