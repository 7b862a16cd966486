import numpy as np
import pytest
import scipy.signal

from vontra_ko.modules.corvane import lagseek
from vontra_ko.pipeline import event


@pytest.fixture(autouse=True)
def clean_events():
    event.clear()
    yield
    event.clear()


def unit(x):
    """The normalisation: norm of the samples as passed, division in float32."""
    x = np.asarray(x)
    norm = np.linalg.norm(x.astype(np.float64))
    return x.astype(np.float32) / np.float32(norm)


def scipy_full(master, clip):
    return scipy.signal.correlate(unit(master), unit(clip), mode="full", method="fft")


def oracle_waveform(master, clip, sr):
    """find_offset_waveform's direct path, transcribed with numpy/scipy."""
    corr = scipy_full(master, clip)
    p = int(np.argmax(corr))
    c = corr.astype(np.float64)
    refined = float(p)
    if 0 < p < len(c) - 1:
        y1, y2, y3 = c[p - 1], c[p], c[p + 1]
        d = y1 - 2 * y2 + y3
        if d != 0:
            refined = p + 0.5 * (y1 - y3) / d
    score = 0.0 if c.std() < 1e-12 else (c[p] - c.mean()) / c.std()
    return (refined - (len(clip) - 1)) / sr, score, p, len(corr)
