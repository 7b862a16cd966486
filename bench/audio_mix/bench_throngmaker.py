"""Benchmark of generate_crowd_clip against the same ffmpeg command run by hand: one 30 s
clip chained from 20 tiles of sox noise (five 2.5 s samples at 44.1 kHz mono and 48 kHz
stereo), side by side. The module's run includes planning, naming and checking the clip;
the peer is subprocess.run of the very argument list the module used.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/audio_mix/bench_throngmaker.py
"""
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

from side_by_side import alternating, row
from vontra_ko.modules.audio.mix import crowd_library, throngmaker
from vontra_ko.modules.audio.mix.crowd_library import CrowdSample


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        samples = []
        for i, (rate, channels, noise) in enumerate([(44100, 1, "pinknoise"), (48000, 2, "brownnoise"),
                                                     (44100, 2, "whitenoise"), (48000, 1, "pinknoise"),
                                                     (22050, 1, "brownnoise")]):
            path = tmp / f"tile{i}.wav"
            subprocess.run(["sox", "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", str(path),
                            "synth", "2.5", noise, "vol", "0.3"], check=True)
            crowd_library.register(f"t{i}", path)
            samples.append(CrowdSample(f"t{i}", 2.5, "cheer", "club", -20.0 - i))

        argvs = []
        real_run = subprocess.run

        def recording(argv, **kwargs):
            argvs.append(list(argv))
            return real_run(argv, **kwargs)
        subprocess.run = recording
        try:
            clip = throngmaker.generate_crowd_clip(tmp / "project", samples, "bass=g=2", 30.0)
        finally:
            subprocess.run = real_run
        tiles = argvs[0].count("-i")
        by_hand = argvs[0][:-1] + [str(tmp / "by-hand.wav")]
        assert clip is not None and tiles == 20, tiles

        def module():
            throngmaker.generate_crowd_clip(tmp / "project", samples, "bass=g=2", 30.0).unlink()

        def peer():
            subprocess.run(by_hand, stdin=subprocess.DEVNULL, capture_output=True, timeout=300, check=True)
        mine, theirs = alternating(module, peer, 15, warm=True)
        row(f"generate_crowd_clip, 30 s of {tiles} tiles", mine, theirs)


if __name__ == "__main__":
    main()
