"""Calls from many threads at once give the sequential results."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from vontra_ko.modules.corvane import preprocess


def test_concurrent_calls_match_sequential(media):
    rng = np.random.default_rng(11)
    signals = [rng.standard_normal(16000 + 1000 * i).astype(np.float32) for i in range(8)]

    def work(i):
        x = signals[i]
        hp = preprocess.highpass_filter(x, 16000)
        ln = preprocess.normalize_lufs(hp, 16000)
        decoded, _ = preprocess.decode_to_mono(media["stereo48.wav"], 8000 + 1000 * (i % 3))
        return hp, ln, decoded

    sequential = [work(i) for i in range(8)]
    with ThreadPoolExecutor(8) as pool:
        concurrent = list(pool.map(work, range(8)))
    for a, b in zip(sequential, concurrent):
        for u, v in zip(a, b):
            np.testing.assert_array_equal(u, v)
