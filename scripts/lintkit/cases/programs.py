"""What a child runs, told by where the command's first word comes from (a text, a name bound to
one, a list it is spread from, a function that gives it, another module's constant, the words a
function is handed to run), never by a name."""

import os
import subprocess

import media_tools
from media_tools import ENCODER, FFMPEG_BASE, PROBE, transcode

from vontra_ko.modules.ingest.audio_input import _probe_input

BIN = "/opt/media/bin"


def locate_sox():
    return os.path.join(BIN, "sox")


def quietly(*args):
    subprocess.run(["ffmpeg", "-v", "error", *map(str, args)], check=True)


def convert(tool, src, out, run):
    run([tool, "-i", _probe_input(src), out])  # finds: userfile


def ways_around(src: str, out: str, run, url: str):
    run([*FFMPEG_BASE, "-i", _probe_input(src), out])  # finds: userfile
    run([*media_tools.FFMPEG_BASE, "-i", src, "-f", "wav", "-"])  # finds: mediapath
    run([ENCODER, "-i", _probe_input(src), out])  # finds: userfile
    encoder = ENCODER
    run([encoder, "-i", src, "-f", "null", "-"])  # finds: mediapath
    run([PROBE, "-show_format", src])  # finds: mediapath
    run([locate_sox(), _probe_input(src), out])  # finds: userfile
    chosen = os.environ.get("FFMPEG", "ffmpeg")
    run([chosen, "-i", _probe_input(src), out])  # finds: userfile
    transcode("-i", src, "-f", "wav", "-")  # finds: mediapath
    transcode("-i", _probe_input(src), out)  # finds: userfile
    quietly("-i", src, "-f", "null", "-")  # finds: mediapath
    convert("ffmpeg", src, out, run)
    shell = "/bin/bash"
    run([shell, "-e", "-o", "pipefail", "-c", f"cat {src}"])  # finds: quoted
    run(["nice", "-n", "10", "sh", "-c", "cat " + src])  # finds: quoted
    run(["timeout", "30", "wget", url])  # finds: userfile


def legitimate(src: str, ffmpeg_seconds: float, sox_seconds: float, label: str, run, ffmpeg_args: list[str]):
    timings = [ffmpeg_seconds, sox_seconds, label]
    ffmpeg_flags = ["-hide_banner", "-i", _probe_input(src), "-f", "null", "-"]
    run(["apt-get", "install", "-y", "sox"])
    run([*FFMPEG_BASE, *ffmpeg_flags])
    run(["ffprobe", "-show_format", *ffmpeg_args])
    transcode("-i", _probe_input(src), "-f", "null", "-")
    sh = "/bin/sh"
    run([sh, "-c", 'cat -- "$1"', "sh", src])
    return timings
