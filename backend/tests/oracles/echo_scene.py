"""Seeded echo scenes: a board feed, the room's response to it and a crowd, as a crowd mic hears them.

music `x` = chords plus noise-burst drums at 120 bpm; each mic channel hears x through a known
response (direct path at 10 ms, gain 0.5, then a decaying noise tail with a 0.3 s RT60, 0.4 s
long), plus the crowd (pink-noise bursts, 2 s on and 3 s off, and espeak-ng speech) and a
-80 dB noise floor.
"""
import functools
import os
import subprocess
import tempfile
from dataclasses import dataclass

import numpy as np
import scipy.signal
import soundfile


@dataclass
class Scene:
    mic: np.ndarray       # float32, samples x channels
    ref: np.ndarray       # float32 board feed
    echo: np.ndarray      # float32, the music part of mic
    crowd: np.ndarray     # float32, the crowd part of mic (samples x channels)
    responses: list       # one impulse response per channel
    sr: int


def music(seconds, sr, rng):
    n = int(round(seconds * sr))
    t = np.arange(n) / sr
    x = np.zeros(n)
    roots = [220.0, 174.61, 261.63, 196.0]
    for bar in range(int(np.ceil(seconds / 2))):
        a, b = int(bar * 2 * sr), min(n, int((bar + 1) * 2 * sr))
        root = roots[bar % len(roots)]
        for ratio in (1.0, 1.25, 1.5, 2.0):
            x[a:b] += 0.08 * np.sin(2 * np.pi * root * ratio * t[a:b] + rng.uniform(0, 2 * np.pi))
    beat = int(0.5 * sr)
    hit = int(0.08 * sr)
    env = np.exp(-np.arange(hit) / (0.015 * sr))
    for a in range(0, n - hit, beat):
        x[a:a + hit] += 0.3 * rng.standard_normal(hit) * env
    return x


def response(sr, rng, gain=0.5):
    length = int(0.4 * sr)
    h = np.zeros(length)
    direct = int(round(0.010 * sr))
    h[direct] = gain
    tail = np.arange(direct + 1, length)
    decay = np.exp(-6.9078 * (tail - direct) / (0.3 * sr))  # -60 dB after 0.3 s
    h[direct + 1:] = 0.01 * gain * rng.standard_normal(len(tail)) * decay
    return h


def pink(n, rng):
    white = rng.standard_normal(n)
    spectrum = np.fft.rfft(white)
    spectrum[1:] /= np.sqrt(np.arange(1, len(spectrum)))
    spectrum[0] = 0
    out = np.fft.irfft(spectrum, n)
    return out / (np.abs(out).max() + 1e-12)


@functools.lru_cache(maxsize=4)
def speech(sr):
    """A few seconds of espeak-ng speech at `sr` (empty when espeak-ng is missing)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.wav")
        # The program runs without the sanitizer runtime a test run may preload.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        try:
            subprocess.run(["espeak-ng", "-w", path, "-s", "150",
                            "the crowd is singing along and cheering for the band tonight"],
                           check=True, capture_output=True, timeout=30, env=env)
        except (OSError, subprocess.SubprocessError):
            return np.zeros(0)
        data, rate = soundfile.read(path, dtype="float64")
    if data.ndim > 1:
        data = data.mean(axis=1)
    g = np.gcd(int(rate), int(sr))
    return scipy.signal.resample_poly(data, sr // g, int(rate) // g)


def crowd(seconds, sr, rng, level=0.05):
    n = int(round(seconds * sr))
    c = np.zeros(n)
    for a in range(int(1 * sr), n, 5 * sr):
        b = min(n, a + 2 * sr)
        c[a:b] += level * pink(b - a, rng)
    words = speech(sr)
    if len(words):
        words = 2 * level * words / (np.abs(words).max() + 1e-12)
        for a in range(int(3.5 * sr), n - len(words), 10 * sr):
            c[a:a + len(words)] += words
    return c


def make_scene(seconds=20.0, sr=48000, channels=1, seed=0, with_crowd=False, echo_gains=None):
    """One scene; `echo_gains` scales each channel's response (default 0.5 for every channel)."""
    rng = np.random.default_rng(seed)
    x = music(seconds, sr, rng)
    n = len(x)
    gains = echo_gains or [0.5] * channels
    hs = [response(sr, rng, gains[c]) for c in range(channels)]
    echo = np.stack([scipy.signal.fftconvolve(x, h)[:n] for h in hs], axis=1)
    cr = np.zeros((n, channels))
    if with_crowd:
        for c in range(channels):
            cr[:, c] = crowd(seconds, sr, rng)
    floor = 1e-4 * rng.standard_normal((n, channels))
    mic = echo + cr + floor
    return Scene(mic.astype(np.float32), x.astype(np.float32), echo.astype(np.float32),
                 cr.astype(np.float32), hs, sr)


def erle_db(mic, out, start):
    """Echo-return loss enhancement over rows `start` on: mic energy over residual energy."""
    m = np.asarray(mic[start:], np.float64)
    o = np.asarray(out[start:], np.float64)
    return 10 * np.log10((np.sum(m * m) + 1e-30) / (np.sum(o * o) + 1e-30))
