"""Paths handed to ffmpeg and ffprobe as they stand, and through the "file:" rule."""

import subprocess

from vontra_ko.exec import get_ffmpeg_path, get_ffprobe_path
from vontra_ko.modules.ingest.audio_input import _probe_input
from vontra_ko.modules.ingest.audio_input import _probe_input as media_arg


def ways_around(path: str, clip, out_dir):
    subprocess.run([get_ffprobe_path(), "-v", "error", "-show_format", path])  # finds: mediapath
    subprocess.run(["ffprobe", "-of", "json", clip.path])  # finds: mediapath
    subprocess.run(["ffmpeg", "-i", str(clip.path), "-f", "wav", "-"])  # finds: mediapath
    cmd = [get_ffmpeg_path(), "-nostdin"]
    cmd += ["-i", path]  # finds: mediapath
    relative = f"{out_dir}/a.wav"
    argv = [get_ffprobe_path(), "-show_streams", relative]  # finds: mediapath
    subprocess.run(argv)
    line = [get_ffmpeg_path(), "-nostdin"]
    line.append("-i")
    line.append(path)  # finds: mediapath
    line.append("-f")
    line.append("wav")


def bound_in_a_cycle(path: str, tool):
    tool = str(tool)
    subprocess.run([tool, "-show_format", path])
    probe = get_ffprobe_path()
    probe = str(probe)
    subprocess.run([probe, "-show_format", path])  # finds: mediapath


def legitimate(path: str):
    subprocess.run([get_ffprobe_path(), "-v", "error", "-show_format", _probe_input(path)])
    safe = media_arg(path)
    subprocess.run(["ffmpeg", "-i", safe, "-f", "wav", "-"])
    subprocess.run(["ffprobe", "-of", "json", "-i", media_arg(path)])
    line = [get_ffmpeg_path(), "-nostdin"]
    line.append("-i")
    line.append(_probe_input(path))
