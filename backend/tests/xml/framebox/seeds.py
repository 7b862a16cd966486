"""Seeds of the geometry fuzz targets: tiny one-frame originals written with ffmpeg.

`python -m seeds FOLDER` writes them into FOLDER/mov, FOLDER/mxf and FOLDER/mxf_metadata,
for a fuzzing session; the test run writes them into a temporary folder and replays them."""

from __future__ import annotations

import sys
from pathlib import Path

import geometry_media as media
from vontra_ko.xml import framebox as fb

MOV_SEEDS = {
    "h264.mov": ("-c:v", "libx264"),
    "h264_aac.mp4": ("-c:v", "libx264", "-c:a", "aac", "-shortest"),
    "hvc1.mp4": ("-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=none"),
    "apco.mov": ("-c:v", "prores_ks", "-profile:v", "0"),
    "raw.mov": ("-c:v", "rawvideo", "-pix_fmt", "rgb24"),
    "uyvy.mov": ("-c:v", "rawvideo", "-pix_fmt", "uyvy422"),
    "sar.mov": ("-c:v", "libx264", "-vf", "setsar=4/3"),
    "timecode.mov": ("-c:v", "libx264", "-timecode", "01:00:00:00"),
    "fragmented.mp4": ("-c:v", "libx264", "-movflags", "frag_keyframe+empty_moov"),
}


MXF_SEEDS = {
    "mpeg2.mxf": ("-c:v", "mpeg2video", "-f", "mxf"),
    "h264_pcm.mxf": ("-c:v", "libx264", *media.PCM, "-f", "mxf"),
    "dnxhr.mxf": ("-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p", "-f", "mxf"),
    "jpeg2000.mxf": ("-c:v", "jpeg2000", "-f", "mxf"),
}


def header_metadata(data: bytes) -> bytes:
    """The header partition's metadata copy: behind its pack (and a fill packet), as long as
    the pack's header byte count says."""
    def packet(at):
        length, body = data[at + 16], at + 17
        if length >= 0x80:
            n = length & 0x7F
            length, body = int.from_bytes(data[body:body + n], "big"), body + n
        return body, body + length

    body, end = packet(0)
    count = int.from_bytes(data[body + 32:body + 40], "big")
    if data[end:end + 16] == fb._MXF_FILL:
        end = packet(end)[1]
    return data[end:end + count]


def write(folder: Path) -> dict[str, Path]:
    """The seed folder of every target, by target name."""
    mov, mxf, meta = folder / "mov", folder / "mxf", folder / "mxf_metadata"
    for f in (mov, mxf, meta):
        f.mkdir(parents=True, exist_ok=True)
    for name, args in MOV_SEEDS.items():
        inputs = media.SINE if "-c:a" in args else ()
        media.ffmpeg(mov / name, *args, "-frames:v", "1", size="64x64", inputs=inputs)
    for name, args in MXF_SEEDS.items():
        inputs = media.SINE if "-c:a" in args else ()
        frames = ("-frames:v", "1") if not inputs else ()  # one frame and a sound track make an empty file
        size = "256x144" if "dnxhd" in args else "64x64"  # DNxHR has a smallest picture
        path = media.ffmpeg(mxf / name, *args, *frames, size=size, inputs=inputs)
        (meta / name).write_bytes(header_metadata(path.read_bytes()))
    d10 = media.ffmpeg(mxf / "d10.mxf", *media.D10, "-f", "mxf_d10", "-frames:v", "1", size="720x576")
    (meta / "d10.mxf").write_bytes(header_metadata(d10.read_bytes()))
    return {"mov_geometry": mov, "mxf_geometry": mxf, "mxf_metadata": meta}


if __name__ == "__main__":
    write(Path(sys.argv[1]))
