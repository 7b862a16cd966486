"""Media with known offsets, made by ffmpeg: a non-repeating master (pink noise under a
slow gain curve, with a gliding and two pulsing tones on top) and clips cut from it at exact
sample positions, so that a clip's true offset is its first sample / 48000 s."""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from pathlib import Path

RATE = 48000


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-nostdin", *map(str, args)], check=True)


def make_master(path: Path, seconds: float, seed: int = 7, tones=(220, 554, 1318)):
    """Pink noise under a slow gain curve, with three tones (one gliding, two pulsing)."""
    inputs = ["-f", "lavfi", "-i", f"anoisesrc=c=pink:r={RATE}:a=0.3:d={seconds}:seed={seed}"]
    for f in tones:
        inputs += ["-f", "lavfi", "-i", f"sine=f={f}:r={RATE}:d={seconds}"]
    graph = ("[0]volume='0.6+0.4*sin(2*PI*0.13*t)*sin(2*PI*0.031*t)':eval=frame[n];"
             "[1]vibrato=f=0.3:d=0.3,volume=0.05[a];[2]tremolo=f=1.7:d=0.9,volume=0.035[b];"
             "[3]tremolo=f=2.1:d=1,volume=0.02[c];"
             "[n][a][b][c]amix=inputs=4:normalize=0,aformat=channel_layouts=stereo")
    ffmpeg(*inputs, "-filter_complex", graph, "-c:a", "pcm_s16le", path)
    return path


@dataclass(frozen=True)
class Clip:
    path: Path
    truth_sec: float
    seconds: float


def cut(master: Path, out: Path, start_sample: int, seconds: float, *, after: str = "",
        codec=("-c:a", "pcm_s16le"), rate: int | None = None, noise_db: float | None = None,
        lead_in_sec: float = 0.0) -> Clip:
    """Cuts [start_sample, start_sample + seconds) from the master, then applies `after`
    (an ffmpeg filter chain), optional added noise, an optional unrelated lead-in, a
    resampling and the codec."""
    end = start_sample + int(seconds * RATE)
    chain = f"[0]atrim=start_sample={start_sample}:end_sample={end},asetpts=PTS-STARTPTS"
    if after:
        chain += "," + after
    inputs = ["-i", master]
    graph = chain + "[c]"
    last = "c"
    if noise_db is not None:
        inputs += ["-f", "lavfi", "-i", f"anoisesrc=c=white:r={RATE}:a=1.0:d={seconds}:seed=99"]
        graph += f";[1]volume={noise_db}dB,aformat=channel_layouts=stereo[w];[c][w]amix=inputs=2:normalize=0:duration=first[cn]"
        last = "cn"
    if lead_in_sec:
        n = len(inputs) // 2
        inputs += ["-f", "lavfi", "-i", f"anoisesrc=c=pink:r={RATE}:a=0.3:d={lead_in_sec}:seed=123"]
        graph += f";[{n}]aformat=channel_layouts=stereo[lead];[lead][{last}]concat=n=2:v=0:a=1[cl]"
        last = "cl"
    args = [*inputs, "-filter_complex", graph, "-map", f"[{last}]"]
    if rate:
        args += ["-ar", rate]
    ffmpeg(*args, *codec, out)
    return Clip(out, start_sample / RATE - lead_in_sec, seconds + lead_in_sec)
