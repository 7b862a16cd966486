"""_music_only_removal_db: the measurement table and the transcription."""
import numpy as np
import pytest

import audiscrub_oracle as oracle
from vontra_ko.modules.audio.mix import audiscrub

SR = 8000


def scene(seconds, seed=0, sr=SR, channels=1):
    rng = np.random.default_rng(seed)
    ref = rng.standard_normal(int(seconds * sr)).astype(np.float32)
    mic = (0.5 * ref[:, None] + 0.1 * rng.standard_normal((len(ref), channels))).astype(np.float32)
    return mic, ref


@pytest.mark.parametrize("factor, expected", [(1.0, 0.0), (0.5, 10 * np.log10(4)), (2.0, -10 * np.log10(4))])
def test_scaled_cleaning(factor, expected):
    mic, ref = scene(5)
    got = audiscrub._music_only_removal_db(mic, mic * np.float32(factor), ref, SR, 0.0)
    assert type(got) is float
    assert got == pytest.approx(expected, abs=1e-9)
    if factor == 1.0:
        assert got == 0.0


@pytest.mark.parametrize("sr, seconds, warmup, frames", [
    (8000, 3.9, 3.0, 0), (8000, 4.0, 3.0, 1), (8000, 4.0, -2.0, 4), (8000, 2.0, 10.0, 0), (2000, 4.0, 0.0, 0),
])
def test_warmup_and_rate(sr, seconds, warmup, frames):
    mic, ref = scene(seconds, 1, sr)
    got = audiscrub._music_only_removal_db(mic, mic * np.float32(0.5), ref, sr, warmup)
    assert got == (pytest.approx(6.0206, abs=1e-4) if frames else 0.0)


def test_energy_at_6khz_and_a_loud_warmup_never_count():
    sr = 48000
    t = np.arange(3 * sr) / sr
    ref = np.sin(2 * np.pi * 2000 * t).astype(np.float32)
    tone = np.sin(2 * np.pi * 6000 * t).astype(np.float32)[:, None]
    mic = ref[:, None] + tone
    # Removing the 6 kHz tone alone removes nothing that is measured.
    assert audiscrub._music_only_removal_db(mic, ref[:, None], ref, sr, 0.0) == pytest.approx(0.0, abs=1e-9)
    loud = mic.copy()
    loud[:sr] *= 100
    assert audiscrub._music_only_removal_db(loud, mic * np.float32(0.5), ref, sr, 1.0) == \
        pytest.approx(6.0206, abs=1e-4)


def test_selection():
    mic, ref = scene(6, 2, channels=2)
    assert audiscrub._music_only_removal_db(mic, mic * np.float32(0.5), np.zeros_like(ref), SR, 0.0) == 0.0
    # Only second 0 strong: it alone counts.
    quiet = ref.copy()
    quiet[SR:] *= 0.01
    cleaned = mic.copy()
    cleaned[:SR] *= np.float32(0.5)
    assert audiscrub._music_only_removal_db(mic, cleaned, quiet, SR, 0.0) == pytest.approx(6.0206, abs=1e-4)
    # A strong second with a NaN ratio selects nothing.
    bad = mic.copy()
    bad[10, 0] = np.nan
    assert audiscrub._music_only_removal_db(bad, mic, ref, SR, 0.0) == 0.0
    # A second exactly at a tenth of the loudest feed energy is not strong.
    feed = np.tile(ref[:SR], 2)
    feed[SR:] *= np.float32(np.sqrt(0.1))
    two = np.tile(mic[:SR], (2, 1))
    after = two.copy()
    after[SR:] *= np.float32(0.5)
    got = audiscrub._music_only_removal_db(two, after, feed, SR, 0.0)
    assert got == oracle.music_only_removal_db(two, after, feed, SR, 0.0) == pytest.approx(0.0, abs=1e-6)


@pytest.mark.parametrize("sr, seed", [(48000, 3), (44100, 4), (11025, 5)])
def test_matches_the_transcription(sr, seed):
    mic, ref = scene(7.5, seed, sr, channels=2)
    rng = np.random.default_rng(seed)
    cleaned = (mic * rng.uniform(0.2, 1.0, (len(mic), 1))).astype(np.float32)
    got = audiscrub._music_only_removal_db(mic, cleaned, ref, sr, 0.7)
    assert got == pytest.approx(oracle.music_only_removal_db(mic, cleaned, ref, sr, 0.7), abs=1e-9)
    assert got > 1.0


def test_errors():
    mic, ref = scene(3)
    with pytest.raises(ValueError):
        audiscrub._music_only_removal_db(mic, mic[:-1], ref, SR, 0.0)
    with pytest.raises(ValueError):
        audiscrub._music_only_removal_db(mic, mic, ref, SR, float("nan"))
    with pytest.raises(OverflowError):
        audiscrub._music_only_removal_db(mic, mic, ref, SR, float("inf"))
    # Inputs are only read.
    before = mic.copy()
    audiscrub._music_only_removal_db(mic, mic, ref, SR, 0.0)
    np.testing.assert_array_equal(mic, before)
