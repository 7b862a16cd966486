"""A generated event for the run against a master, made by ffmpeg: one long recording of
the room (pink noise under a slow gain curve, with a gliding and a pulsing tone), a master
cut from it, and clips cut at exact sample positions in several formats
(AAC in MP4 with video, 44.1 kHz WAV, 16 kHz WAV), clips without audio with and without a
creation time, and unrelated audio. File times follow the truth: the master's modification
time is its start plus its duration, every clip's is the master's start plus its offset."""

from __future__ import annotations

import datetime
import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from kept import files

RATE = 16000  # the room recording's rate
M0 = 1_750_000_000.0  # the master's start (June 2025, far from DST changes)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-nostdin", *map(str, args)], check=True)


def make_room(path: Path, seconds: float, seed: int = 11) -> Path:
    """The whole event's sound, mono 16-bit at RATE."""
    graph = ("[0]volume='0.5+0.45*sin(2*PI*0.071*t)*sin(2*PI*0.0237*t)':eval=frame[n];"
             "[1]vibrato=f=0.3:d=0.3,volume=0.05[a];[2]tremolo=f=1.7:d=0.9,volume=0.04[b];"
             "[n][a][b]amix=inputs=3:normalize=0")
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=c=pink:r={RATE}:a=0.3:d={seconds}:seed={seed}",
           "-f", "lavfi", "-i", f"sine=f=220:r={RATE}:d={seconds}",
           "-f", "lavfi", "-i", f"sine=f=554:r={RATE}:d={seconds}",
           "-filter_complex", graph, "-ac", "1", "-c:a", "pcm_s16le", path)
    return path


@dataclass
class Clip:
    device_id: str
    path: Path
    truth: float | None        # start on the master's timeline, seconds (None: not in the event)
    status: str                # the status the run should give it ("recovered <via>": placed by the recovery)
    positioned_by: str | None = None


@dataclass
class MasterEvent:
    folder: Path
    master: Path
    master_sec: float
    clips: list[Clip] = field(default_factory=list)


def _cut(room: Path, out: Path, start_sec: float, seconds: float, *codec: str) -> None:
    a = round(start_sec * RATE)
    b = a + round(seconds * RATE)
    ffmpeg("-i", room, "-af", f"atrim=start_sample={a}:end_sample={b},asetpts=PTS-STARTPTS", *codec, out)


def _touch(path: Path, epoch: float) -> None:
    os.utime(path, (epoch, epoch))


def _iso(epoch: float) -> str:
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


