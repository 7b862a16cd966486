"""_postfilter against the numpy/scipy transcription."""
import numpy as np
import pytest

import audiscrub_oracle as oracle
import echo_scene
from vontra_ko.modules.audio.mix import audiscrub


@pytest.fixture(scope="module")
def residuals():
    """Canceller residuals of two short scenes with crowd: 48 kHz stereo, 44.1 kHz mono."""
    out = {}
    for sr, channels, seconds in [(48000, 2, 12.0), (44100, 1, 8.0)]:
        scene = echo_scene.make_scene(seconds, sr, channels, seed=sr, with_crowd=True)
        out[sr] = (audiscrub._aec(scene.mic, scene.ref, sr)[0], scene.ref)
    return out


@pytest.mark.parametrize("sr", [48000, 44100])
def test_matches_the_transcription(residuals, sr):
    e, x = residuals[sr]
    cleaned, smooth_var, raw_var = audiscrub._postfilter(e, x, sr)
    expected, expected_smooth, expected_raw = oracle.postfilter(e, x, sr)
    assert cleaned.dtype == np.float32 and cleaned.shape == e.shape
    assert type(smooth_var) is float and type(raw_var) is float
    np.testing.assert_allclose(cleaned, expected, rtol=0, atol=1e-5 * np.abs(expected).max())
    assert smooth_var == pytest.approx(expected_smooth, rel=1e-5)
    assert raw_var == pytest.approx(expected_raw, rel=1e-5)
    assert 0 < smooth_var < raw_var
    # Music was taken out: less energy than the residual had.
    assert np.sum(cleaned.astype(np.float64) ** 2) < np.sum(e.astype(np.float64) ** 2)


@pytest.mark.parametrize("sr, copied", [(48000, 31), (44100, 29), (16000, 11)])
def test_zero_feed_returns_the_residual(sr, copied):
    rng = np.random.default_rng(sr)
    e = (0.1 * rng.standard_normal((2 * sr + 123, 2))).astype(np.float32)
    cleaned, smooth_var, raw_var = audiscrub._postfilter(e, np.zeros(len(e), np.float32), sr)
    np.testing.assert_allclose(cleaned, e, rtol=0, atol=1e-5)
    np.testing.assert_array_equal(cleaned[:copied], e[:copied])
    # Those are the samples whose summed squared window (one frame's there) is at most 1e-6.
    nfft = round(0.064 * sr)
    win = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(nfft) / (nfft - 1))).astype(np.float32)
    assert np.argmax(win.astype(np.float64) ** 2 > 1e-6) == copied
    assert smooth_var == 0.0 and raw_var == 0.0


def test_single_frame_and_bad_rates():
    e = np.full((500, 1), 0.1, np.float32)
    cleaned, smooth_var, raw_var = audiscrub._postfilter(e, np.full(500, 0.1, np.float32), 48000)
    assert cleaned.shape == e.shape and np.isnan(smooth_var) and np.isnan(raw_var)
    # No bin between 1 and 6 kHz.
    short = np.full((4000, 1), 0.1, np.float32)
    assert np.isnan(audiscrub._postfilter(short, short[:, 0], 1500)[1])
    with pytest.raises(ValueError):
        audiscrub._postfilter(short, short[:, 0], 89)
    with pytest.raises(ValueError):
        audiscrub._postfilter(short, short[:-1, 0], 8000)
    with pytest.raises(ValueError):
        audiscrub._postfilter(short[:, 0], short[:, 0], 8000)


def test_tables_are_read_from_the_module(residuals, monkeypatch):
    e, x = residuals[44100]
    monkeypatch.setattr(audiscrub, "_GROUP_MS", [0, 16, 32, 64])
    monkeypatch.setattr(audiscrub, "_EDGES", np.array([100.0, 1000.0, 5000.0]))
    expected = oracle.postfilter(e, x, 44100, edges_table=np.array([100.0, 1000.0, 5000.0]), group_ms=[0, 16, 32, 64])
    cleaned, smooth_var, _ = audiscrub._postfilter(e, x, 44100)
    np.testing.assert_allclose(cleaned, expected[0], rtol=0, atol=1e-5 * np.abs(expected[0]).max())
    assert smooth_var == pytest.approx(expected[1], rel=1e-5)
