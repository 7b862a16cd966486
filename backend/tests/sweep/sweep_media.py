"""Small media files the sweep's calls read, made once per child in $SWEEP_WORK."""
import functools
import os
import pathlib
import shutil
import subprocess

import numpy as np
import soundfile

import quoted

# Tools that make fixtures run without the sanitizer runtime the tests may preload.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def work():
    folder = pathlib.Path(os.environ.get("SWEEP_WORK") or "/tmp")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def noise(n, seed=1, scale=0.3):
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(np.float64)


@functools.lru_cache(maxsize=None)
def wav(name, seconds=2.0, sr=48000, channels=1, seed=1, subtype="PCM_16"):
    """A noise WAV file (with a louder second half, so levels vary)."""
    n = int(round(seconds * sr))
    data = noise(n * channels, seed).reshape(n, channels)
    data[n // 2:] *= 2.5
    path = work() / name
    soundfile.write(path, np.clip(data, -1, 1), sr, subtype=subtype)
    return str(path)


@functools.lru_cache(maxsize=None)
def ffmpeg_media(name, seconds=2.0, extra=()):
    """A file made by ffmpeg from a lavfi test source (video and audio), e.g. an MP4."""
    path = work() / name
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
           f"testsrc2=size=64x48:rate=25:duration={seconds}", "-f", "lavfi", "-i",
           f"sine=frequency=440:sample_rate=48000:duration={seconds}", *extra,
           "-shortest", str(path)]
    subprocess.run(cmd, check=True, timeout=60, env=TOOL_ENV, capture_output=True)
    return str(path)


@functools.lru_cache(maxsize=None)
def _tool_dir(name, ffmpeg_script):
    """A tool folder holding an `ffmpeg` with the given shell body, beside the quick ffprobe."""
    folder = work() / name
    folder.mkdir(exist_ok=True)
    tool = folder / "ffmpeg"
    tool.write_text("#!/bin/sh\n" + ffmpeg_script)
    tool.chmod(0o755)
    probe = folder / "ffprobe"
    if not probe.exists():
        os.symlink(quick_ffprobe(), probe)
    return str(folder)


def failing_ffmpeg():
    """The environment of a call whose ffmpeg fails at once (ffprobe is the quick one): the
    numbers are worked into the command first, and decoding falls back to reading in
    process, which is what the sweep wants to reach."""
    return {"QUARN_BIN_DIR": _tool_dir("failing-ffmpeg", "exit 1\n")}


def copying_ffmpeg(wav_path):
    """The environment of a call whose ffmpeg writes a copy of wav_path as its output (its
    last argument, or its standard output for "-") at once, beside the quick ffprobe: calls
    that cut audio run their own arithmetic and read a real file back, without a real run."""
    script = ('for last; do :; done\ncase "$last" in file:*) last="${last#file:}";; esac\n'
              f'[ "$last" = - ] && exec cat {quoted.sh(wav_path)}\nexec cp {quoted.sh(wav_path)} "$last"\n')
    return {"QUARN_BIN_DIR": _tool_dir(f"copying-{pathlib.Path(wav_path).stem}", script)}


def quick_ffprobe():
    """The ffprobe the build ships (it starts quickly), else the system's."""
    shipped = pathlib.Path(os.environ.get("VONTRA_BUILD_DIR", "/nonexistent")) / "bin" / "ffprobe"
    return str(shipped) if shipped.is_file() else shutil.which("ffprobe")
