import warnings

import numpy as np
import pytest

import beat_synth
import light_reference as ref
from vontra_ko.modules.corvane.beatgrid_engine import light


def reference(fn, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # librosa's note on signals shorter than one frame
        return fn(y)


def assert_envelope(ours, theirs):
    assert ours.dtype == np.float32 and ours.shape == theirs.shape
    np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-5 * float(np.max(np.abs(theirs))))


def test_chunks_cover_the_grid_lazily():
    assert list(light._chunks(250000)) == [(0, 0, 106804), (103359, 99914, 210163), (206718, 203273, 250000)]
    assert list(light._chunks(103360)) == [(0, 0, 103360), (103359, 99914, 103360)]
    assert list(light._chunks(103359)) == [(0, 0, 103359)]
    assert list(light._chunks(1)) == [(0, 0, 1)]
    assert list(light._chunks(0)) == [] and list(light._chunks(-5)) == []
    lazy = light._chunks(2.0)
    with pytest.raises(TypeError):
        next(lazy)


@pytest.mark.parametrize("samples, frames", [(0, 1), (127, 1), (128, 2), (1023, 8)])
def test_short_signals_follow_the_reference(samples, frames):
    y = np.random.default_rng(samples).standard_normal(samples).astype(np.float32)
    env = light.onset_envelope(y)
    flux, low = light.sub_flux_and_low(y)
    assert len(env) == len(flux) == len(low) == frames
    assert_envelope(env, reference(ref.onset_envelope, y))
    for ours, theirs in zip((flux, low), reference(ref.sub_flux_and_low, y)):
        np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_loop_envelopes_match_the_reference(loop, dtype):
    y = loop["y"].astype(dtype)
    assert_envelope(light.onset_envelope(y), ref.onset_envelope(y))
    flux, low = light.sub_flux_and_low(y)
    ref_flux, ref_low = ref.sub_flux_and_low(y)
    assert flux.dtype == low.dtype == np.float32
    np.testing.assert_allclose(flux, ref_flux, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(low, ref_low, rtol=1e-5, atol=1e-6)


def test_long_recording_is_stitched_from_chunk_cores():
    # 650 s: two chunks, a seam at frame 103359 and the 80 dB clamp taken per chunk. The
    # second half is 30 dB quieter, so the clamp differs between the chunks.
    y = beat_synth.house_loop(bars=347, breakdown=(340, 341), seed=3)["y"]
    y[len(y) // 2:] *= 10 ** (-30 / 20)
    assert len(y) // 128 + 1 > light.CHUNK_FR
    env = light.onset_envelope(y)
    assert_envelope(env, ref.onset_envelope(y))
    flux, low = light.sub_flux_and_low(y)
    ref_flux, ref_low = ref.sub_flux_and_low(y)
    np.testing.assert_allclose(flux, ref_flux, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(low, ref_low, rtol=1e-5, atol=1e-6)
    assert flux[0] == 0 and flux[light.CHUNK_FR] == 0


def test_silence_and_a_steady_sub_tone():
    silence = np.zeros(22050 * 5, np.float32)
    assert not light.onset_envelope(silence).any()
    flux, low = light.sub_flux_and_low(silence)
    assert not flux.any() and not low.any()
    t = np.arange(22050 * 10) / 22050
    flux, low = light.sub_flux_and_low((0.5 * np.sin(2 * np.pi * 60 * t)).astype(np.float32))
    inner = slice(100, -100)
    assert np.max(np.abs(low[inner] - 1.0)) < 1e-3
    assert np.max(flux[inner]) < 1e-3


@pytest.mark.parametrize("fn", [light.onset_envelope, light.sub_flux_and_low])
def test_refused_signals(fn):
    bad = np.zeros(4096, np.float32)
    bad[100] = np.nan
    with pytest.raises(ValueError, match="^Audio buffer is not finite everywhere$"):
        fn(bad)
    with pytest.raises(ValueError, match="^Audio data must be floating-point$"):
        fn(np.zeros(4096, np.int16))
    with pytest.raises(TypeError):
        fn(3.0)
    with pytest.raises(TypeError):
        fn()


def test_huge_finite_samples_never_give_nan():
    """Garbage around 1e18 in a float WAV is refused; a tone just inside the bound, in either
    precision, gives finite envelopes and a finite confidence."""
    t = np.arange(22050 * 6) / 22050
    garbage = (1e18 * np.sin(2 * np.pi * 60 * t)).astype(np.float32)
    for fn in (light.onset_envelope, light.sub_flux_and_low, lambda y: light._detect_array(y, 22050)):
        with pytest.raises(ValueError, match="^Audio buffer holds samples of magnitude above 1e16"):
            fn(garbage)
    for dtype in (np.float32, np.float64):
        y = (9.99e15 * np.sign(np.sin(2 * np.pi * 2 * t))).astype(dtype)
        assert all(np.isfinite(x).all() for x in (light.onset_envelope(y), *light.sub_flux_and_low(y)))
        assert np.isfinite(light._detect_array(y, 22050).confidence)


def test_concurrent_calls_agree(loop):
    from concurrency import assert_threads_agree
    y = loop["y"][: 22050 * 4]
    mix = light.onset_envelope(y)
    assert_threads_agree(lambda: (light.onset_envelope(y).tobytes(), light.sub_flux_and_low(y)[1].tobytes(),
                                  light.dp_beats(mix, 128.0).tobytes()), rounds=3)
