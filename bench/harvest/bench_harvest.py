"""Speed of the crowd detectors beside their plain-Python statement
(backend/tests/oracles/harvest_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/harvest/bench_harvest.py [--quick]

Rows:
1. windowed_levels of a 30-minute 48 kHz stereo 16-bit WAV (5 minutes with --quick) beside
   soundfile.blocks + numpy; the file is written to a temporary folder and removed after.
   Both read the same file one after the other, so the page cache serves both alike.
2. find_crowd_moments on a two-hour series (7,200 windows 1 s long every second, scores
   in stretches, with a control series) beside the plain-Python statement.
3. cut_sample_wav of a 64 s window (from a 16-bit WAV, and sample-exact from a PCM MOV)
   beside the same ffmpeg command line run by hand with subprocess: the module's overhead.
4. cached_sample_wav of a current entry (a hit: generations, selection, currency test,
   stamp) beside the same call on a missing entry (a cut into place).

Each row checks that both sides answer the same, then gives the median of repeated runs,
the peer's time and the ratio peer/module.
"""

import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import soundfile

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "oracles"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

import harvest_reference as ref
from fpbound import mean_square_db_bound
from side_by_side import alternating, row
from vontra_ko.modules.audio.mix import harvest
from vontra_ko.modules.audio.sound_classes import SoundClassSeries
from vontra_ko.modules.ingest import audio_input

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 5


def write_wav(path, minutes):
    rng = np.random.default_rng(1)
    rate = 48000
    with soundfile.SoundFile(path, "w", samplerate=rate, channels=2, subtype="PCM_16") as f:
        for minute in range(minutes):
            gain = 0.02 if minute % 3 else 0.3
            f.write((gain * rng.standard_normal((60 * rate, 2))).clip(-1, 1))


def bench_levels():
    minutes = 5 if QUICK else 30
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "crowd.wav"
        write_wav(path, minutes)
        ours = harvest.windowed_levels(None, path)
        theirs = ref.windowed_levels(None, path)
        assert len(ours[0]) == len(theirs[0]) and ours[1] is theirs[1] is None
        # one-second windows of 16-bit samples: sums of squares exact on both sides
        assert max(abs(a - b) for a, b in zip(ours[0], theirs[0])) <= mean_square_db_bound(48000, exact_sums=True)
        row(f"windowed_levels, {minutes} min stereo WAV", *alternating(
            lambda: harvest.windowed_levels(None, path), lambda: ref.windowed_levels(None, path), REPEAT))


def score_series(n, seed):
    rng = np.random.default_rng(seed)
    stretch = 30
    def rows():
        return np.repeat(rng.integers(0, 65, n // stretch) / 64, stretch)
    scores = {"cheering": rows(), "applause": rows(), "singing": rows(), "crowd": rows()}
    return SoundClassSeries(times=np.arange(n, dtype=np.float64), duration=1.0, scores=scores)


def bench_moments():
    amb, ctrl = score_series(7200, 2), score_series(7200, 3)
    for c in (None, ctrl):
        ours = harvest.find_crowd_moments(amb, c, strictness="normal")
        assert ours == ref.find_crowd_moments(amb, c, strictness="normal") and ours
    for label, c in (("no control", None), ("with control", ctrl)):
        row(f"find_crowd_moments, 7,200 windows, {label}", *alternating(
            lambda: harvest.find_crowd_moments(amb, c, strictness="normal"),
            lambda: ref.find_crowd_moments(amb, c, strictness="normal"), REPEAT))


@dataclass
class Clip:
    path: Path
    audition_frames: int | None = None


def media(path, seconds):
    source = f"aevalsrc=exprs='0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)':s=48000:d={seconds}"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                    "-c:a", "pcm_s16le", str(path)], check=True, timeout=120)
    return path


def bench_cuts():
    seconds = 120 if QUICK else 300
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for name, frames, argv_mid in (
            ("src.wav", None, ["-ss", "100.000", "-t", "64.0"]),
            ("src.mov", 64 * 48000, ["-ss", "99.346", "-t", str(64.0 + (100.346 - 99.346)), ]),
        ):
            src = media(tmp / name, seconds)
            clip = Clip(src, frames)
            selection = harvest.cut_audio_selection(clip)
            out, by_hand = tmp / "ours.wav", tmp / "theirs.wav"
            start = 100.0 if frames is None else 100.3456
            af = [] if frames is None else [
                "-af", f"aresample=48000,atrim=start_sample=48000,asetpts=PTS-STARTPTS,"
                       f"apad=whole_len={frames},atrim=end_sample={frames}"]
            argv = (["ffmpeg", "-y"] + argv_mid + ["-i", str(src)] + list(selection.map_args) + af +
                    ["-vn", "-acodec", "pcm_s16le", "-ar", "48000", "-ac", "2", str(by_hand)])
            harvest.cut_sample_wav(clip, start, 64.0, out, selection=selection)
            subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True)
            assert out.read_bytes() == by_hand.read_bytes()
            row(f"cut_sample_wav 64 s of {name} vs ffmpeg by hand", *alternating(
                lambda: harvest.cut_sample_wav(clip, start, 64.0, out, selection=selection),
                lambda: subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120),
                REPEAT))

        src = tmp / "src.wav"
        clip = Clip(src, 10 * 48000)
        hit, miss = tmp / "cache" / "hit.wav", tmp / "cache" / "miss.wav"
        harvest.cached_sample_wav(clip, 100.0, 10.0, hit)

        def cut_anew():
            miss.unlink(missing_ok=True)
            harvest.cached_sample_wav(clip, 100.0, 10.0, miss)
        row("cached_sample_wav 10 s, hit vs miss", *alternating(
            lambda: harvest.cached_sample_wav(clip, 100.0, 10.0, hit), cut_anew, REPEAT))


if __name__ == "__main__":
    bench_moments()
    bench_levels()
    bench_cuts()
