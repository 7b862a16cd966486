"""A generated DJ set for the run against a master: the mixer's board feed as the master and
cameras filming the room, one of them an action camera that splits each long recording into
chapters named as such cameras name them (GXccnnnn.MP4 for chapter cc of recording nnnn).

The set plays at one tempo throughout, as DJ sets do: every track keeps the same kick on
every beat and repeats its own hats, bass and lead loops bar after bar, with a layer of
short tones that never repeats. A camera hears the room: the feed with a few reflections,
its own crowd noise and its own hiss. So a clip's audio matches the feed strongly at its
true place, and partly (the kicks fall on the beat grid everywhere) at any other place on
the grid.

Clips are AAC in MP4 (a small video stream beside it) or QuickTime, cut at exact sample
positions from each camera's continuous recording; their creation time is their start and
their modification time their end, as a camera writes them; the master's modification time
is its end."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import soundfile
from scipy import signal

from kept import files
from master_event import M0, RATE, Clip, MasterEvent, _iso, ffmpeg

BEAT = 7680                # 125 beats a minute at RATE
BAR = 4 * BEAT


def _kick() -> np.ndarray:
    t = np.arange(int(0.3 * RATE)) / RATE
    phase = 2 * np.pi * np.cumsum(50.0 + 110.0 * np.exp(-t * 35.0)) / RATE
    body = np.sin(phase) * np.exp(-t * 9.0)
    click = np.random.default_rng(1).standard_normal(t.size) * np.exp(-t * 400.0) * 0.5
    return (body + click).astype(np.float32)


def _notes(rng, count, length, low, high, harmonics, decay) -> np.ndarray:
    """count notes of `length` samples, each a random pitch between low and high Hz."""
    t = np.arange(length) / RATE
    pitch = low * (high / low) ** rng.random(count)
    wave = sum(np.sin(2 * np.pi * np.outer(pitch * k, t)) / k for k in range(1, harmonics + 1))
    return (wave * np.exp(-t * decay) * rng.uniform(0.4, 1.0, (count, 1))).astype(np.float32)


def _track(rng, bars: int) -> np.ndarray:
    """One track of `bars` bars: kick, hats, a 4-bar bass loop and an 8-bar lead loop, with an
    intro (kick and hats), a breakdown (no kick) and a layer of tones that never repeats."""
    n = bars * BAR
    kick = np.zeros(BAR, np.float32)
    one = _kick()
    for b in range(4):
        kick[b * BEAT:b * BEAT + one.size] += one
    hats = np.zeros(BAR, np.float32)
    burst = rng.standard_normal(800).astype(np.float32) * np.exp(-np.arange(800) / 120.0).astype(np.float32)
    burst = np.diff(burst, prepend=0.0).astype(np.float32)  # a hiss, not a thump
    for b in range(8):
        if b % 2 or rng.random() < 0.3:
            hats[b * BEAT // 2:b * BEAT // 2 + 800] += burst * rng.uniform(0.2, 0.5)
    bass = _notes(rng, 16, BEAT, 45.0, 90.0, 4, 3.0).reshape(-1) * 0.6
    lead = _notes(rng, 8 * 16, BEAT // 4, 300.0, 1200.0, 2, 12.0).reshape(-1) * 0.25
    lead[rng.random(lead.size // (BEAT // 4)).repeat(BEAT // 4) < 0.35] = 0.0

    def loop(pattern):
        return np.tile(pattern, n // pattern.size + 1)[:n]

    bar_of = np.arange(n) // BAR
    breakdown = (bar_of % 64 >= 40) & (bar_of % 64 < 48)
    intro = bar_of < 8
    out = loop(kick) * ~breakdown + loop(hats) * 0.7 + loop(bass) * ~intro + loop(lead) * ~intro
    slots = n // (BEAT // 4)
    tones = _notes(rng, slots, BEAT // 4, 250.0, 1800.0, 1, 14.0)
    tones[rng.random(slots) < 0.4] = 0.0
    out[:slots * (BEAT // 4)] += tones.reshape(-1) * 0.6
    return out.astype(np.float32)


def board_feed(seconds: float, seed: int = 5) -> np.ndarray:
    """The mixer's feed: tracks of 96 to 160 bars at one tempo, each mixed into the next over
    16 bars, as float32 samples at RATE."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    out = np.zeros(n + 200 * BAR, np.float32)
    at, fade = 0, 16 * BAR
    while at < n:
        bars = int(rng.integers(96, 161))
        track = _track(rng, bars)
        ramp = np.ones(track.size, np.float32)
        if at:
            ramp[:fade] = np.linspace(0.0, 1.0, fade)
        ramp[-fade:] = np.linspace(1.0, 0.0, fade)
        out[at:at + track.size] += track * ramp
        at += track.size - fade
    out = out[:n]
    return (out / np.max(np.abs(out)) * 0.8).astype(np.float32)


