"""A generated event for the run without a master, made by ffmpeg from one room recording:
a two-channel recorder split into three back-to-back files per channel (PCM in MOV, equal
sizes and creation times), two cameras whose timecode and creation time follow one clock
(AAC in MP4 at 48 kHz, PCM in MOV at 44.1 kHz; one camera clip without audio), a phone
recording without a creation time, a truncated MP4 and a clip from another event. Cut
points are the truth: a clip's truth is its start on the room's timeline, whose first
recorder file starts at 0."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from pathlib import Path

from master_event import RATE, _iso, ffmpeg, make_room

T0 = 1_750_000_000.0   # the room's start on the shared clock (June 2025)
FPS = 25


@dataclass
class Clip:
    device_id: str
    path: Path
    truth: float | None       # start on the room's timeline; None: not of this event
    audio: bool = True        # whether its audio can be decoded


@dataclass
class MasterlessEvent:
    folder: Path
    seconds: float
    clips: list[Clip] = field(default_factory=list)

    def truth(self, clip_id: str) -> float | None:
        for c in self.clips:
            if f"{c.device_id}/{c.path.name}" == clip_id:
                return c.truth
        raise KeyError(clip_id)


def _timecode(epoch: float) -> str:
    """The UTC time of day of `epoch` as non-drop timecode at FPS."""
    frames = round((epoch % 86400.0) * FPS)
    s, f = divmod(frames, FPS)
    return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}:{f:02d}"


def _trim(start: float, seconds: float) -> str:
    a = round(start * RATE)
    return f"atrim=start_sample={a}:end_sample={a + round(seconds * RATE)},asetpts=PTS-STARTPTS"


def _truncate_after_index(path: Path) -> None:
    """Cuts a file short a little after its index (moov at the front): its duration still
    reads, its samples do not decode."""
    data = path.read_bytes()
    at = 0
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"moov":
            path.write_bytes(data[:at + size + 4096])
            return
        at += size
    raise ValueError(f"no index in {path}")


def make_event(folder: Path, seconds: float = 240.0) -> MasterlessEvent:
    folder.mkdir(parents=True, exist_ok=True)
    room = make_room(folder / "room.wav", seconds + 10.0)
    ev = MasterlessEvent(folder, seconds)

    def out(device, name):
        path = folder / device / name
        path.parent.mkdir(exist_ok=True)
        return path

    # The recorder: two channels, three files each, back to back from 0.
    for ch, shaping in (("REC__ch1", "anull"), ("REC__ch2", "lowpass=f=2500")):
        for k, (start, length) in enumerate(((0.0, 80.0), (80.0, 80.0), (160.0, 80.0))):
            path = out(ch, f"TAKE{k + 1:02d}.MOV")
            ffmpeg("-i", room, "-af", f"{_trim(start, length)},{shaping}", "-ar", "48000", "-c:a", "pcm_s16le",
                   "-metadata", f"creation_time={_iso(T0 + start)}", path)
            ev.clips.append(Clip(ch, path, start))

    # Cameras: picture, audio from the room shaped by the camera, timecode on the shared clock.
    def camera(device, name, start, length, shaping, *codec, audio=True):
        path = out(device, name)
        epoch = T0 + start
        meta = ["-timecode", _timecode(epoch), "-metadata", f"creation_time={_iso(epoch)}"]
        video = ["-f", "lavfi", "-i", f"testsrc2=s=160x90:r={FPS}:d={length}"]
        if audio:
            graph = f"[0]{_trim(start, length)},{shaping}[a]"
            ffmpeg("-i", room, *video, "-filter_complex", graph, "-map", "1:v", "-map", "[a]",
                   "-c:v", "libx264", "-preset", "ultrafast", *codec, *meta, "-t", str(length), path)
        else:
            ffmpeg(*video, "-an", "-c:v", "libx264", "-preset", "ultrafast", *meta, path)
        ev.clips.append(Clip(device, path, start, audio))

    cam_a = "aecho=0.8:0.6:40:0.3,highpass=f=150,volume=0.7"
    for name, start, length in (("A001.MP4", 10.0, 30.0), ("A002.MP4", 60.0, 25.0),
                                ("A003.MP4", 120.0, 30.0), ("A004.MP4", 176.0, 24.0)):
        camera("CAM_A", name, start, length, cam_a, "-c:a", "aac", "-ar", "48000", "-b:a", "128k")
    camera("CAM_A", "A005.MP4", 212.0, 14.0, "", audio=False)
    cam_b = "lowpass=f=3500,volume=1.3"
    for name, start, length in (("B001.MOV", 30.0, 20.0), ("B002.MOV", 95.0, 30.0), ("B003.MOV", 200.0, 25.0)):
        camera("CAM_B", name, start, length, cam_b, "-c:a", "pcm_s16le", "-ar", "44100")

    phone = out("PHONE", "voice.wav")
    ffmpeg("-i", room, "-af", f"{_trim(140.0, 20.0)},highpass=f=300", "-ar", "16000", "-c:a", "pcm_s16le", phone)
    ev.clips.append(Clip("PHONE", phone, 140.0))

    whole = out("CAM_C", "C001.MP4")
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=s=160x90:r={FPS}:d=10", "-f", "lavfi", "-i", "sine=f=440:d=10",
           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart", whole)
    _truncate_after_index(whole)
    ev.clips.append(Clip("CAM_C", whole, None, False))

    other = out("OTHER", "elsewhere.wav")
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=c=brown:r={RATE}:a=0.4:d=40:seed=977",
           "-af", "volume='0.5+0.4*sin(2*PI*t/9)':eval=frame", "-c:a", "pcm_s16le", other)
    ev.clips.append(Clip("OTHER", other, None))
    return ev
