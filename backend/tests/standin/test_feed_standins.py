"""The stand-ins the DJ feed choice calls: the sound classifier, audio derivative stamps,
file probing and the listing of a source's files."""

import threading

import numpy as np
import pytest
import soundfile

from vontra_ko.config import AudioSource, ProjectConfig, Source
from vontra_ko.modules.audio import sound_classes
from vontra_ko.modules.corvane import session_source, source_scanner
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioSelection
from vontra_ko.project.cache import cache_dir_for_path


def test_classifier_hears_tones_as_music_and_noise_as_crowd(tmp_path):
    t = np.arange(3 * 16000) / 16000
    soundfile.write(tmp_path / "tone.wav", 0.3 * np.sin(2 * np.pi * 440 * t), 16000)
    soundfile.write(tmp_path / "noise.wav", 0.3 * np.random.default_rng(1).standard_normal(len(t)), 16000)
    tone = sound_classes.classify_file(tmp_path / "tone.wav")
    noise = sound_classes.classify_file(tmp_path / "noise.wav")
    assert len(tone.times) == 3 and tone.duration == 3.0
    assert tone.get("music").mean() > 0.99 > 0.6 > noise.get("music").mean()
    assert noise.max_of(["crowd", "applause"]).mean() > 0.4
    assert np.array_equal(tone.get("laughter"), np.zeros(3))
    stop = threading.Event()
    stop.set()
    with pytest.raises(InterruptedError):
        sound_classes.classify_file(tmp_path / "tone.wav", cancel=stop)


def test_derivative_stamps_follow_source_and_selection(tmp_path):
    src, derived = tmp_path / "a.wav", tmp_path / "a.json"
    src.write_bytes(b"a")
    sel = AudioSelection(path=src, stream_index=0, map_args=["-map", "0:0"])
    assert not audio_input.audio_derivative_is_current(derived, sel, source=src)
    derived.write_text("[]")
    gen = audio_input.source_generation_record(src)
    audio_input.stamp_audio_derivative(derived, sel, source=src, source_generation=gen)
    assert audio_input.audio_derivative_is_current(derived, sel, source=src)
    other = AudioSelection(path=src, stream_index=1, map_args=["-map", "0:1"])
    assert not audio_input.audio_derivative_is_current(derived, other, source=src)
    src.write_bytes(b"changed")
    assert not audio_input.audio_derivative_is_current(derived, sel, source=src)
    assert audio_input.audio_identity(src) == {"stream": "first"}
    assert cache_dir_for_path(tmp_path, "beatgrid") == tmp_path / "cache" / "beatgrid"



def test_derivative_stamps_written_at_once_all_succeed(tmp_path):
    """Two cuts of one entry stamp it at the same time; each stamp lands whole."""
    src = tmp_path / "a.wav"
    src.write_bytes(b"RIFF")
    derived = tmp_path / "a.cut.wav"
    derived.write_text("[]")
    sel = AudioSelection(path=src, stream_index=0, map_args=["-map", "0:a:0"])
    gen = audio_input.source_generation_record(src)
    start = threading.Barrier(4)
    errors = []

    def stamp():
        start.wait()
        try:
            for _ in range(200):
                audio_input.stamp_audio_derivative(derived, sel, source=src, source_generation=gen)
        except OSError as e:
            errors.append(e)
    threads = [threading.Thread(target=stamp) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert audio_input.audio_derivative_is_current(derived, sel, source=src)
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []

def test_probe_and_listing(tmp_path, monkeypatch):
    folder = tmp_path / "rec"
    folder.mkdir()
    soundfile.write(folder / "b.wav", np.zeros(8000), 8000)
    (folder / "-a.wav").write_bytes(b"not audio")
    (folder / "notes.txt").write_text("x")
    monkeypatch.chdir(folder)
    assert session_source.probe_audio_file("b.wav") == (1.0, 8000, 1)
    assert session_source.probe_audio_file("-a.wav") is None
    assert session_source.probe_audio_file(folder / "missing.wav") is None

    config = ProjectConfig(sources=[Source(id="rec", kind="audio", path=str(folder))])
    assert source_scanner.list_audio_files(config, AudioSource(device_id="rec")) == [folder / "-a.wav",
                                                                                    folder / "b.wav"]
    listed = AudioSource(device_id="rec", clip_filenames=["b.wav", "x.wav"])
    assert source_scanner.list_audio_files(config, listed) == [folder / "b.wav", folder / "x.wav"]


def _whole(path, target_sr, start_sec=None, duration_sec=None):
    """The stretch read at once, its channels averaged, resampled in one call."""
    import math
    from scipy import signal
    info = soundfile.info(str(path))
    start = 0 if start_sec is None else max(int(round(start_sec * info.samplerate)), 0)
    frames = -1 if duration_sec is None else max(int(round(duration_sec * info.samplerate)), 0)
    data, sr = soundfile.read(str(path), start=start, frames=frames, dtype="float32", always_2d=True)
    mono = data.mean(axis=1, dtype=np.float64)
    if sr != target_sr:
        g = math.gcd(sr, target_sr)
        mono = signal.resample_poly(mono, target_sr // g, sr // g)
    return mono.astype(np.float32)


def test_beatgrid_decode_streams_at_the_analysis_rate(tmp_path, monkeypatch):
    """Block by block, the decode gives exactly what the whole stretch resampled at once
    gives (blocks made small here so that many edges are crossed), and a long file's decode
    holds little more than its result."""
    import tracemalloc
    from vontra_ko.modules.corvane import beatgrid
    rng = np.random.default_rng(5)
    monkeypatch.setattr(beatgrid, "_BLOCK_FRAMES", 5000, raising=False)
    for sr, target in ((48000, 22050), (44100, 22050), (16000, 22050), (22050, 22050)):
        path = tmp_path / f"n{sr}.wav"
        soundfile.write(path, (0.3 * rng.standard_normal((3 * sr + 7, 2))).astype(np.float32), sr, subtype="FLOAT")
        for start, duration in ((None, None), (0.7, 1.1), (2.9, None), (9.0, None), (None, 0.0)):
            got, rate = beatgrid.decode_to_mono(path, target_sr=target, start_sec=start, duration_sec=duration)
            assert rate == target and got.dtype == np.float32
            np.testing.assert_array_equal(got, _whole(path, target, start, duration),
                                          err_msg=f"seed 5, {sr} Hz from {start} for {duration}")

    monkeypatch.undo()
    long = tmp_path / "long.wav"
    soundfile.write(long, np.zeros((60 * 48000, 2), np.int16), 48000, subtype="PCM_16")
    tracemalloc.start()
    try:
        got, _ = beatgrid.decode_to_mono(long, target_sr=8000)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(got) == 60 * 8000 and peak < got.nbytes + (4 << 20)
