"""Drift measured on files that sox and ffmpeg play back slightly fast or slow."""
import pytest

import drift_media
from vontra_ko.modules.corvane import creeptest


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("drift")
    pink48 = drift_media.pink(d / "pink48.wav", 48000, 300)
    pink8 = drift_media.pink(d / "pink8.wav", 8000, 300)
    speech = drift_media.speech(d / "speech.wav", 48000, 200)
    return {
        # name: (reference, drifted copy, expected ppm, expected offset in seconds, keywords)
        "sox pink": (pink48, drift_media.sox_speed(pink48, d / "a.wav", 1.00002, 0.25),
                     (1 / 1.00002 - 1) * 1e6, 0.25, {}),
        "ffmpeg pink": (pink48, drift_media.ffmpeg_relabel(pink48, d / "b.wav", 250, 48000, 48001),
                        (48000 / 48001 - 1) * 1e6, 0.25 * 48000 / 48001, {}),
        "sox pink 8k": (pink8, drift_media.sox_speed(pink8, d / "c.wav", 1.0001, 0.25),
                        (1 / 1.0001 - 1) * 1e6, 0.25, dict(window_sec=20, hop_sec=30)),
        "sox speech": (speech, drift_media.sox_speed(speech, d / "e.wav", 1.00002, 0.25),
                       (1 / 1.00002 - 1) * 1e6, 0.25, {}),
    }


@pytest.mark.parametrize("name", ["sox pink", "ffmpeg pink", "sox pink 8k", "sox speech"])
def test_known_drift_and_offset(media, name):
    reference, copy, ppm, offset, kwargs = media[name]
    x, sr = drift_media.samples(reference)
    y, _ = drift_media.samples(copy)
    estimate = creeptest.estimate_drift(x, y, sr, **kwargs)
    assert estimate.n_used == estimate.n_windows >= 4
    assert estimate.ppm == pytest.approx(ppm, abs=0.05)
    assert estimate.offset_start_sec == pytest.approx(offset, abs=0.0005)
    n = min(len(x), len(y))
    assert estimate.offset_end_sec == pytest.approx(offset + ppm * 1e-6 * n / sr, abs=0.0005)
