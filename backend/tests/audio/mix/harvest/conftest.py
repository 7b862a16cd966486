"""Fixtures of the crowd harvest tests: class-score series, WAV files made by ffmpeg, and
the plain-Python statement of the detectors (backend/tests/oracles)."""

import os
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "oracles"))

from vontra_ko.modules.audio.sound_classes import SoundClassSeries

KIND_CLASS = {"cheer": "cheering", "singing": "singing", "applause": "applause"}


def series(n=None, *, times=None, duration=1.0, **rows):
    """A series of windows 1.0 s long every 0.5 s (or at `times`); each keyword names a class
    and gives its scores (a number fills every window)."""
    if times is None:
        times = np.arange(n) * 0.5
    times = np.asarray(times, dtype=np.float64)
    scores = {name: np.broadcast_to(np.asarray(v, dtype=np.float64), times.shape).copy()
              for name, v in rows.items()}
    return SoundClassSeries(times=times, duration=duration, scores=scores)


class Recording:
    """A series whose member reads are logged, to show what is read and in which order."""

    def __init__(self, inner):
        self.inner, self.reads = inner, []

    def __getattr__(self, name):
        self.reads.append(name)
        return getattr(self.inner, name)


def ffmpeg_wav(path, *, seconds=None, frames=None, rate=48000, channels=1, codec="pcm_s16le",
               source="anoisesrc=a=0.3:c=pink:seed=7", filters=()):
    """A WAV file made by ffmpeg from a lavfi source, cut to a number of frames."""
    total = frames if frames is not None else round(seconds * rate)
    chain = [f"aresample={rate}", f"atrim=end_sample={total}"] + list(filters)
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"{source}:r={rate}",
           "-af", ",".join(chain), "-ac", str(channels), "-c:a", codec, str(path)]
    subprocess.run(cmd, check=True, timeout=60)
    return path


@pytest.fixture
def make_wav(tmp_path):
    def make(name="crowd.wav", **kw):
        return ffmpeg_wav(tmp_path / name, **kw)
    return make
