"""Seeds of the geometry fuzz targets: tiny one-frame originals written with ffmpeg.

`python -m seeds FOLDER` writes them into FOLDER/mov (and the other targets' folders), for
a fuzzing session; the test run writes them into a temporary folder and replays them."""

from __future__ import annotations

import sys
from pathlib import Path

import geometry_media as media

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


def write(folder: Path) -> dict[str, Path]:
    """The seed folder of every target, by target name."""
    mov = folder / "mov"
    mov.mkdir(parents=True, exist_ok=True)
    for name, args in MOV_SEEDS.items():
        inputs = media.SINE if "-c:a" in args else ()
        media.ffmpeg(mov / name, *args, "-frames:v", "1", size="64x64", inputs=inputs)
    return {"mov_geometry": mov}


if __name__ == "__main__":
    write(Path(sys.argv[1]))
