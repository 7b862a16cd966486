"""The crowd sample labelling rules written with numpy: the oracle of the categorize tests
and the peer of its benchmark."""

import numpy as np
import soundfile

FALLBACK = ("cheer", None, None)


def transcription(path):
    data, sr = soundfile.read(str(path), dtype="float64")
    if data.ndim > 1:
        data = data.mean(axis=1)
    if data.size == 0 or not np.any(np.abs(data) > 1e-6):
        return FALLBACK
    duration = data.size / sr
    frame_len = max(1, round(0.05 * sr))
    n_frames = data.size // frame_len
    if n_frames == 0:
        return FALLBACK
    frames = data[: n_frames * frame_len].reshape(n_frames, frame_len)
    freqs = np.arange(frame_len // 2 + 1) * sr / frame_len
    power = np.abs(np.fft.rfft(frames * np.hanning(frame_len), axis=1)) ** 2
    per_frame = power.sum(axis=1)
    total = per_frame.sum()
    kind = "cheer"
    if total > 0:
        avg = power.mean(axis=0)
        candidates = np.flatnonzero(freqs >= 2000.0)
        if candidates.size:
            peak = candidates[np.argmax(avg[candidates])]
            near = np.abs(freqs - freqs[peak]) <= 300.0
            if avg[near].sum() / avg.sum() > 0.6:
                kind = "whistle"
        if kind != "whistle":
            centroid = (power * freqs).sum(axis=1) / np.where(per_frame == 0, 1.0, per_frame)
            if centroid.mean() < 1200.0 and duration >= 4.0:
                kind = "roar"
    rms_db = 20 * np.log10(np.maximum(np.sqrt(np.mean(frames ** 2, axis=1)), 1e-9))
    size = "festival" if np.percentile(rms_db, 25) > -30.0 else "club"
    h_ratio = power[:, freqs > 4000.0].sum() / total if total > 0 else 0.0
    return kind, size, "near" if h_ratio > 0.15 else "far"
