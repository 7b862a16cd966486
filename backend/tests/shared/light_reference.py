"""The light beat detector written out in Python over librosa 0.11 and numpy: the oracle the
module's envelopes, beat tracking and pipeline are checked against."""

import numpy as np

from kept import answers

# librosa is imported by the statements that compute, not with this module: a run that finds
# every answer kept never loads it, and its import compiles numba kernels (some 25 s of CPU
# with a fresh numba cache).

SR = 22050
HOP = 128
FPS = SR / HOP
CHUNK_FR = int(600.0 * FPS)
OVER_FR = int(20.0 * FPS)


def chunks(n_frames):
    s = 0
    while s < n_frames:
        yield s, max(s - OVER_FR, 0), min(s + CHUNK_FR + OVER_FR, n_frames)
        s += CHUNK_FR


@answers
def onset_envelope(y):
    import librosa

    n_frames = len(y) // HOP + 1
    out = np.zeros(n_frames, np.float32)
    for s, a, b in chunks(n_frames):
        seg = y[a * HOP: min(b * HOP, len(y))]
        env = librosa.onset.onset_strength(y=seg, sr=SR, hop_length=HOP)
        lo, hi = s - a, min(s + CHUNK_FR, b) - a
        take = env[lo:hi]
        out[s: s + len(take)] = take
    return out


@answers
def sub_flux_and_low(y):
    import librosa

    n_frames = len(y) // HOP + 1
    e_sub = np.zeros(n_frames, np.float64)
    e_low = np.zeros(n_frames, np.float64)
    fr = librosa.fft_frequencies(sr=SR, n_fft=2048)
    band = (fr >= 35.0) & (fr <= 100.0)
    lowband = fr < 150.0
    cores = []
    for s, a, b in chunks(n_frames):
        seg = y[a * HOP: min(b * HOP, len(y))]
        S = librosa.stft(seg, n_fft=2048, hop_length=HOP)
        e = (np.abs(S[band]) ** 2).sum(axis=0)
        le = (np.abs(S[lowband]) ** 2).sum(axis=0)
        lo, hi = s - a, min(s + CHUNK_FR, b) - a
        e_sub[s: s + (hi - lo)] = e[lo:hi]
        e_low[s: s + (hi - lo)] = le[lo:hi]
        cores.append((s, s + hi - lo))
        del S
    flux = np.zeros(n_frames, np.float32)
    low = np.zeros(n_frames, np.float32)
    g_sub = np.percentile(e_sub, 95)
    g_low = np.percentile(e_low, 95)
    for a, b in cores:
        seg = e_sub[a:b]
        t = np.maximum(np.diff(seg, prepend=seg[0]), 0)
        flux[a:b] = t / (max(0.1 * g_sub, np.percentile(seg, 95)) + 1e-12)
        fl = e_low[a:b]
        low[a:b] = fl / (max(0.1 * g_low, np.percentile(fl, 95)) + 1e-12)
    return flux, low


@answers
def dp_beats(mix, curve):
    import librosa

    _, frames = librosa.beat.beat_track(onset_envelope=mix, sr=SR, hop_length=HOP, bpm=curve,
                                        tightness=2000.0, trim=False, units="frames")
    return librosa.frames_to_time(np.asarray(frames), sr=SR, hop_length=HOP)


def refine_beats(beats, env, radius=3):
    fr = np.round(np.asarray(beats) * FPS).astype(int)
    out = np.zeros(len(fr), np.float64)
    for i, f in enumerate(fr):
        lo, hi = max(1, f - radius), min(f + radius, len(env) - 2)
        if hi < lo:
            out[i] = beats[i]
            continue
        j = lo + int(np.argmax(env[lo: hi + 1]))
        y0, y1, y2 = float(env[j - 1]), float(env[j]), float(env[j + 1])
        den = y0 - 2 * y1 + y2
        d = 0.5 * (y0 - y2) / den if abs(den) > 1e-12 else 0.0
        out[i] = (j + max(-0.5, min(0.5, d))) / FPS
    return out


def _energies(beats, low_env):
    fr = np.clip(np.round(beats * FPS).astype(int), 2, len(low_env) - 3)
    return np.max(np.stack([low_env[fr + k] for k in (-2, -1, 0, 1, 2)]), axis=0)


def _phase(acc):
    return int(np.argmax([acc[p::4].sum() for p in range(4)]))


def heuristic_downbeats(beats, low_env):
    if len(beats) == 0 or len(low_env) < 5:
        return np.zeros(0)
    acc = _energies(beats, low_env)
    out = []
    for s in range(0, len(beats), 32):
        seg = acc[s: s + 32]
        if len(seg) < 4:
            break
        ph = _phase(seg)
        out.extend(beats[k] for k in range(s + ph, min(s + 32, len(beats)), 4))
    return np.asarray(out, np.float64)


def window_downbeats(beats, low_env):
    if len(beats) == 0 or len(low_env) < 5:
        return np.zeros(0)
    ph = _phase(_energies(beats, low_env))
    return np.asarray(beats[ph::4], np.float64)


def detect_array(y, sr, tempo, window=False):
    """Beats and downbeats of the pipeline (before the result record), with `tempo` the
    tempo module to use."""
    env = onset_envelope(y)
    sub, low = sub_flux_and_low(y)
    curve = tempo.tempo_curve_acf(env, 22050, 128)
    mix = (env / (np.std(env) + 1e-9) + 1.5 * sub / (np.std(sub) + 1e-9)).astype(np.float32)
    raw = dp_beats(mix, curve)
    down = window_downbeats(raw, low) if window else heuristic_downbeats(raw, low)
    if window and len(raw):
        refined = refine_beats(raw, env)
        refined = refined + np.mean(raw - refined)
        position = {float(t): i for i, t in enumerate(raw)}
        down = np.asarray([refined[position[float(d)]] for d in down], np.float64)
        raw = refined
    keep = raw - 0.024 >= 0.0
    beats = [float(b) for b in raw[keep] - 0.024]
    beat_set = set(beats)
    downbeats = [float(d - 0.024) for d in down if float(d - 0.024) in beat_set]
    return beats, downbeats
