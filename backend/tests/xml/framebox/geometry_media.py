"""Originals for the geometry tests: a MOV/MP4 atom builder with a knob for every field the
proof reads, an ffmpeg corpus made at test time, byte patches of real files, and probe
reports as the service layer obtains them."""

from __future__ import annotations

import json
import shutil
import struct
import subprocess
from pathlib import Path

from boxtree import Box, Tree, be32, fullbox
from kept import files

IDENTITY = (65536, 0, 0, 0, 65536, 0, 0, 0, 1073741824)
QUARTER_TURN = (0, 65536, 0, -65536, 0, 0, 0, 0, 1073741824)
FFPROBE = shutil.which("ffprobe")
FFMPEG = shutil.which("ffmpeg")


def matrix(values=IDENTITY) -> bytes:
    return struct.pack(">9i", *values)


def mvhd(version: int = 0, values=IDENTITY) -> bytes:
    head = fullbox(version) + bytes(32 if version == 0 else 44)
    return head + matrix(values) + bytes(28)


def tkhd(track_id: int = 1, width: int = 320 << 16, height: int = 240 << 16, version: int = 0,
         values=IDENTITY) -> bytes:
    if version == 0:
        head = fullbox() + be32(0, 0, track_id) + bytes(24)
    else:
        head = fullbox(1) + bytes(16) + be32(track_id) + bytes(28)
    return head + matrix(values) + be32(width, height)


def handler(kind: bytes = b"vide") -> bytes:
    return fullbox() + bytes(4) + kind + bytes(12)


def sample_entry(kind: bytes = b"avc1", width: int = 320, height: int = 240, children=(), *,
                 reference: int = 1, entry_version: int = 0) -> Box:
    fixed = bytes(6) + struct.pack(">HH", reference, entry_version) + bytes(14) + struct.pack(">HH", width, height)
    fixed += bytes(78 - len(fixed))
    return Box(kind, fixed + b"".join(bytes(c) for c in children))


def stsd(*entries: Box, count: int | None = None) -> bytes:
    return fullbox() + be32(len(entries) if count is None else count) + b"".join(bytes(e) for e in entries)


def dref(*entries: Box) -> bytes:
    return fullbox() + be32(len(entries)) + b"".join(bytes(e) for e in entries)


def track(track_id: int = 1, kind: bytes = b"vide", width: int = 320, height: int = 240, *,
          entry: Box | None = None) -> Box:
    entry = entry if entry is not None else sample_entry(width=width, height=height)
    minf = Box(b"minf", [Box(b"dinf", [Box(b"dref", dref(Box(b"url ", be32(1))))]),
                         Box(b"stbl", [Box(b"stsd", stsd(entry))])])
    return Box(b"trak", [Box(b"tkhd", tkhd(track_id, width << 16, height << 16)),
                         Box(b"mdia", [Box(b"hdlr", handler(kind)), minf])])


def movie(*tracks: Box) -> Tree:
    """A movie of the given tracks (one 320x240 video track by default) and an empty mdat."""
    tracks = tracks or (track(),)
    return Tree([Box(b"ftyp", b"qt  " + be32(0x200) + b"qt  "),
                 Box(b"moov", [Box(b"mvhd", mvhd()), *tracks]), Box(b"mdat", b"")])


# ---- Real files ---------------------------------------------------------------------

def atom(data: bytes, path: str) -> tuple[int, int]:
    """(body start, end) of the atom at a path of kinds ("moov/trak/tkhd"); a sample entry
    is entered through "stsd/<kind>"."""
    start, end = 0, len(data)
    for kind in path.split("/"):
        pos = start
        while True:
            size, name = struct.unpack(">I4s", data[pos:pos + 8])
            header = 8
            if size == 1:
                size, header = struct.unpack(">Q", data[pos + 8:pos + 16])[0], 16
            elif size == 0:
                size = end - pos
            if name == kind.encode():
                start, end = pos + header, pos + size
                break
            pos += size
        if kind == "stsd":
            start += 8
        elif kind in ("avc1", "2vuy", "raw "):
            start += 78
    return start, end


def patch(source: Path, target: Path, path: str, offset: int, new: bytes) -> Path:
    """A copy of `source` with `new` written at `offset` into the body of the atom at `path`."""
    data = bytearray(source.read_bytes())
    start, _ = atom(bytes(data), path)
    data[start + offset:start + offset + len(new)] = new
    target.write_bytes(bytes(data))
    return target


