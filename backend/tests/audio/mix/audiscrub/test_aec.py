"""_aec on seeded echo scenes against the numpy transcription."""
import numpy as np
import pytest
import scipy.signal

import audiscrub_oracle as oracle
import echo_scene
from vontra_ko.modules.audio.mix import audiscrub


def run_both(mic, ref, sr):
    out, resets = audiscrub._aec(mic, ref, sr)
    expected, expected_resets = oracle.aec(mic, ref, sr)
    assert out.dtype == np.float32 and out.shape == mic.shape and type(resets) is int
    assert resets == expected_resets
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-6 * np.abs(mic).max())
    return out, resets


@pytest.mark.parametrize("sr, seconds, seed", [(48000, 12.0, 1), (44100, 9.0, 2)])
def test_cancels_the_echo_like_the_transcription(sr, seconds, seed):
    scene = echo_scene.make_scene(seconds, sr, 1, seed=seed)
    out, resets = run_both(scene.mic, scene.ref, sr)
    expected, _ = oracle.aec(scene.mic, scene.ref, sr)
    assert resets == 0
    tail = int((seconds - 5) * sr)
    erle = echo_scene.erle_db(scene.mic, out, tail)
    assert erle >= echo_scene.erle_db(scene.mic, expected, tail) - 1.0
    assert erle > 10.0
    n = oracle.block_length(sr)
    rest = len(scene.mic) // n * n
    np.testing.assert_array_equal(out[rest:], scene.mic[rest:])


def test_silent_mic_resets_and_passes_its_blocks_unchanged():
    sr = 48000
    scene = echo_scene.make_scene(8.0, sr, 1, seed=3)
    mic = scene.mic.copy()
    mic[int(5.0 * sr):int(5.2 * sr)] = 0.0
    out, resets = run_both(mic, scene.ref, sr)
    assert resets >= 1
    n = 1536
    first, last = -(-int(5.0 * sr) // n), int(5.2 * sr) // n
    assert last > first
    np.testing.assert_array_equal(out[first * n:last * n], 0.0)


def test_silent_feed_passes_the_mic_and_adaptation_resumes():
    sr = 48000
    n = 1536
    scene = echo_scene.make_scene(10.0, sr, 1, seed=4)
    ref = scene.ref.copy()
    quiet = slice(100 * n, 100 * n + 2 * sr)
    ref[quiet] = 0.0
    echo = scipy.signal.fftconvolve(ref.astype(np.float64), scene.responses[0])[:len(ref)]
    mic = (echo[:, None] + 1e-4 * np.random.default_rng(4).standard_normal((len(ref), 1))).astype(np.float32)
    out, resets = run_both(mic, ref, sr)
    # From the 26th silent block on, the history holds no sound: the mic goes out as it is.
    silent_blocks = (2 * sr) // n
    np.testing.assert_array_equal(out[(100 + 25) * n:(100 + silent_blocks) * n],
                                  mic[(100 + 25) * n:(100 + silent_blocks) * n])
    back = quiet.stop + 2 * sr
    assert echo_scene.erle_db(mic[back:], out[back:], 0) > 10.0


def test_stereo_divergence_resets_both_channels():
    sr = 48000
    n = 1536
    scene = echo_scene.make_scene(6.0, sr, 2, seed=5, echo_gains=[2.0, 0.5])
    mic = scene.mic.copy()
    block = 150
    mic[block * n:(block + 1) * n, 0] = 0.0
    out, resets = run_both(mic, scene.ref, sr)
    assert resets == 1
    np.testing.assert_array_equal(out[block * n:(block + 1) * n], mic[block * n:(block + 1) * n])
    assert not np.array_equal(out[(block - 1) * n:block * n], mic[(block - 1) * n:block * n])


def test_edge_inputs():
    sr = 2015
    d = np.random.default_rng(6).standard_normal((100, 2)).astype(np.float32)
    out, resets = audiscrub._aec(d, d[:, 0], sr)
    np.testing.assert_array_equal(out, d)
    zeros = np.zeros((64 * 30, 1), np.float32)
    out, resets = audiscrub._aec(zeros, zeros[:, 0], 2000)
    assert resets == 0 and not out.any()
    # A non-finite feed sample makes its block and the next one diverge.
    scene = echo_scene.make_scene(2.0, 16000, 1, seed=7)
    ref = scene.ref.copy()
    ref[20 * 512 + 5] = np.nan
    before = ref.copy()
    out, resets = run_both(scene.mic, ref, 16000)
    assert resets == 2
    np.testing.assert_array_equal(out[20 * 512:22 * 512], scene.mic[20 * 512:22 * 512])
    np.testing.assert_array_equal(ref, before)
    # float64 input is read as float64.
    out64, _ = audiscrub._aec(scene.mic.astype(np.float64), scene.ref.astype(np.float64), 16000)
    np.testing.assert_allclose(out64, oracle.aec(scene.mic.astype(np.float64), scene.ref.astype(np.float64), 16000)[0],
                               atol=1e-6)


def test_divergence_limit_is_read_from_the_module(monkeypatch):
    scene = echo_scene.make_scene(3.0, 16000, 1, seed=8)
    monkeypatch.setattr(audiscrub, "_DIVERGENCE_DB", -100.0)
    out, resets = audiscrub._aec(scene.mic, scene.ref, 16000)
    assert resets == len(scene.mic) // 512
    np.testing.assert_array_equal(out, scene.mic)
