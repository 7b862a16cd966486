"""Fixtures of the DJ feed tests: a private temporary location, clean stand-ins, and an
ffmpeg stand-in that writes the sample file it was asked for."""

import hashlib
import json
import os
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pytest
import soundfile

from vontra_ko.modules.audio import sound_classes
from vontra_ko.modules.corvane import beatgrid, deckline
from vontra_ko.modules.ingest import audio_input


@pytest.fixture(autouse=True)
def clean_standins():
    for module in (sound_classes, beatgrid, audio_input):
        module.clear()
    yield
    for module in (sound_classes, beatgrid, audio_input):
        module.clear()


@pytest.fixture
def tmpdir_root(tmp_path, monkeypatch):
    """A private TMPDIR, so that sample folders left behind can be counted."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setenv("TMPDIR", str(root))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return root


def sample_folders(root):
    return sorted(p.name for p in root.iterdir() if p.name.startswith("quarn-deckline-"))


def tone(seconds, rate=16000, freq=440.0, channels=1, noise=0.0, seed=0):
    t = np.arange(int(seconds * rate)) / rate
    x = 0.3 * np.sin(2 * np.pi * freq * t)
    if noise:
        x = x + noise * np.random.default_rng(seed).standard_normal(len(t))
    return np.repeat(x[:, None], channels, axis=1) if channels > 1 else x


class FakeFfmpeg:
    """Records each command; writes `signal` as the sample file, or fails."""

    def __init__(self, signal=None, returncode=0, stderr=b""):
        self.calls = []
        self.signal = tone(3) if signal is None else signal
        self.returncode, self.stderr = returncode, stderr

    def __call__(self, argv, **kwargs):
        self.calls.append((list(argv), kwargs))
        if self.returncode == 0:
            soundfile.write(argv[-1], self.signal, 16000)
        return subprocess.CompletedProcess(argv, self.returncode, b"", self.stderr)


@pytest.fixture
def fake_ffmpeg(monkeypatch):
    fake = FakeFfmpeg()
    monkeypatch.setattr(deckline, "run_process", fake)
    monkeypatch.setattr(deckline, "get_ffmpeg_path", lambda: "/opt/ff/ffmpeg")
    return fake


def make_project(root, sources):
    """A project under `root` with one registered folder per audio source.

    `sources` maps device id -> (name, {file name: bytes or None}); files given None are
    created empty. Returns the config."""
    from vontra_ko.config import AudioSource, ProjectConfig, Source

    audio, rows = [], []
    for device, (name, files) in sources.items():
        folder = root / "media" / device
        folder.mkdir(parents=True, exist_ok=True)
        for file_name, data in files.items():
            (folder / file_name).write_bytes(data or b"")
        audio.append(AudioSource(device_id=device, name=name, clip_filenames=list(files)))
        rows.append(Source(id=device, kind="audio", path=str(folder), name=name))
    (root / "project").mkdir(exist_ok=True)
    return ProjectConfig(project_path=str(root / "project"), audio_sources=audio, sources=rows)


def cache_file(config, path, identity=None):
    """The feed evidence cache file of the file's current version."""
    path = Path(path)
    st = os.stat(path)
    identity = audio_input.audio_identity(path) if identity is None else identity
    key = hashlib.sha256(json.dumps([os.path.realpath(path), st.st_mtime_ns, st.st_size, 1, identity])
                         .encode()).hexdigest()
    return Path(config.project_path) / "cache" / "beatgrid" / "deckline" / (key + ".json")
