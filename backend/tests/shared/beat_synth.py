"""Generated music with known beats: click tracks and a house-like loop (kick on every beat,
sub-bass under each bar's first beat, offbeat hats, claps on 2 and 4, a breakdown and a
drop), seeded, at 22050 Hz, float32."""

import numpy as np

SR = 22050


def _pink(n, rng, level_db):
    white = rng.standard_normal(n)
    spectrum = np.fft.rfft(white)
    f = np.arange(len(spectrum))
    spectrum[1:] /= np.sqrt(f[1:])
    spectrum[0] = 0
    pink = np.fft.irfft(spectrum, n)
    pink /= np.sqrt(np.mean(pink ** 2)) + 1e-12
    return pink * 10 ** (level_db / 20)


def beat_times(duration, bpm_start, bpm_end=None, offset=0.25):
    """Beat times from `offset` on, the tempo moving linearly from bpm_start to bpm_end."""
    bpm_end = bpm_start if bpm_end is None else bpm_end
    t, out = offset, []
    while t < duration - 0.1:
        out.append(t)
        bpm = bpm_start + (bpm_end - bpm_start) * t / duration
        t += 60.0 / bpm
    return np.asarray(out)


def click_track(duration, bpm_start, bpm_end=None, seed=0):
    """A 5 ms 2 kHz burst on every beat over -60 dBFS pink noise; returns (y, beats)."""
    rng = np.random.default_rng(seed)
    n = int(duration * SR)
    y = _pink(n, rng, -60.0)
    beats = beat_times(duration, bpm_start, bpm_end)
    k = np.arange(int(0.005 * SR))
    burst = 0.5 * np.sin(2 * np.pi * 2000 * k / SR) * np.hanning(len(k))
    for b in beats:
        i = int(round(b * SR))
        y[i: i + len(k)] += burst[: max(0, min(len(k), n - i))]
    return y.astype(np.float32), beats


def house_loop(bars=64, bpm=128.0, bpm_end=None, breakdown=(32, 48), seed=0, offset=0.25):
    """The house-like loop: 4/4 bars, kick on every beat, 55 Hz sub under each bar's first
    beat, offbeat hats, claps on beats 2 and 4; bars in `breakdown` hold only a pad, and the
    drop returns on the downbeat of the bar after it. Returns a dict with the signal "y",
    the truth "beats", "downbeats", "drop" and the 10 Hz low-band RMS "low_env"."""
    rng = np.random.default_rng(seed)
    if bpm_end is None:
        beats = offset + np.arange(bars * 4) * (60.0 / bpm)
    else:
        total = bars * 4 * 60.0 / ((bpm + bpm_end) / 2) + offset + 1.0
        beats = beat_times(total, bpm, bpm_end, offset)[: bars * 4]
    n = int((beats[-1] + 60.0 / bpm + 0.5) * SR)
    y = _pink(n, rng, -50.0)
    t = np.arange(int(0.25 * SR)) / SR
    sweep = 120.0 * (45.0 / 120.0) ** (t / 0.25)
    kick = 0.6 * np.sin(2 * np.pi * np.cumsum(sweep) / SR) * np.exp(-t / 0.09)
    sub = 0.5 * np.sin(2 * np.pi * 55.0 * t) * np.minimum(1.0, t / 0.01) * np.exp(-t / 0.2)
    th = np.arange(int(0.03 * SR)) / SR
    hat = 0.12 * rng.standard_normal(len(th)) * np.exp(-th / 0.008)
    hat = np.diff(hat, prepend=0.0)
    clap = 0.2 * rng.standard_normal(int(0.08 * SR)) * np.exp(-np.arange(int(0.08 * SR)) / SR / 0.02)
    pad_t = np.arange(n) / SR
    pad = 0.05 * (np.sin(2 * np.pi * 220 * pad_t) + np.sin(2 * np.pi * 277.18 * pad_t))

    def put(sig, at):
        i = int(round(at * SR))
        m = max(0, min(len(sig), n - i))
        y[i: i + m] += sig[:m]

    lo, hi = breakdown
    for k, b in enumerate(beats):
        bar = k // 4
        if lo <= bar < hi:
            continue
        put(kick, b)
        if k % 4 == 0:
            put(sub, b)
        if k % 4 in (1, 3):
            put(clap, b)
        period = beats[k + 1] - b if k + 1 < len(beats) else beats[k] - beats[k - 1]
        put(hat, b + period / 2)
    if lo < hi:
        start = int(beats[lo * 4] * SR)
        end = int(beats[hi * 4] * SR) if hi * 4 < len(beats) else n
        y[start:end] += pad[start:end]
    y = y.astype(np.float32)
    hop = SR // 10
    from scipy import signal
    lowpass = signal.sosfilt(signal.butter(4, 150.0, "lowpass", fs=SR, output="sos"), y.astype(np.float64))
    rows = len(y) // hop
    low_env = np.sqrt(np.mean(lowpass[: rows * hop].reshape(rows, hop) ** 2, axis=1)).astype(np.float32)
    drop = float(beats[hi * 4]) if hi * 4 < len(beats) else None
    return {"y": y, "beats": beats, "downbeats": beats[::4], "drop": drop, "low_env": low_env}
