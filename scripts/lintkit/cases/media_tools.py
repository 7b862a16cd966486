"""A module's program constants and a function that runs a child from the words it is handed,
for programs.py to import."""

import shutil
import subprocess

FFMPEG_BASE = ("ffmpeg", "-nostdin", "-hide_banner")
ENCODER = shutil.which("ffmpeg")
PROBE = "/usr/bin/ffprobe"


def transcode(*args):
    subprocess.run([ENCODER, "-nostdin", "-v", "error", *args], check=True)
