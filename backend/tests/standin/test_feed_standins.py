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
