"""A generated event for the run without a master, made by ffmpeg from one room recording:
a two-channel recorder split into three back-to-back files per channel (PCM in MOV, equal
sizes and creation times), two cameras whose timecode and creation time follow one clock
(AAC in MP4 at 48 kHz, PCM in MOV at 44.1 kHz; one camera clip without audio), a phone
recording without a creation time, a truncated MP4 and a clip from another event. Cut
points are the truth: a clip's truth is its start on the room's timeline, whose first
recorder file starts at 0. The layout is that of a 240 s event, scaled to the length asked.

A show (`show=True`) is the same event at a DJ set: the room hears the set's music under the
crowd, the DJ mixer's board feed records the music alone (48 kHz stereo, device BOARD), each
camera's picture is tinted its own colour and shows its frame number as a block's place in a
strip at the bottom, and a wide camera (CAM_W, one long take) runs on a clock `drift_ppm` fast."""

from __future__ import annotations

import os
import struct
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import soundfile

from beat_synth import set_music
from kept import files
from master_event import RATE, _iso, ffmpeg, make_room

T0 = 1_750_000_000.0   # the room's start on the shared clock (June 2025)
FPS = 25
LAYOUT_SEC = 240.0     # the length the clip layout below is written for
BOARD_START = 0.8      # the board feed starts recording this late
# Each camera's picture of a show: the grey picture scaled by (red, green, blue).
TINTS = {"CAM_A": (1.0, 0.3, 0.3), "CAM_B": (0.3, 0.3, 1.0), "CAM_W": (0.3, 1.0, 0.3)}
# What a show's cameras film, and the framing its user sets on the DJ camera (scale in percent,
# shifts in percent of the frame).
ROLES = {"CAM_W": "wide", "CAM_A": "stage", "CAM_B": "dj"}
FRAMINGS = {"CAM_B": {"scale": 130.0, "x": 8.0, "y": -6.0}}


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
    music: dict | None = None          # a show's music truth (set_music), on the room's timeline
    drift: dict[str, float] = field(default_factory=dict)  # device -> its clock's true drift, ppm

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


def _show_room(folder: Path, seconds: float, music: dict) -> Path:
    """The room of a show: the set's music (from the room's 0 on) under the crowd's noise and
    tones, mono 16-bit at RATE; the music alone goes to music.wav at 48 kHz."""
    score = folder / "music.wav"
    soundfile.write(score, music["y"], 48000, subtype="FLOAT")
    crowd = make_room(folder / "crowd.wav", seconds)
    room = folder / "room.wav"
    ffmpeg("-i", crowd, "-i", score, "-filter_complex",
           f"[1]aresample={RATE},volume=0.6[m];[0]volume=0.4[c];[m][c]amix=inputs=2:normalize=0:duration=first",
           "-ac", "1", "-c:a", "pcm_s16le", room)
    return room


