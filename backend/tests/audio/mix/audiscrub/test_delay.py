"""_lag_samples against scipy.signal.correlate over the same window."""
import numpy as np
import pytest

import audiscrub_oracle as oracle
from vontra_ko.modules.audio.mix import audiscrub

SR = 48000


def noise(n, seed):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def shifted(x, lag):
    """x heard `lag` samples later (earlier when negative)."""
    out = np.zeros_like(x)
    if lag >= 0:
        out[lag:] = x[:len(x) - lag]
    else:
        out[:lag] = x[-lag:]
    return out


@pytest.fixture(scope="module")
def feed():
    return noise(5 * SR, 1)


@pytest.mark.parametrize("make, lag", [
    (lambda x: x, 0),
    (lambda x: shifted(x, 480), 480),
    (lambda x: shifted(x, -480), -480),
    (lambda x: -shifted(x, 480), 480),
    (lambda x: shifted(x, 480) + 0.5, 480),
    (lambda x: shifted(x, int(0.5 * SR)) + 0.1 * noise(len(x), 7), None),
])
def test_lag_table(feed, make, lag):
    mic = make(feed)[:, None].astype(np.float32)
    got = audiscrub._lag_samples(mic, feed, SR)
    assert type(got) is int
    assert got == oracle.lag_samples(mic, feed, SR)
    if lag is not None:
        assert got == lag
    else:
        assert abs(got) <= int(0.3 * SR)
    # A silent second channel halves the level but leaves the lag.
    stereo = np.column_stack([mic[:, 0], np.zeros(len(mic), np.float32)])
    assert audiscrub._lag_samples(stereo, feed, SR) == got


@pytest.mark.parametrize("seconds, loud, seed", [(10, 0, 2), (10, 5, 3), (10, 9, 4), (0.7, 0, 5), (2.5, 1, 6)])
def test_window_follows_the_loudest_second(seconds, loud, seed):
    n = int(seconds * SR)
    ref = 0.1 * noise(n, seed)
    ref[loud * SR:(loud + 1) * SR] *= 10
    # The mic matches a different lag in every second, so the window decides the answer.
    mic = np.zeros(n, np.float32)
    for s in range(int(np.ceil(seconds))):
        part = slice(s * SR, min(n, (s + 1) * SR))
        mic[part] = shifted(ref, 100 * (s + 1))[part]
    mic = mic[:, None]
    assert audiscrub._lag_samples(mic, ref, SR) == oracle.lag_samples(mic, ref, SR)


def test_silent_mic_gives_the_most_negative_lag(feed):
    assert audiscrub._lag_samples(np.zeros((len(feed), 2), np.float32), feed, SR) == -14400
    short = feed[:1000]
    assert audiscrub._lag_samples(np.zeros((1000, 1), np.float32), short, SR) == -999


@pytest.mark.parametrize("sr, seed", [(44100, 8), (8000, 9), (16000, 10)])
def test_matches_scipy_on_noisy_echoes(sr, seed):
    rng = np.random.default_rng(seed)
    ref = noise(6 * sr, seed)
    lag = int(rng.integers(-int(0.25 * sr), int(0.25 * sr)))
    mic = np.column_stack([0.5 * shifted(ref, lag), shifted(ref, lag)]) + 0.5 * noise(6 * sr * 2, seed + 1).reshape(-1, 2)
    mic = mic.astype(np.float32)
    got = audiscrub._lag_samples(mic, ref, sr)
    assert got == lag == oracle.lag_samples(mic, ref, sr)
    # float64 inputs give the same answer.
    assert audiscrub._lag_samples(mic.astype(np.float64), ref.astype(np.float64), sr) == lag
