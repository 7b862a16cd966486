"""Offsets of clips cut from generated recordings and degraded by ffmpeg."""
import shutil
import subprocess

import numpy as np
import pytest

from vontra_ko.modules.corvane import lagseek
from vontra_ko.pipeline import event

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
SR = 4000


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args], check=True)


def decode(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(path), "-ac", "1", "-ar", str(SR),
                          "-f", "f32le", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype=np.float32)  # read-only, as decoders hand them out


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    d = tmp_path_factory.mktemp("audio")
    master = d / "master.wav"
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=color=pink:duration=30:sample_rate=48000:seed=7",
           "-f", "lavfi", "-i", "sine=frequency=330:duration=30:sample_rate=48000",
           "-filter_complex", "amix=inputs=2", str(master))
    return d, master


@pytest.mark.parametrize("start, filters, ext", [
    (7.3, "highpass=f=200,volume=0.3", "wav"),
    (12.0, "lowpass=f=1500,aecho=0.8:0.5:60:0.3", "wav"),
    (3.25, "volume=2", "m4a"),
])
def test_degraded_clips_are_placed(recording, start, filters, ext):
    d, master = recording
    clip = d / f"clip_{start}.{ext}"
    ffmpeg("-ss", str(start), "-t", "6", "-i", str(master), "-af", filters, str(clip))
    m, c = decode(master), decode(clip)
    r = lagseek.find_offset_waveform(m, c, SR)
    assert r.offset_sec == pytest.approx(start, abs=1.0 / SR)
    cache = lagseek._XcorrRunCache()
    with lagseek._xcorr_scope(cache):
        assert lagseek.find_offset_waveform(m, c, SR) == r


def test_unrelated_audio_scores_low_and_warns(recording, tmp_path):
    d, master = recording
    other = tmp_path / "other.wav"
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=color=white:duration=5:sample_rate=48000:seed=99", str(other))
    r = lagseek.find_offset_waveform(decode(master), decode(other), SR)
    assert r.correlation_length > 0 and r.standard_score < 8.0
    assert [e.name for e in event.events()] == ["corvane.xcorr.peak_below_threshold"]
