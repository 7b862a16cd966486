"""Shared helpers of the offset-measurement tests."""
import numpy as np


def noise(seconds, sr, seed):
    return np.random.default_rng(seed).standard_normal(int(seconds * sr)).astype(np.float32)
