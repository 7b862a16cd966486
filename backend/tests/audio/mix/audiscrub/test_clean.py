"""clean_crowd: refusals, grading, argument handling and the whole cleaning against the transcription."""
import threading

import numpy as np
import pytest

import audiscrub_oracle as oracle
import echo_scene
from vontra_ko.modules.audio.mix import audiscrub

SR = 48000


def noise(n, seed=0, scale=0.1):
    return (scale * np.random.default_rng(seed).standard_normal(n)).astype(np.float32)


def refused_as(result, reason, mic, delay_ms=0.0, resets=0):
    assert result.ok is False and result.reason == reason
    assert result.audio.dtype == np.float32 and result.audio is not mic
    np.testing.assert_array_equal(result.audio, np.asarray(mic, np.float32))
    assert (result.removed_db, result.delay_ms, result.mask_variance, result.unsmoothed_mask_variance,
            result.resets) == (0.0, delay_ms, 0.0, 0.0, resets)


def silent_after_half():
    ref = noise(SR)
    ref[SR // 2:] = 0.0
    return ref


@pytest.mark.parametrize("mic, ref, sr, warmup", [
    (noise(SR), np.zeros(SR, np.float32), SR, 0.0),
    (noise(SR), np.where(np.arange(SR) == 7, np.nan, noise(SR, 1)).astype(np.float32), SR, 0.0),
    (noise(SR), silent_after_half(), SR, 0.5),
    (noise(SR), silent_after_half(), SR, 99.0),
    (noise(23999), noise(23999, 1), SR, 0.0),
    (noise(SR), noise(SR + 1, 1), SR, 0.0),
    (noise(SR), noise(SR - 1, 1), SR, 0.0),
    (noise(SR), noise(SR, 1), 0, 0.0),
    (noise(SR), noise(SR, 1), -5, 0.0),
    (np.zeros(0, np.float32), np.zeros(0, np.float32), 1, 0.0),
    (np.zeros((0, 2), np.float32), np.zeros(0, np.float32), 1, 0.0),
])
def test_unusable_feed_or_input_is_refused(mic, ref, sr, warmup):
    before = mic.copy()
    refused_as(audiscrub.clean_crowd(mic, ref, sr, warmup_s=warmup), "no_reference", mic)
    np.testing.assert_array_equal(mic, before)


def test_half_a_second_passes_the_length_check():
    x = noise(24000, 1)
    result = audiscrub.clean_crowd(0.5 * x, x, SR, warmup_s=0.0)
    assert result.reason != "no_reference" and result.audio.shape == (24000,)


@pytest.mark.parametrize("lag, refused", [(-2400, False), (-2401, True), (480, False)])
def test_late_feed(lag, refused):
    x = noise(SR, 2)
    mic = np.zeros(SR, np.float32)
    if lag < 0:
        mic[:lag] = x[-lag:]
    else:
        mic[lag:] = x[:-lag]
    result = audiscrub.clean_crowd(mic, x, SR, warmup_s=0.0)
    assert result.delay_ms == lag * 1000 / SR
    if refused:
        refused_as(result, "reference_late", mic, delay_ms=-50.020833333333336)
    else:
        assert result.reason != "reference_late"


def test_non_finite_microphone_diverges():
    # The NaN lies outside the delay estimate's window (the first four seconds).
    x = noise(6 * SR, 3)
    x[:SR] *= 2
    mic = 0.5 * x
    mic[5 * SR] = np.nan
    result = audiscrub.clean_crowd(mic, x, SR, warmup_s=0.0)
    assert result.reason == "diverged" and result.resets >= 1
    np.testing.assert_array_equal(result.audio, mic)
    assert result.audio is not mic


def test_arguments():
    x = noise(SR, 4)
    with pytest.raises(TypeError) as info:
        audiscrub.clean_crowd(x, x, SR)
    assert str(info.value) == "clean_crowd() missing 1 required keyword-only argument: 'warmup_s'"
    with pytest.raises(TypeError):
        audiscrub.clean_crowd(x, x, SR, 0.0)
    with pytest.raises(TypeError):
        audiscrub.clean_crowd(x, x, sr=SR, warmup=0.0)
    with pytest.raises(TypeError):
        audiscrub.clean_crowd(x, x, 48000.0, warmup_s=0.0)
    with pytest.raises(ValueError):
        audiscrub.clean_crowd(np.zeros((SR, 1, 1), np.float32), x, SR, warmup_s=0.0)
    with pytest.raises(ValueError):
        audiscrub.clean_crowd(x, np.zeros((SR, 1, 1), np.float32), SR, warmup_s=0.0)
    # A warm-up that cannot be rounded fails at its step, after the feed checks.
    with pytest.raises(ValueError):
        audiscrub.clean_crowd(x, x, SR, warmup_s=float("nan"))
    with pytest.raises(OverflowError):
        audiscrub.clean_crowd(x, x, SR, warmup_s=float("inf"))
    refused_as(audiscrub.clean_crowd(x, np.zeros(SR, np.float32), SR, warmup_s=float("nan")), "no_reference", x)


def test_shapes_and_types():
    x = noise(SR, 5)
    mono = audiscrub.clean_crowd(0.5 * x, x, SR, warmup_s=0.0)
    column = audiscrub.clean_crowd((0.5 * x)[:, None], x, SR, warmup_s=0.0)
    assert mono.audio.shape == (SR,) and column.audio.shape == (SR, 1)
    np.testing.assert_array_equal(mono.audio, column.audio[:, 0])
    # A two-channel feed is averaged; int16 samples are taken as numbers.
    two = audiscrub.clean_crowd(0.5 * x, np.column_stack([x, x]), SR, warmup_s=0.0)
    np.testing.assert_array_equal(two.audio, mono.audio)
    assert type(mono.ok) is bool and type(mono.removed_db) is float and type(mono.resets) is int
    ints = (x * 1000).astype(np.int16)
    assert audiscrub.clean_crowd(ints, x, SR, warmup_s=0.0).audio.dtype == np.float32


@pytest.fixture(scope="module")
def scene():
    return echo_scene.make_scene(18.0, SR, 2, seed=11, with_crowd=True)


def test_cleans_like_the_transcription(scene):
    mic, ref = scene.mic.copy(), scene.ref.copy()
    result = audiscrub.clean_crowd(mic, ref, SR, warmup_s=12.0)
    expected = oracle.clean_crowd(mic, ref, SR, warmup_s=12.0)
    np.testing.assert_array_equal(mic, scene.mic)
    np.testing.assert_array_equal(ref, scene.ref)
    assert result.ok is True and result.reason is None and expected[1] is True
    np.testing.assert_allclose(result.audio, expected[0], rtol=1e-4, atol=1e-4 * np.abs(expected[0]).max())
    assert result.removed_db == pytest.approx(expected[3], abs=1e-3)
    assert result.removed_db > 3.0
    assert (result.delay_ms, result.resets) == (expected[4], expected[7])
    assert result.delay_ms == 10.0
    assert result.mask_variance == pytest.approx(expected[5], rel=1e-4)
    assert result.unsmoothed_mask_variance == pytest.approx(expected[6], rel=1e-4)

    # On the crowd's seconds after the warm-up, the cleaned audio follows the crowd more closely.
    crowd = scene.crowd[:, 0].astype(np.float64)
    rows = np.arange(len(crowd))
    active = (rows >= 12 * SR) & (np.abs(crowd) > 0)
    assert active.sum() > SR
    corr = lambda a: np.corrcoef(a[active], crowd[active])[0, 1]
    assert corr(result.audio[:, 0].astype(np.float64)) > corr(mic[:, 0].astype(np.float64)) + 0.05

    # The last 50 ms carry sound like the 50 ms before them.
    tail = np.sqrt(np.mean(result.audio[-2400:].astype(np.float64) ** 2))
    before = np.sqrt(np.mean(result.audio[-4800:-2400].astype(np.float64) ** 2))
    assert tail > 0.3 * before


def test_concurrent_calls_agree(scene):
    mic, ref = scene.mic[:6 * SR], scene.ref[:6 * SR]
    results = [None] * 4

    def run(i):
        results[i] = audiscrub.clean_crowd(mic, ref, SR, warmup_s=2.0)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results[1:]:
        np.testing.assert_array_equal(r.audio, results[0].audio)
        assert (r.ok, r.reason, r.removed_db, r.delay_ms, r.resets) == \
            (results[0].ok, results[0].reason, results[0].removed_db, results[0].delay_ms, results[0].resets)
