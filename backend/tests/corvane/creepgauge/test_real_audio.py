"""The drift diagnostic over files that sox and ffmpeg play back slightly fast or slow, cut
into blocks as the service layer reads them."""
from fractions import Fraction

import pytest

import drift_media
from vontra_ko.modules.corvane import creepgauge as g


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("drift")
    pink48 = drift_media.pink(d / "pink48.wav", 48000, 200)
    pink8 = drift_media.pink(d / "pink8.wav", 8000, 300)
    return {
        # name: (reference, drifted copy, expected ppm, expected offset, window, hop)
        "sox 48k": (pink48, drift_media.sox_speed(pink48, d / "a.wav", 1.00002, 0.25),
                    (1 / 1.00002 - 1) * 1e6, 0.25, 2, 5),
        "ffmpeg 48k": (pink48, drift_media.ffmpeg_relabel(pink48, d / "b.wav", 250, 48000, 48001),
                       (48000 / 48001 - 1) * 1e6, 0.25 * 48000 / 48001, 2, 5),
        "sox 8k": (pink8, drift_media.sox_speed(pink8, d / "c.wav", 1.0001, 0.25),
                   (1 / 1.0001 - 1) * 1e6, 0.25, 2, 5),
    }


def blocks(x, y, sr, seconds):
    n = sr * seconds
    for start in range(0, min(len(x), len(y)), n):
        t = Fraction(start, sr)
        yield g.RawAudioBlock(t, t, x[start:start + n], y[start:start + n])


@pytest.mark.parametrize("name", ["sox 48k", "ffmpeg 48k", "sox 8k"])
def test_known_rate_ratio(media, name):
    # Without the core refinement, a window's peak smears over the drift within it: short
    # windows keep that below a sample.
    reference, copy, ppm, offset, window, hop = media[name]
    x, sr = drift_media.samples(reference)
    y, _ = drift_media.samples(copy)
    d = g.measure_drift_blocks(blocks(x, y, sr, 60), sample_rate=sr, base_offset_sec=0, window_sec=window,
                               hop_sec=hop, max_lag_sec=1, max_points=1000, max_samples_per_block=sr * 60,
                               max_blocks=10)
    assert d.reason == "diagnostic_fit" and d.windows_used == d.windows_attempted >= 40
    assert float(d.fit.rate_ratio - 1) * 1e6 == pytest.approx(ppm, abs=0.05)
    assert float(d.fit.delta_at_sync_zero_sec) == pytest.approx(offset, abs=0.0005)
    assert float(d.residual_max_abs_sec) < 0.0005
