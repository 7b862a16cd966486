"""Fixtures of the preprocess tests: media made with ffmpeg, a recording process runner,
and clean service-layer stand-ins for every test."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from vontra_ko.modules.corvane import preprocess, sync_proxy
from vontra_ko.modules.engine import conform
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.jobs import io_priority
from vontra_ko.modules.corvane.beatgrid_engine import frontend


@pytest.fixture(autouse=True)
def clean_standins():
    for m in (sync_proxy, conform, audio_input, io_priority):
        m.clear()
    frontend.calls.clear()
    yield
    for m in (sync_proxy, conform, audio_input, io_priority):
        m.clear()


def ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", *args], check=True)


@pytest.fixture(scope="session")
def media(tmp_path_factory) -> dict[str, Path]:
    """Small media files: tones and noise in several containers (made once)."""
    d = tmp_path_factory.mktemp("media")
    out = {}

    def make(name: str, *args: str) -> None:
        out[name] = d / name
        ffmpeg(*args, str(d / name))

    tone = "sine=frequency=440:sample_rate=48000:duration=3"
    make("stereo48.wav", "-f", "lavfi", "-i", tone, "-f", "lavfi", "-i",
         "anoisesrc=color=pink:sample_rate=48000:duration=3:amplitude=0.3:seed=7",
         "-filter_complex", "[0][1]amerge=inputs=2", "-c:a", "pcm_s16le")
    make("mono44.wav", "-f", "lavfi", "-i",
         "anoisesrc=color=white:sample_rate=44100:duration=2:amplitude=0.4:seed=3",
         "-c:a", "pcm_f32le")
    make("mono8k.wav", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000:duration=4",
         "-c:a", "pcm_s16le")
    make("tone.flac", "-f", "lavfi", "-i", tone, "-ac", "2")
    make("tone.mp4", "-f", "lavfi", "-i", tone, "-c:a", "aac", "-b:a", "96k")
    # Two audio streams: 440 Hz first, 1000 Hz second.
    make("two.mov", "-f", "lavfi", "-i", tone, "-f", "lavfi", "-i",
         "sine=frequency=1000:sample_rate=48000:duration=3", "-map", "0:a", "-map", "1:a",
         "-c:a", "aac")
    # A conformed PCM: raw float32 stereo at 48 kHz, 2 s of 220 Hz.
    t = np.arange(96000) / 48000.0
    pcm = np.repeat((0.5 * np.sin(2 * np.pi * 220 * t)).astype("<f4")[:, None], 2, axis=1)
    out["conformed.f32"] = d / "conformed.f32"
    out["conformed.f32"].write_bytes(pcm.tobytes())
    return out


class RecordingRunner:
    """Stands in for run_process: records the call, answers with fixed output."""

    def __init__(self, stdout: bytes = b"", error: BaseException | None = None):
        self.stdout = stdout
        self.error = error
        self.calls: list[tuple[list, dict]] = []

    def __call__(self, argv, **kwargs):
        self.calls.append((list(argv), kwargs))
        if self.error is not None:
            raise self.error
        return subprocess.CompletedProcess(argv, 0, stdout=self.stdout, stderr=b"")


@pytest.fixture
def runner(monkeypatch):
    r = RecordingRunner(np.arange(4, dtype="<f4").tobytes())
    monkeypatch.setattr(preprocess, "run_process", r)
    return r


@pytest.fixture
def fake_decoder(tmp_path):
    """Makes executable shell scripts that stand in for ffmpeg."""
    made = []

    def make(body: str) -> str:
        script = tmp_path / f"fake-ffmpeg-{len(made)}"
        script.write_text("#!/bin/sh\n" + body + "\n")
        os.chmod(script, 0o755)
        made.append(script)
        return str(script)

    return make
