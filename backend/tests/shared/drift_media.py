"""Recordings with a known clock drift, made by sox, ffmpeg and espeak-ng: a reference
(pink noise, or synthetic speech over low noise) and copies played back slightly fast or
slow, with a known lead-in."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import numpy as np
import soundfile


def run(*args, timeout=120):
    """Runs a tool from its argument list, with a time limit; its output is kept bounded. The
    tool runs without the sanitizer runtime that a sanitized test process preloads."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {done.stderr[-400:]!r}")


def pink(path: Path, rate: int, seconds: int) -> Path:
    run("sox", "-n", "-r", rate, "-c", 1, "-b", 16, path, "synth", seconds, "pinknoise", "vol", 0.5)
    return path


def speech(path: Path, rate: int, seconds: int) -> Path:
    """Synthetic speech looped to `seconds`, over pink noise 30 dB down, at `rate`."""
    voice = path.with_suffix(".voice.wav")
    text = ("The recordings of one live event are placed on one timeline, and the clock of "
            "every device is measured against the reference, window by window. ") * 3
    run("espeak-ng", "-s", 150, "-w", voice, text)
    floor = path.with_suffix(".floor.wav")
    run("sox", "-n", "-r", rate, "-c", 1, "-b", 16, floor, "synth", seconds, "pinknoise", "vol", 0.03)
    looped = path.with_suffix(".loop.wav")
    run("sox", voice, "-r", rate, looped, "repeat", "-", "trim", 0, seconds)
    run("sox", "-m", looped, floor, "-b", 16, path)
    return path


def sox_speed(src: Path, dst: Path, factor: float, pad_sec: float) -> Path:
    """Played `factor` times faster, after `pad_sec` of silence: the copy's delay behind the
    source is pad_sec + t (1/factor - 1) at source time t."""
    run("sox", src, dst, "speed", factor, "pad", pad_sec)
    return dst


def ffmpeg_relabel(src: Path, dst: Path, delay_ms: int, rate: int, label_rate: int) -> Path:
    """Delayed by `delay_ms`, then relabelled as `label_rate` and resampled back to `rate`:
    a clock running label_rate / rate times fast."""
    run("ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-i", src,
        "-af", f"adelay={delay_ms},asetrate={label_rate},aresample={rate}", "-c:a", "pcm_s16le", dst)
    return dst


def samples(path: Path) -> tuple[np.ndarray, int]:
    data, rate = soundfile.read(str(path), dtype="float64", always_2d=True)
    return data[:, 0].copy(), rate
