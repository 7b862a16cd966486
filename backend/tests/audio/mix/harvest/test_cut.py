"""Cutting a window of a clip's audio into a 48 kHz stereo WAV with ffmpeg: the command line,
sample-exact starts, failures, and the audition cache of stamped cuts."""

import os
import pwd
import shutil
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
import soundfile
import quoted
from fake_tools import python_tool

from vontra_ko.modules.audio.mix import harvest
from vontra_ko.modules.audio.mix.render import ClipPlacement
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioInputUnknown

REAL_FFMPEG = shutil.which("ffmpeg")
REAL_FFPROBE = shutil.which("ffprobe")

# Logs its arguments, one per line and a blank line after them, runs the real ffmpeg (without a
# sanitizer runtime that the test run may preload) and, when asked, changes a file afterwards.
WRAPPER = """#!/bin/sh
printf '%s\\n' "$@" >> "$HARVEST_ARGV_LOG"
echo >> "$HARVEST_ARGV_LOG"
env -u LD_PRELOAD -u ASAN_OPTIONS {real} "$@"
rc=$?
if [ -n "$HARVEST_TOUCH" ]; then printf more >> "$HARVEST_TOUCH"; fi
exit $rc
"""


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """ffmpeg and ffprobe behind wrappers that log ffmpeg's arguments; `runs()` reads them."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ffmpeg").write_text(WRAPPER.format(real=quoted.sh(REAL_FFMPEG)))
    (bin_dir / "ffmpeg").chmod(0o755)
    os.symlink(REAL_FFPROBE, bin_dir / "ffprobe")
    log = tmp_path / "argv.log"
    monkeypatch.setenv("QUARN_BIN_DIR", str(bin_dir))
    monkeypatch.setenv("HARVEST_ARGV_LOG", str(log))
    audio_input.clear()

    class Tools:
        ffmpeg = str(bin_dir / "ffmpeg")

        @staticmethod
        def runs():
            runs = log.read_text().split("\n\n") if log.exists() else []
            return [r.split("\n") for r in runs if r]
    return Tools


def make_media(path, seconds, rate=48000, codec="pcm_s16le", source=None):
    """A stereo file of a position code: left (n mod 32768)/32768 - 0.5, right
    floor(n/32768)/32768, so every 16-bit sample pair names its own index n."""
    source = source or (f"aevalsrc=exprs='mod(n,32768)/32768-0.5|floor(n/32768)/32768'"
                        f":s={rate}:d={seconds}")
    fmt = {"alac": ["-sample_fmt", "s16p"], "pcm_s16le": ["-sample_fmt", "s16"]}.get(codec, [])
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
           "-c:a", codec] + fmt + [str(path)]
    subprocess.run(cmd, check=True, timeout=60)
    return path


def positions(wav):
    data, rate = soundfile.read(wav, dtype="int16", always_2d=True)
    assert rate == 48000 and data.shape[1] == 2
    return (data[:, 0].astype(np.int64) + 16384) + data[:, 1].astype(np.int64) * 32768


@dataclass
class Clip:
    path: Path
    audition_frames: int | None = None
    input_args: tuple = ()


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """14 s of position code in a file of that name, made once per module."""
    made = {}

    def get(name):
        if name not in made:
            codec = "alac" if name.endswith(("m4a", "mp4")) else "pcm_s16le"
            made[name] = make_media(tmp_path_factory.mktemp("media") / name, 14.0, codec=codec)
        return made[name]
    return get


def tail(argv, out):
    """The end of a cut's command line: ffmpeg writes a WAV into the writer's temporary file."""
    return ["-vn", "-acodec", "pcm_s16le", "-ar", "48000", "-ac", "2", "-f", "wav", f"{out}.{os.getpid()}.tmp"]


# ---- the command line ------------------------------------------------------------------------

@pytest.mark.parametrize("name, frames, start, duration, middle", [
    # A WAV: always "-ss", never an early seek; the length fixed only with audition_frames.
    ("a.wav", None, 2.5, 3.0, ["-ss", "2.500", "-t", "3.0"]),
    ("a.wav", None, -1.0, 2, ["-ss", "0.000", "-t", "2"]),
    ("a.wav", 96000, 2.5, 2.0, ["-ss", "2.500", "-t", "2.0"]),
    # MP4 family: a second early, the surplus trimmed after resampling.
    ("a.MOV", 48000, 12.3456, 1.0, ["-ss", "11.346", "-t", str(1.0 + (12.346 - 11.346))]),
    ("a.m4a", 48000, 0.5, 1.0, ["-t", "1.5"]),
    ("a.mp4", 48000, 1.0, 1.0, ["-t", "2.0"]),
    ("a.mov", None, 12.3456, 1.0, ["-ss", "12.346", "-t", "1.0"]),
])
def test_command_line(tmp_path, tools, media, name, frames, start, duration, middle):
    src = media(name)
    out = tmp_path / "out" / "cut.wav"
    harvest.cut_sample_wav(Clip(src, frames), start, duration, out)
    (argv,) = tools.runs()
    af = []
    if frames is not None:
        trim = ""
        if name != "a.wav" and frames:
            seek = max(round(start, 3) - 1.0, 0.0)
            trim = f"atrim=start_sample={round((round(start, 3) - seek) * 48000)},asetpts=PTS-STARTPTS,"
        af = ["-af", f"aresample=48000,{trim}apad=whole_len={frames},atrim=end_sample={frames}"]
    assert argv == ["-y"] + middle + ["-i", str(src), "-map", "0:a:0"] + af + tail(argv, out)
    assert out.is_file()   # the folder was made


def test_raw_input_options_and_given_selection(tmp_path, tools):
    src = tmp_path / "take.raw"
    src.write_bytes(np.zeros(48000 * 2, np.float32).tobytes())
    raw = ClipPlacement(src, 0.0, 1.0, input_args=("-f", "f32le", "-ar", "48000", "-ac", "2"))
    out = tmp_path / "cut.wav"
    harvest.cut_sample_wav(raw, 0.25, 0.5, out)
    (argv,) = tools.runs()
    assert argv[:9] == ["-y", "-f", "f32le", "-ar", "48000", "-ac", "2", "-ss", "0.250"]
    assert soundfile.info(out).frames == 24000
    # A given selection is used as it is: its file and stream options.
    selection = audio_input.AudioInput(src, 0, {}, policy_version=1, stream_count=1, ordinal=3)
    with pytest.raises(RuntimeError):
        harvest.cut_sample_wav(raw, 0.25, 0.5, out, selection=selection)
    assert tools.runs()[1][tools.runs()[1].index("-map") + 1] == "0:a:3"


# ---- sample-exact starts ---------------------------------------------------------------------

@pytest.mark.parametrize("name, codec", [("src.wav", "pcm_s16le"), ("src.MOV", "pcm_s16le"),
                                         ("src.m4a", "alac")])
def test_cut_starts_on_its_exact_sample(tmp_path, tools, media, name, codec):
    src = media(name)
    out = tmp_path / "cut.wav"
    harvest.cut_sample_wav(Clip(src, 48000), 12.3456, 1.0, out)
    assert np.array_equal(positions(out), np.arange(592608, 640608))


@pytest.mark.parametrize("name, codec, rate", [("src.wav", "pcm_s16le", 44100), ("src.m4a", "alac", 44100),
                                               ("src.m4a", "aac", 48000)])
def test_resampled_or_lossy_cuts_are_aligned(tmp_path, tools, name, codec, rate):
    # A 44.1 kHz source is resampled, and 12.346 s falls between two of its samples; AAC only
    # approximates its samples. Exact length, and aligned to the whole file decoded (and
    # resampled), from frame 592608 on, within a sample.
    src = make_media(tmp_path / name, 14.0, rate=rate, codec=codec,
                     source=f"aevalsrc=exprs='0.4*sin(2*PI*997*t)+0.3*sin(2*PI*61*t*t)':s={rate}:d=14")
    out = tmp_path / "cut.wav"
    harvest.cut_sample_wav(Clip(src, 48000), 12.3456, 1.0, out)
    whole = tmp_path / "whole.wav"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(src), "-af", "aresample=48000",
                    "-acodec", "pcm_s16le", str(whole)], check=True, timeout=60)
    cut = soundfile.read(out, dtype="float64", always_2d=True)[0][:, 0]
    full = soundfile.read(whole, dtype="float64", always_2d=True)[0][:, 0]
    assert len(cut) == 48000
    window = full[592608 - 50:640608 + 50]
    lags = [np.dot(cut[100:-100], window[50 + k + 100:50 + k + 48000 - 100]) for k in range(-50, 51)]
    assert int(np.argmax(lags)) - 50 == 0
    assert np.corrcoef(cut[100:-100], window[150:-150])[0, 1] > 0.9


# ---- failures --------------------------------------------------------------------------------

def test_failed_cuts_raise_with_ffmpegs_error(tmp_path, tools):
    good = make_media(tmp_path / "good.mp4", 2.0, codec="aac")
    broken = tmp_path / "broken.mp4"
    broken.write_bytes(good.read_bytes()[: good.stat().st_size // 3])
    selection = audio_input.AudioInput(broken, 0, {}, policy_version=1, stream_count=1)
    with pytest.raises(RuntimeError) as err:
        harvest.cut_sample_wav(Clip(broken), 0.0, 1.0, tmp_path / "x.wav", selection=selection)
    prefix = f"ffmpeg failed cutting crowd sample from {broken!r} to {str(tmp_path / 'x.wav')!r}: "
    text = str(err.value)
    assert text.startswith(prefix) and 0 < len(text) - len(prefix) <= 500
    # Starting past the end gives ffmpeg's bare header: no frame, no success.
    with pytest.raises(RuntimeError, match="^ffmpeg failed cutting crowd sample from "):
        harvest.cut_sample_wav(Clip(good), 5.0, 1.0, tmp_path / "y.wav")


# ffmpeg writes its version banner and its listings of the inputs before the cause; the error
# holds the cause and what follows it.
@pytest.mark.parametrize("name, cause", [
    ("notes.wav", ": Invalid data found when processing input"),
    ("picture.mp4", "Stream map '0:a:0' matches no streams."),
])
def test_failed_cuts_carry_ffmpegs_cause(tmp_path, tools, name, cause):
    src = tmp_path / name
    if name == "notes.wav":
        src.write_text("these are words, not audio\n" * 20)
    else:
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=1",
                        str(src)], check=True, timeout=60)
    selection = audio_input.AudioInput(src, 0, {}, policy_version=1, stream_count=1)
    with pytest.raises(RuntimeError) as err:
        harvest.cut_sample_wav(Clip(src), 0.0, 1.0, tmp_path / "x.wav", selection=selection)
    detail = str(err.value).removeprefix(f"ffmpeg failed cutting crowd sample from {src!r} to "
                                         f"{str(tmp_path / 'x.wav')!r}: ")
    assert cause in detail and len(detail) <= 500
    assert not detail.startswith(("ffmpeg version", "Input #"))


def test_long_error_output_is_cut_at_500_characters(tmp_path, tools, monkeypatch):
    noisy = tmp_path / "noisy"
    python_tool(noisy, "import sys\nsys.stderr.write('\\xe9' * 400 + 'x' * 400)\nsys.exit(1)\n")
    monkeypatch.setattr(harvest, "get_ffmpeg_path", lambda: str(noisy))
    src = tmp_path / "a.wav"
    with pytest.raises(RuntimeError) as err:
        harvest.cut_sample_wav(Clip(src), 0.0, 1.0, tmp_path / "x.wav",
                               selection=audio_input.AudioInput(src, 0, {}, policy_version=1, stream_count=1))
    assert str(err.value).endswith(": " + "\xe9" * 400 + "x" * 100)


# ---- the audition cache ----------------------------------------------------------------------

def test_cache_states(tmp_path, tools, monkeypatch):
    src = make_media(tmp_path / "src.wav", 3.0)
    clip = Clip(src, 48000)
    out = tmp_path / "cache" / "a" / "cut.wav"
    stamps = []
    real_stamp = audio_input.stamp_audio_derivative

    def stamp(derived, selection, *, source, source_generation):
        stamps.append((derived, source, source_generation))
        real_stamp(derived, selection, source=source, source_generation=source_generation)
    monkeypatch.setattr(audio_input, "stamp_audio_derivative", stamp)
    generation = audio_input.source_generation_record(src)

    assert harvest.cached_sample_wav(clip, 1.0, 1.0, out) is out          # absent: cut
    assert len(tools.runs()) == 1 and soundfile.info(out).frames == 48000
    assert stamps == [(out, src, generation)]
    assert harvest.cached_sample_wav(clip, 1.0, 1.0, out) is out          # current: no run
    assert len(tools.runs()) == 1 and len(stamps) == 2
    out.write_bytes(b"")                                                   # 0 bytes: cut again
    harvest.cached_sample_wav(clip, 1.0, 1.0, out)
    assert len(tools.runs()) == 2 and soundfile.info(out).frames == 48000
    monkeypatch.setattr(audio_input, "audio_derivative_is_current", lambda *a, **k: False)
    harvest.cached_sample_wav(clip, 1.0, 1.0, out)                         # stale: cut again
    assert len(tools.runs()) == 3 and len(stamps) == 4
    assert [p.name for p in out.parent.iterdir() if p.name.endswith(".tmp.wav")] == []


def test_a_source_changed_during_the_cut_is_refused(tmp_path, tools, monkeypatch):
    src = make_media(tmp_path / "src.wav", 3.0)
    out = tmp_path / "cache" / "cut.wav"
    out.parent.mkdir()
    out.write_bytes(b"previous")
    monkeypatch.setenv("HARVEST_TOUCH", str(src))
    with pytest.raises(AudioInputUnknown, match="^audio source changed during selection$"):
        harvest.cached_sample_wav(Clip(src, 4800), 0.0, 0.1, out)
    assert out.read_bytes() == b"previous"
    assert sorted(p.name for p in out.parent.iterdir()) == ["cut.wav"]


def test_a_source_changed_before_reuse_is_refused(tmp_path, tools, monkeypatch):
    src = make_media(tmp_path / "src.wav", 1.0)
    out = tmp_path / "cut.wav"
    harvest.cached_sample_wav(Clip(src), 0.0, 0.5, out)
    real = audio_input.audio_derivative_is_current

    def current_then_changed(*args, **kw):
        result = real(*args, **kw)
        with open(src, "ab") as f:
            f.write(b"late")
        return result
    monkeypatch.setattr(audio_input, "audio_derivative_is_current", current_then_changed)
    with pytest.raises(AudioInputUnknown):
        harvest.cached_sample_wav(Clip(src), 0.0, 0.5, out)
    assert len(tools.runs()) == 1


def test_a_failed_cut_leaves_no_temporary_file(tmp_path, tools):
    src = make_media(tmp_path / "src.wav", 1.0)
    out = tmp_path / "cache" / "cut.wav"
    with pytest.raises(RuntimeError):
        harvest.cached_sample_wav(Clip(src), 5.0, 1.0, out)
    assert list(out.parent.iterdir()) == []


def test_concurrent_cuts_of_one_entry(tmp_path, tools):
    src = make_media(tmp_path / "src.wav", 2.0)
    out = tmp_path / "cut.wav"
    errors = []

    def cut():
        try:
            harvest.cached_sample_wav(Clip(src, 24000), 0.5, 0.5, out)
        except Exception as e:  # reported below
            errors.append(e)
    threads = [threading.Thread(target=cut) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and soundfile.info(out).frames == 24000
    assert np.array_equal(positions(out), np.arange(24000, 48000))


def test_audition_cache_dir(tmp_path, tools, monkeypatch):
    # Made for this user alone, whatever the umask: a folder the group can write would be
    # refused as another user's on the next call, and the cache would stop working.
    monkeypatch.setenv("VONTRA_CORVANE_CACHE_DIR", str(tmp_path / "corvane"))
    old = os.umask(0o002)
    try:
        folder = harvest.audition_cache_dir("/projects/a")
        assert folder == tmp_path / "corvane" / "harvest-audition"
        harvest.cached_sample_wav(Clip(make_media(tmp_path / "src.wav", 1.0)), 0.0, 0.5, folder / "cut.wav")
        assert harvest.audition_cache_dir(None) == harvest.audition_cache_dir("/projects/b") == folder
    finally:
        os.umask(old)
    assert [p.stat().st_mode & 0o777 for p in (folder.parent, folder)] == [0o700, 0o700]
    with pytest.raises(TypeError):
        harvest.audition_cache_dir()


def give_away(folder):
    nobody = pwd.getpwnam("nobody")
    folder.chmod(0o755)
    os.chown(folder, nobody.pw_uid, nobody.pw_gid)


@pytest.mark.parametrize("foreign", [give_away, lambda folder: folder.chmod(0o770)],
                         ids=["owned by another user", "writable by its group"])
def test_an_audition_folder_that_is_not_the_users_own_is_refused(tmp_path, monkeypatch, foreign):
    if foreign is give_away and os.geteuid() != 0:
        pytest.skip("giving a folder away takes root")
    # Someone else's folder where the audition WAVs go, under a cache folder that is shared
    # (one the user made, or one named by VONTRA_CORVANE_CACHE_DIR): it could hold WAVs
    # planted there, which would be played as the user's own cuts.
    root = tmp_path / "corvane"
    monkeypatch.setenv("VONTRA_CORVANE_CACHE_DIR", str(root))
    (root / "harvest-audition").mkdir(parents=True, mode=0o700)
    root.chmod(0o700)
    foreign(root / "harvest-audition")
    with pytest.raises(PermissionError, match="another user owns it or can write to it"):
        harvest.audition_cache_dir(None)


def test_paths_that_read_as_options_or_protocols(tmp_path, tools, media, monkeypatch):
    # Relative paths that ffmpeg would take for an option or a protocol go as "file:" paths; the
    # cut goes to the writer's temporary file, named from its folder.
    monkeypatch.chdir(tmp_path)
    Path("-src.wav").write_bytes(media("a.wav").read_bytes())
    harvest.cut_sample_wav(Clip(Path("-src.wav"), 4800), 1.0, 0.1, Path("x:cut.wav"))
    (argv,) = tools.runs()
    assert argv[argv.index("-i") + 1] == "file:-src.wav" and argv[-1] == f"./x:cut.wav.{os.getpid()}.tmp"
    assert soundfile.info(tmp_path / "x:cut.wav").frames == 4800