def probe(path: Path) -> dict:
    out = subprocess.run([FFPROBE, "-v", "error", "-show_streams", "-of", "json", str(path)],
                         capture_output=True, timeout=60, check=True)
    return json.loads(out.stdout)


def ffmpeg(out: Path, *args: str, size: str = "320x240", inputs=()) -> Path:
    cmd = [FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25", *inputs,
           "-frames:v", "3", "-fflags", "+bitexact", "-flags", "+bitexact", *args, str(out)]
    subprocess.run(cmd, check=True, timeout=120, capture_output=True)
    return out


SINE = ("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.2")

# name -> (file name, size, ffmpeg output options, extra inputs)
MOV_RECIPES = {
    "h264_aac": ("h264_aac.mov", "320x240", ("-c:v", "libx264", "-c:a", "aac", "-shortest"), SINE),
    "h264_mp4": ("h264.mp4", "320x240", ("-c:v", "libx264"), ()),
    "faststart": ("faststart.mp4", "320x240", ("-c:v", "libx264", "-movflags", "+faststart"), ()),
    "avc3": ("avc3.mp4", "320x240", ("-c:v", "libx264", "-tag:v", "avc3"), ()),
    "hvc1_mp4": ("hvc1.mp4", "320x240", ("-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=none"), ()),
    "hvc1_mov": ("hvc1.mov", "320x240", ("-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=none"), ()),
    "hev1": ("hev1.mp4", "320x240", ("-c:v", "libx265", "-x265-params", "log-level=none"), ()),
    "apco": ("apco.mov", "320x240", ("-c:v", "prores_ks", "-profile:v", "0"), ()),
    "raw": ("raw.mov", "320x240", ("-c:v", "rawvideo", "-pix_fmt", "rgb24"), ()),
    "hd": ("hd.mov", "1920x1080", ("-c:v", "libx264", "-preset", "ultrafast"), ()),
    "timecode": ("timecode.mov", "320x240", ("-c:v", "libx264", "-timecode", "01:00:00:00"), ()),
    "interlaced": ("interlaced.mov", "320x240",
                   ("-c:v", "libx264", "-flags", "+ildct+ilme", "-x264-params", "interlaced=1"), ()),
    "uyvy": ("uyvy.mov", "320x240", ("-c:v", "rawvideo", "-pix_fmt", "uyvy422"), ()),
    "apch": ("apch.mov", "320x240", ("-c:v", "prores_ks", "-profile:v", "3"), ()),
    "mp4v": ("mp4v.mov", "320x240", ("-c:v", "mpeg4"), ()),
    "jpeg": ("jpeg.mov", "320x240", ("-c:v", "mjpeg"), ()),
    "v210": ("v210.mov", "320x240", ("-c:v", "v210"), ()),
    "dnxhd": ("dnxhd.mov", "1920x1080", ("-c:v", "dnxhd", "-b:v", "36M", "-pix_fmt", "yuv422p"), ()),
    "fragmented": ("fragmented.mp4", "320x240", ("-c:v", "libx264", "-movflags", "frag_keyframe+empty_moov"), ()),
    "sar_mov": ("sar.mov", "320x240", ("-c:v", "libx264", "-vf", "setsar=4/3"), ()),
    "sar_mp4": ("sar.mp4", "320x240", ("-c:v", "libx264", "-vf", "setsar=4/3"), ()),
    "two_video": ("two_video.mov", "320x240", ("-map", "0:v", "-map", "0:v", "-c:v", "libx264"), ()),
}