@files(tools=("ffmpeg",), sources=(make_room, set_music))
def make_event(folder: Path, seconds: float = 240.0, *, show: bool = False, drift_ppm: float = 500.0
               ) -> MasterlessEvent:
    """The event, `seconds` long; a show (see the module's text) with `show`."""
    folder.mkdir(parents=True, exist_ok=True)
    ev = MasterlessEvent(folder, seconds)
    if show:
        ev.music = set_music(seconds + 10.0)
        room = _show_room(folder, seconds + 10.0, ev.music)
    else:
        room = make_room(folder / "room.wav", seconds + 10.0)
    k = seconds / LAYOUT_SEC
    # Every file is cut from the room (or made from nothing) on its own: the ffmpeg runs go to a
    # pool once all are known, and the clips keep the order they are listed in.
    runs = []

    def make(*args):
        runs.append(lambda: ffmpeg(*args))

    size = "320x180" if show else "160x90"

    def out(device, name):
        path = folder / device / name
        path.parent.mkdir(exist_ok=True)
        return path

    def picture(device, seconds):
        # A show's picture: grey, tinted the camera's colour, over a black strip at the bottom
        # in which a white block steps 6 px to the right every frame (back to the left every 50).
        pattern = f"testsrc2=s={size}:r={FPS}:d={seconds}"
        if not show:
            return pattern
        r, g, b = TINTS[device]
        return (f"{pattern},hue=s=0,colorchannelmixer=rr={r}:gg={g}:bb={b},drawbox=y=ih-20:w=iw:h=20:t=fill[v];"
                f"color=white:s=8x20:r={FPS}[b];[v][b]overlay=x='mod(n,50)*6':y=H-20:shortest=1[out0]")

    # The recorder: two channels, three files each, back to back from 0.
    for ch, shaping in (("REC__ch1", "anull"), ("REC__ch2", "lowpass=f=2500")):
        for n, (start, length) in enumerate(((0.0, 80.0), (80.0, 80.0), (160.0, 80.0))):
            start, length = start * k, length * k
            path = out(ch, f"TAKE{n + 1:02d}.MOV")
            make("-i", room, "-af", f"{_trim(start, length)},{shaping}", "-ar", "48000", "-c:a", "pcm_s16le",
                 "-metadata", f"creation_time={_iso(T0 + start)}", path)
            ev.clips.append(Clip(ch, path, start))

    # Cameras: picture, audio from the room shaped by the camera, timecode on the shared clock.
    def camera(device, name, start, length, shaping, *codec, audio=True, meta=True, stretch=1.0):
        # `stretch`: seconds of the camera's own clock per second of the room's
        path = out(device, name)
        epoch = T0 + start
        meta = ["-timecode", _timecode(epoch), "-metadata", f"creation_time={_iso(epoch)}"] if meta else []
        own = length * stretch
        video = ["-f", "lavfi", "-i", picture(device, own)]
        if audio:
            graph = f"[0]{_trim(start, length)},{shaping}[a]"
            make("-i", room, *video, "-filter_complex", graph, "-map", "1:v", "-map", "[a]",
                 "-c:v", "libx264", "-preset", "ultrafast", *codec, *meta, "-t", str(own), path)
        else:
            make(*video, "-an", "-c:v", "libx264", "-preset", "ultrafast", *meta, path)
        ev.clips.append(Clip(device, path, start, audio))

    cam_a = "aecho=0.8:0.6:40:0.3,highpass=f=150,volume=0.7"
    for name, start, length in (("A001.MP4", 10.0, 30.0), ("A002.MP4", 60.0, 25.0),
                                ("A003.MP4", 120.0, 30.0), ("A004.MP4", 176.0, 24.0)):
        camera("CAM_A", name, start * k, length * k, cam_a, "-c:a", "aac", "-ar", "48000", "-b:a", "128k")
    camera("CAM_A", "A005.MP4", 212.0 * k, 14.0 * k, "", audio=False)
    cam_b = "lowpass=f=3500,volume=1.3"
    for name, start, length in (("B001.MOV", 30.0, 20.0), ("B002.MOV", 95.0, 30.0), ("B003.MOV", 200.0, 25.0)):
        camera("CAM_B", name, start * k, length * k, cam_b, "-c:a", "pcm_s16le", "-ar", "44100")

    if show:
        # The board feed: the music alone, as the DJ mixer records it.
        board = out("BOARD", "board.wav")
        make("-i", folder / "music.wav", "-af",
             f"atrim=start_sample={round(BOARD_START * 48000)}:end_sample={round(seconds * 48000)},"
             "asetpts=PTS-STARTPTS", "-ac", "2", "-c:a", "pcm_s24le", board)
        ev.clips.append(Clip("BOARD", board, BOARD_START))
        # The wide camera: one long take on a clock running drift_ppm fast, so its file holds
        # 1 + drift_ppm / 1e6 seconds of its own time for every second of the room's (its audio
        # relabelled at a lower rate and resampled back). Its clock sets no timecode.
        label = round(48000 / (1 + drift_ppm * 1e-6))
        ev.drift["CAM_W"] = (48000 / label - 1) * 1e6
        camera("CAM_W", "W001.MP4", 4.0 * k, 228.0 * k,
               f"aresample=48000,asetrate={label},aresample=48000,highpass=f=100", "-c:a", "aac", "-ar", "48000",
               "-b:a", "128k", meta=False, stretch=48000 / label)

    phone = out("PHONE", "voice.wav")
    make("-i", room, "-af", f"{_trim(140.0 * k, 20.0 * k)},highpass=f=300", "-ar", "16000", "-c:a", "pcm_s16le",
         phone)
    ev.clips.append(Clip("PHONE", phone, 140.0 * k))

    whole = out("CAM_C", "C001.MP4")

    def truncated():
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=s=160x90:r={FPS}:d=10", "-f", "lavfi", "-i", "sine=f=440:d=10",
               "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart", whole)
        _truncate_after_index(whole)
    runs.append(truncated)
    ev.clips.append(Clip("CAM_C", whole, None, False))

    other = out("OTHER", "elsewhere.wav")
    make("-f", "lavfi", "-i", f"anoisesrc=c=brown:r={RATE}:a=0.4:d=40:seed=977",
         "-af", "volume='0.5+0.4*sin(2*PI*t/9)':eval=frame", "-c:a", "pcm_s16le", other)
    ev.clips.append(Clip("OTHER", other, None))
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for done in [pool.submit(run) for run in runs]:
            done.result()
    return ev
