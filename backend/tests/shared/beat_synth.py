"""Generated music with known beats: click tracks and a house-like loop (kick on every beat,
sub-bass under each bar's first beat, offbeat hats, claps on 2 and 4, a breakdown and a
drop), seeded, at 22050 Hz, float32."""

import numpy as np

from kept import answers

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


@answers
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


@answers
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


@answers
def set_music(seconds, *, bpm=126.0, rate=48000, seed=5, offset=0.5):
    """A DJ set's music for a generated event, `seconds` long at `rate`: four-on-the-floor kick,
    a sub-bass under each bar's first beat, claps on 2 and 4 and offbeat hats, over a bass and
    lead line of seeded random notes. Every hit is drawn anew (the kick's pitch, decay and level,
    the sub's pitch, each hat's and clap's noise and level), so no beat of the set repeats
    another and recordings of it line up at one lag only. Past the middle of the set, a
    breakdown of a sixteenth of its bars (at least four) keeps only the notes and a pad; the
    drop comes back on the downbeat after it. Returns a dict with the signal "y" (float32), the
    truth "beats", "downbeats", "drop" (seconds, None when the set has no breakdown) and
    "bpm"."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * rate))
    period = 60.0 / bpm
    beats = offset + np.arange(int((seconds - offset) / period)) * period
    bars = len(beats) // 4
    lo = bars // 2
    hi = min(bars, lo + max(4, bars // 16))
    y = _pink(n, rng, -55.0)

    def put(sig, at):
        i = int(round(at * rate))
        m = max(0, min(len(sig), n - i))
        y[i: i + m] += sig[:m]

    t = np.arange(int(0.25 * rate)) / rate
    th = np.arange(int(0.03 * rate)) / rate
    tc = np.arange(int(0.08 * rate)) / rate
    tn = np.arange(int(0.9 * period * rate)) / rate
    scale = 110.0 * 2 ** (np.array([0, 3, 5, 7, 10, 12, 15, 17, 19, 22, 24]) / 12)
    for k, b in enumerate(beats):
        bar = k // 4
        if not lo <= bar < hi:
            sweep = rng.uniform(100.0, 150.0) * (rng.uniform(40.0, 55.0) / 125.0) ** (t / 0.25)
            put(rng.uniform(0.2, 0.35) * np.sin(2 * np.pi * np.cumsum(sweep) / rate)
                * np.exp(-t / rng.uniform(0.06, 0.1)), b)
            if k % 4 == 0:
                put(0.3 * np.sin(2 * np.pi * rng.uniform(48.0, 62.0) * t) * np.minimum(1.0, t / 0.01)
                    * np.exp(-t / 0.2), b)
            if k % 4 in (1, 3):
                put(rng.uniform(0.1, 0.2) * rng.standard_normal(len(tc)) * np.exp(-tc / 0.02), b)
            put(np.diff(rng.uniform(0.05, 0.12) * rng.standard_normal(len(th)) * np.exp(-th / 0.008),
                        prepend=0.0), b + period / 2)
        for half in (0.0, period / 2):
            f = rng.choice(scale)
            note = sum(np.sin(2 * np.pi * h * f * tn) / h for h in (1, 2, 3, 4))
            put(rng.uniform(0.04, 0.12) * note * np.exp(-tn / 0.12) * np.minimum(1.0, tn / 0.004), b + half)
    if lo < hi:
        a, z = int(beats[lo * 4] * rate), int(beats[hi * 4] * rate) if hi * 4 < len(beats) else n
        pt = np.arange(z - a) / rate
        y[a:z] += 0.04 * (np.sin(2 * np.pi * 220.0 * pt) + np.sin(2 * np.pi * 277.18 * pt))
    drop = float(beats[hi * 4]) if lo < hi and hi * 4 < len(beats) else None
    peak = float(np.max(np.abs(y)))
    return {"y": (y * (0.7 / peak)).astype(np.float32), "beats": beats, "downbeats": beats[::4], "drop": drop,
            "bpm": bpm}