def room(feed: np.ndarray, seed: int) -> np.ndarray:
    """What a camera in the room records of the feed: three reflections, its own crowd noise
    (pink, swelling and fading) at about a third of the music's level, and hiss."""
    rng = np.random.default_rng(seed)
    out = feed.copy()
    for delay_ms, gain in zip(rng.uniform(5.0, 40.0, 3), (0.45, 0.3, 0.2)):
        d = int(delay_ms * RATE / 1000)
        out[d:] += feed[:-d] * gain
    # Pink noise: white noise through a filter falling 3 dB an octave.
    pink = signal.lfilter([0.049922035, -0.095993537, 0.050612699, -0.004408786],
                          [1.0, -2.494956002, 2.017265875, -0.522189400],
                          rng.standard_normal(feed.size, dtype=np.float32)).astype(np.float32)
    step = 100  # the swell changes slowly: computed every 100 samples
    period = rng.uniform(40.0, 90.0) * RATE
    swell = 0.6 + 0.4 * np.sin(2 * np.pi * np.arange(0, feed.size + step, step) / period)
    out += pink * np.repeat(swell.astype(np.float32), step)[:feed.size] * np.float32(0.35 * np.std(feed) / np.std(pink))
    out += rng.standard_normal(feed.size, dtype=np.float32) * np.float32(0.01)
    return (out / np.max(np.abs(out)) * 0.8).astype(np.float32)


def _write_clip(samples: np.ndarray, out: Path, start: float) -> None:
    """Writes the clip with the file times of a camera whose clock says it started at `start`."""
    seconds = samples.size / RATE
    wav = out.with_suffix(".tmp.wav")
    soundfile.write(wav, samples, RATE, subtype="PCM_16")
    ffmpeg("-i", wav, "-f", "lavfi", "-i", f"testsrc=s=64x48:r=25:d={seconds}", "-map", "1:v", "-map", "0:a",
            "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k", "-t", f"{seconds}",
            "-metadata", f"creation_time={_iso(M0 + start)}", out)
    wav.unlink()
    os.utime(out, (M0 + start + seconds, M0 + start + seconds))


# How action cameras name the chapters of a recording: GX (HEVC) and GH (H.264) write
# <prefix><chapter><recording>.MP4 from chapter 01; older models write GOPR<recording>.MP4 for
# the first chapter and GP<chapter><recording>.MP4 from chapter 01 for the next ones.
NAMINGS = ("GX", "GH", "GOPR")


def chapter_name(naming: str, chapter: int, number: int) -> str:
    """The file name of chapter `chapter` (1 for the first) of recording `number`."""
    if naming == "GOPR":
        return f"GOPR{number:04d}.MP4" if chapter == 1 else f"GP{chapter - 1:02d}{number:04d}.MP4"
    return f"{naming}{chapter:02d}{number:04d}.MP4"


def planned_clips(chaptered, others, naming="GX") -> list[tuple[str, str, float, float]]:
    """(device, file name, start, seconds) of every clip of make_dj_event's arguments."""
    wanted = []
    for number, start, chapters in chaptered:
        for k, seconds in enumerate(chapters, 1):
            wanted.append(("action", chapter_name(naming, k, number), start, seconds))
            start += seconds
    return wanted + list(others)


def planned_event(folder: Path, *, master_sec: float, chaptered, others=(), naming="GX") -> MasterEvent:
    """The event make_dj_event writes into `folder` with these arguments, without writing it;
    every clip's status is "auto_accepted", the one its audio earns."""
    return MasterEvent(folder, folder / "master.wav", master_sec,
                       [Clip(device, folder / device / name, start, "auto_accepted")
                        for device, name, start, _ in planned_clips(chaptered, others, naming)])


@files(tools=("ffmpeg",))
def make_dj_event(folder: Path, *, master_sec: float, chaptered: list[tuple[int, float, list[float]]],
                  others: list[tuple[str, str, float, float]] = (), seed: int = 5,
                  naming: str = "GX", clock_off: dict[int, float] | None = None) -> MasterEvent:
    """The board feed of master_sec seconds as master.wav, and the clips:

    chaptered: the action camera's recordings as (number, start, chapter lengths), each
    recording cut into chapters back to back and named as `naming` (one of NAMINGS) says;
    others: (device, file name, start, seconds) of the other cameras' clips;
    clock_off: seconds by which the action camera's clock was off while it filmed a recording,
    by its number (a camera whose clock started again after a reset): the file times of its
    chapters are off by as much.
    Every start is seconds on the master's timeline."""
    folder.mkdir(parents=True, exist_ok=True)
    feed = board_feed(master_sec, seed)
    master = folder / "master.wav"
    soundfile.write(master, feed, RATE, subtype="PCM_16")
    os.utime(master, (M0 + master_sec, M0 + master_sec))
    wanted = planned_clips(chaptered, others, naming)
    off = {("action", chapter_name(naming, k, number)): (clock_off or {}).get(number, 0.0)
           for number, _, chapters in chaptered for k in range(1, len(chapters) + 1)}
    devices = list(dict.fromkeys(device for device, *_ in wanted))
    for d, device in enumerate(devices):  # one camera's room at a time: an hour of it is large
        heard = room(feed, seed * 1000 + d + 1)
        for _, name, start, seconds in (w for w in wanted if w[0] == device):
            out = folder / device / name
            out.parent.mkdir(exist_ok=True)
            a = round(start * RATE)
            _write_clip(heard[a:a + round(seconds * RATE)], out, start + off.get((device, name), 0.0))
        del heard
    return planned_event(folder, master_sec=master_sec, chaptered=chaptered, others=others, naming=naming)