@files(tools=("ffmpeg",), sources=(Box,))
def make_mov_corpus(folder: Path) -> dict[str, Path]:
    files = {}
    for name, (file_name, size, args, inputs) in MOV_RECIPES.items():
        files[name] = ffmpeg(folder / file_name, *args, size=size, inputs=inputs)
    png = folder / "cover.png"
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64", "-frames:v", "1",
                    str(png)], check=True, timeout=60, capture_output=True)
    files["attached"] = ffmpeg(folder / "attached.mp4", "-map", "0:v", "-map", "1", "-c:v:0", "libx264",
                               "-c:v:1", "png", "-disposition:v:1", "attached_pic", inputs=("-i", str(png)))
    base = files["h264_aac"]
    files["upper"] = Path(shutil.copy(base, folder / "CLIP.MOV"))
    files["m4v"] = Path(shutil.copy(base, folder / "clip.m4v"))
    files["uyvy_v0"] = patch(files["uyvy"], folder / "uyvy_v0.mov", "moov/trak/mdia/minf/stbl/stsd/2vuy", 8 - 78,
                             b"\0\0")
    # tkhd (version 0): matrix at 40, width at 76; mvhd (version 0): matrix at 36.
    files["tkhd_turn"] = patch(base, folder / "tkhd_turn.mov", "moov/trak/tkhd", 40, matrix(QUARTER_TURN))
    files["mvhd_turn"] = patch(base, folder / "mvhd_turn.mov", "moov/mvhd", 36, matrix(QUARTER_TURN))
    files["fractional"] = patch(base, folder / "fractional.mov", "moov/trak/tkhd", 76, be32((320 << 16) + 32768))
    files["pasp_2_2"] = patch(base, folder / "pasp.mov", "moov/trak/mdia/minf/stbl/stsd/avc1/pasp", 0,
                              be32(2, 2))
    return files


D10 = ("-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-b:v", "50M", "-minrate", "50M", "-maxrate", "50M",
       "-bufsize", "2000000", "-rc_init_occupancy", "2000000", "-g", "1", "-intra_vlc", "1", "-non_linear_quant", "1",
       "-qmin", "1", "-qmax", "12", "-dc", "10", "-ps", "1")
PCM = ("-c:a", "pcm_s16le", "-ar", "48000", "-shortest")

# name -> (size, ffmpeg output options, extra inputs); every file is written with "-f mxf"
# unless its options name another muxer.
MXF_RECIPES = {
    "mpeg2": ("1280x720", ("-c:v", "mpeg2video"), ()),
    "h264": ("1280x720", ("-c:v", "libx264", "-pix_fmt", "yuv420p"), ()),
    "mpeg2_pcm": ("1280x720", ("-c:v", "mpeg2video", *PCM), SINE),
    "h264_pcm": ("1280x720", ("-c:v", "libx264", *PCM), SINE),
    "dnxhr": ("1280x720", ("-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p"), ()),
    "jpeg2000": ("1280x720", ("-c:v", "jpeg2000"), ()),
    "prores": ("1280x720", ("-c:v", "prores_aw"), ()),
    "small": ("320x240", ("-c:v", "mpeg2video"), ()),
    "d10": ("720x576", (*D10, "-f", "mxf_d10"), ()),
    "hd_mpeg2": ("1920x1080", ("-c:v", "mpeg2video"), ()),
    "hd_h264": ("1920x1080", ("-c:v", "libx264"), ()),
    "interlaced": ("1280x720", ("-c:v", "mpeg2video", "-flags", "+ildct+ilme"), ()),
    "sar": ("960x720", ("-c:v", "mpeg2video", "-vf", "setsar=4/3"), ()),
    "opatom": ("1280x720", ("-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p", "-f", "mxf_opatom"), ()),
}


@files(tools=("ffmpeg",), sources=(Box,))
def make_mxf_corpus(folder: Path) -> dict[str, Path]:
    files = {}
    for name, (size, args, inputs) in MXF_RECIPES.items():
        muxer = () if "-f" in args else ("-f", "mxf")
        files[name] = ffmpeg(folder / f"{name}.mxf", *args, *muxer, size=size, inputs=inputs)
    # 25 s at a low rate: body partitions every 10 s
    long = folder / "long.mxf"
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "25",
                    "-fflags", "+bitexact", "-flags", "+bitexact", "-c:v", "mpeg2video", "-b:v", "200k", "-f", "mxf",
                    str(long)], check=True, timeout=120, capture_output=True)
    files["long"] = long
    # written to a pipe: the header partition stays open
    piped = folder / "piped.mxf"
    with open(piped, "wb") as out:
        subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "3",
                        "-fflags", "+bitexact", "-flags", "+bitexact", "-c:v", "mpeg2video", "-f", "mxf", "pipe:1"],
                       stdout=out, check=True, timeout=120)
    files["piped"] = piped
    return files