@files(tools=("ffmpeg",))
def make_event(folder: Path, *, master_sec: float = 320.0, lead_sec: float = 20.0) -> MasterEvent:
    """The master is the room from lead_sec on for master_sec; the room runs 80 s longer."""
    folder.mkdir(parents=True, exist_ok=True)
    room = make_room(folder / "room.wav", lead_sec + master_sec + 60.0)
    master = folder / "master.wav"
    _cut(room, master, lead_sec, master_sec, "-c:a", "pcm_s16le")
    _touch(master, M0 + master_sec)
    ev = MasterEvent(folder, master, master_sec)

    def audio(device, name, truth, seconds, status, *codec, video=False, ct=None):
        out = folder / device / name
        out.parent.mkdir(exist_ok=True)
        if video:
            a = round((lead_sec + truth) * RATE)
            meta = ["-metadata", f"creation_time={_iso(ct)}"] if ct is not None else []
            ffmpeg("-i", room, "-f", "lavfi", "-i", f"testsrc=s=160x120:r=25:d={seconds}",
                   "-filter_complex", f"[0]atrim=start_sample={a}:end_sample={a + round(seconds * RATE)},"
                   "asetpts=PTS-STARTPTS[a]", "-map", "1:v", "-map", "[a]", "-c:v", "mpeg4",
                   "-c:a", "aac", "-b:a", "128k", "-t", str(seconds), *meta, out)
        else:
            _cut(room, out, lead_sec + truth, seconds, *codec)
        _touch(out, M0 + truth)
        ev.clips.append(Clip(device, out, truth, status))

    audio("cam", "C0001.MP4", 40.0, 30.0, "auto_accepted", video=True)
    audio("cam", "C0002.MP4", 120.52, 30.0, "auto_accepted", video=True)
    audio("cam", "C0003.MP4", 305.0, 25.0, "auto_accepted", video=True)  # overlaps the end by 15 s
    audio("rec", "REC0001.WAV", 200.0, 60.0, "auto_accepted", "-ar", "44100", "-c:a", "pcm_s24le")
    audio("rec", "REC0002.WAV", -20.0, 40.0, "auto_accepted", "-c:a", "pcm_s16le")  # starts before the master
    audio("late", "after.wav", master_sec + 10.0, 25.0, "failed", "-c:a", "pcm_s16le")  # after the end
    # Too short for the first pass; the recovery places it pairwise against its neighbours.
    audio("phone", "short.wav", 250.0, 4.0, "recovered pairwise", "-c:a", "pcm_s16le")

    other = folder / "other" / "unrelated.wav"
    other.parent.mkdir(exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=c=brown:r={RATE}:a=0.4:d=30:seed=977", "-c:a", "pcm_s16le", other)
    _touch(other, M0 + 60.0)
    ev.clips.append(Clip("other", other, None, "not auto_accepted"))

    def silent(name, *, ct=None, mtime, truth, status, by=None, device="vid"):
        out = folder / device / name
        out.parent.mkdir(exist_ok=True)
        meta = ["-metadata", f"creation_time={_iso(ct)}"] if ct is not None else []
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=20", "-an", "-c:v", "mpeg4", *meta, out)
        _touch(out, mtime)
        ev.clips.append(Clip(device, out, truth, status, by))

    silent("V0001.MP4", ct=M0 + 100.0, mtime=M0 + 7.0, truth=100.0, status="timestamp_positioned", by="creation_time")
    silent("V0002.MP4", mtime=M0 + 150.0, truth=150.0, status="timestamp_positioned", by="mtime")
    silent("V0003.MP4", ct=M0 + 2 * master_sec + 3600.0 + 100.0, mtime=M0, truth=None, status="failed")
    silent("V0004.MP4", mtime=M0 - 50.0, truth=None, status="failed")

    # Three files of one camera recorded back to back, the middle one without audio: its clock
    # places it first ("timestamp_positioned"), then its chain makes it confident ("chain").
    audio("cam3", "F0001.MP4", 200.0, 20.0, "auto_accepted", video=True, ct=M0 + 200.0)
    silent("F0002.MP4", ct=M0 + 220.0, mtime=M0 + 220.0, truth=220.0, status="recovered chain", by="creation_time",
           device="cam3")
    audio("cam3", "F0003.MP4", 240.0, 20.0, "auto_accepted", video=True, ct=M0 + 240.0)
    return ev


@files(tools=("ffmpeg",))
def make_repeated_event(folder: Path, *, master_sec: float = 1200.0, lead_sec: float = 20.0) -> MasterEvent:
    """A master in which the passage at 80 .. 120 s comes again at 830 .. 870 s, and three
    numbered recorder files 20 s long at 780, 835 (inside the repeat) and 900 s."""
    folder.mkdir(parents=True, exist_ok=True)
    plain = make_room(folder / "plain.wav", lead_sec + master_sec + 40.0)
    a, b, length = (lead_sec + 80.0) * RATE, (lead_sec + 830.0) * RATE, 40.0 * RATE
    room = folder / "room.wav"
    ffmpeg("-i", plain, "-filter_complex",
           f"[0]asplit=3[x][y][z];[x]atrim=end_sample={b:.0f}[p];"
           f"[y]atrim=start_sample={a:.0f}:end_sample={a + length:.0f},asetpts=PTS-STARTPTS[q];"
           f"[z]atrim=start_sample={b + length:.0f},asetpts=PTS-STARTPTS[r];[p][q][r]concat=n=3:v=0:a=1",
           "-c:a", "pcm_s16le", room)
    master = folder / "master.wav"
    _cut(room, master, lead_sec, master_sec, "-c:a", "pcm_s16le")
    _touch(master, M0 + master_sec)
    ev = MasterEvent(folder, master, master_sec)
    for name, truth in [("E0001.WAV", 780.0), ("E0002.WAV", 835.0), ("E0003.WAV", 900.0)]:
        out = folder / name
        _cut(room, out, lead_sec + truth, 20.0, "-c:a", "pcm_s16le")
        _touch(out, M0 + truth)
        ev.clips.append(Clip("rec", out, truth, "auto_accepted"))
    return ev
