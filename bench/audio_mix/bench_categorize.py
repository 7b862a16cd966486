"""Benchmark of categorize_sample against the tests' numpy transcription of the labelling
rules (backend/tests/shared/categorize_reference.py), side by side on 1- and 10-minute
stereo 48 kHz WAV files of sox noise.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/audio_mix/bench_categorize.py
"""
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

from categorize_reference import transcription
from side_by_side import alternating, row
from vontra_ko.modules.audio.mix import categorize


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for minutes, repeat in ((1, 5), (10, 3)):
            path = Path(tmp) / f"crowd-{minutes}.wav"
            subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", str(path), "synth",
                            str(minutes * 60), "pinknoise", "vol", "0.3"], check=True)
            assert categorize.categorize_sample(path) == transcription(path)
            mine, peer = alternating(lambda: categorize.categorize_sample(path), lambda: transcription(path),
                                     repeat, warm=True)
            row(f"categorize_sample, {minutes} min stereo 48 kHz", mine, peer)


if __name__ == "__main__":
    main()
