"""A real run over generated sources: a clean DJ mix, a room recording of it and a host's
speech track, cut by ffmpeg and classified (the classifier stand-in is crude: this checks the
plumbing); then runs over unchanged, changed and corrupted files."""

import json
import os
from pathlib import Path

import numpy as np
import pytest
import soundfile
from scipy.signal import fftconvolve
from conftest import cache_file
from drift_media import speech

from vontra_ko.config import AudioSource, ProjectConfig, Source
from vontra_ko.modules.audio import sound_classes
from vontra_ko.modules.corvane import deckline

RATE = 16000
SECONDS = 90


def dj_mix(seconds=SECONDS, rate=RATE):
    """Chords changing every two bars and a four-on-the-floor kick."""
    t = np.arange(seconds * rate) / rate
    roots = [110.0, 146.83, 130.81, 98.0]
    root = np.array(roots)[(t // 4).astype(int) % len(roots)]
    chord = sum(np.sin(2 * np.pi * root * k * t) / k for k in (1, 1.26, 1.5, 2))
    beat = t % 0.5
    kick = np.sin(2 * np.pi * 55 * t) * np.exp(-beat * 18)
    return 0.15 * chord + 0.4 * kick


def room_of(mix, seed=3, rate=RATE):
    """The mix through a reverberant room, under crowd noise and cheering bursts."""
    rng = np.random.default_rng(seed)
    n = int(0.8 * rate)
    ir = rng.standard_normal(n) * np.exp(-np.arange(n) / (0.15 * rate))
    wet = fftconvolve(mix, ir)[: len(mix)]
    wet *= 0.05 / np.std(wet)
    white = rng.standard_normal(len(mix))
    pink = np.fft.irfft(np.fft.rfft(white) / np.sqrt(np.arange(1, len(white) // 2 + 2)), len(white))
    crowd = 0.3 * pink / np.std(pink)
    bursts = (np.sin(2 * np.pi * np.arange(len(mix)) / (7 * rate)) > 0.6) * rng.standard_normal(len(mix)) * 0.3
    return wet + crowd + bursts


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp("event")
    mix = dj_mix()
    files = {"mix": ("DJ mix", "set.wav"), "room": ("Room", "room.wav"), "host": ("Host", "talk.wav")}
    for device in files:
        (root / device).mkdir()
    soundfile.write(root / "mix" / "set.wav", np.stack([mix, mix], axis=1), RATE)
    room = room_of(mix)
    soundfile.write(root / "room" / "room.wav", room, RATE)
    # the host's microphone: a voice with the room 10 dB below it
    voice, _ = soundfile.read(speech(root / "voice.wav", RATE, SECONDS))
    talk = voice / np.std(voice) + 0.3 * room / np.std(room)
    soundfile.write(root / "host" / "talk.wav", 0.1 * talk, RATE)
    return root, files


def config_of(root, files, project):
    return ProjectConfig(
        project_path=str(project),
        audio_sources=[AudioSource(device_id=d, name=n, clip_filenames=[f]) for d, (n, f) in files.items()],
        sources=[Source(id=d, kind="audio", path=str(root / d), name=n) for d, (n, _) in files.items()])


def entry_files(folder):
    """The feed evidence cache files (not the derivative stamps beside them)."""
    return sorted(p for p in folder.iterdir() if len(p.name) == 64 + len(".json"))


class Counter:
    """Counts the ffmpeg runs and classifier calls of one run."""

    def __init__(self, monkeypatch):
        self.ffmpeg, self.classified = [], []
        run, classify = deckline.run_process, sound_classes.classify_file
        monkeypatch.setattr(deckline, "run_process", lambda argv, **kw: self.ffmpeg.append(argv[7]) or run(argv, **kw))
        monkeypatch.setattr(sound_classes, "classify_file",
                            lambda wav, **kw: self.classified.append(wav) or classify(wav, **kw))

    def reset(self):
        self.ffmpeg.clear()
        self.classified.clear()


def test_mix_is_chosen_safely_and_measurements_are_reused(media, tmp_path, monkeypatch):
    root, files = media
    config = config_of(root, files, tmp_path / "project")
    count = Counter(monkeypatch)

    choice = deckline.recognize_deckline(config)
    assert choice.device_id == "mix" and choice.safe, choice
    assert list(choice.scores) == ["mix", "room", "host"]
    assert len(count.ffmpeg) == 9 and len(count.classified) == 9
    entries = Path(config.project_path) / "cache" / "beatgrid" / "deckline"
    caches = entry_files(entries)
    assert len(caches) == 3
    for cache in caches:
        rows = json.loads(cache.read_text())
        assert len(rows) == 3 and all(0.0 <= x <= 1.0 for row in rows for x in row)

    # unchanged files: neither ffmpeg nor the classifier
    count.reset()
    assert deckline.recognize_deckline(config) == choice
    assert count.ffmpeg == [] and count.classified == []

    # a changed file is measured again, under a new key
    room = root / "room" / "room.wav"
    st = os.stat(room)
    try:
        os.utime(room, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
        assert deckline.recognize_deckline(config).device_id == "mix"
        assert count.ffmpeg == [str(room)] * 3
        assert len(entry_files(entries)) == 4
    finally:
        os.utime(room, ns=(st.st_atime_ns, st.st_mtime_ns))

    # a corrupt cache file is ignored and rewritten, never trusted
    count.reset()
    mix_cache = cache_file(config, root / "mix" / "set.wav")
    good = mix_cache.read_bytes()
    mix_cache.write_text("[[0.0, 1.0]")
    assert deckline.recognize_deckline(config) == choice
    assert count.ffmpeg == [str(root / "mix" / "set.wav")] * 3
    assert mix_cache.read_bytes() == good
