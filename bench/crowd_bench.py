"""Benchmark of the crowd-microphone cleaner (audiscrub) beside its numpy/scipy transcription.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/crowd_bench.py

Sections (the 64 s stereo 48 kHz echo scene with crowd):
1. _aec beside the transcription: time, real-time factor, agreement (largest sample
   difference, resets).
2. Peak resident memory of one _aec call and of one transcription call, each in a fresh child.
3. Four _aec calls on four threads against the same four calls on one: the GIL is released
   when four threads finish in well under four times one call.
4. The smaller steps beside the transcription: _lag_samples, _music_only_removal_db, and
   _fit_gains on band powers of the scene's size.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "backend", "tests", "oracles"))
import audiscrub_oracle as peer  # noqa: E402
import echo_scene  # noqa: E402
from side_by_side import alternating, row  # noqa: E402
from vontra_ko.modules.audio.mix import audiscrub  # noqa: E402

SR = 48000
SECONDS = 64.0


def scene():
    return echo_scene.make_scene(SECONDS, SR, 2, seed=1, with_crowd=True)


def peak_rss_mib():
    """VmHWM of this process (ru_maxrss would carry a parent's over exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def child(which, path):
    data = np.load(path)
    mic, ref = data["mic"], data["ref"]
    audiscrub._aec(mic[:SR], ref[:SR], SR) if which == "module" else peer.aec(mic[:SR], ref[:SR], SR)
    base = peak_rss_mib()
    if which == "module":
        audiscrub._aec(mic, ref, SR)
    else:
        peer.aec(mic, ref, SR)
    print(f"{peak_rss_mib():.1f} {base:.1f}")


def rss_of(which, path):
    out = subprocess.run([sys.executable, __file__, "--child", which, "--scene", path], capture_output=True,
                         text=True, timeout=600, check=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    s = scene()
    print(f"scene: {SECONDS:.0f} s, {s.mic.shape[1]} channels, {SR} Hz")

    # 1. The canceller.
    ours, resets = audiscrub._aec(s.mic, s.ref, SR)
    theirs, peer_resets = peer.aec(s.mic, s.ref, SR)
    print(f"agreement: largest |difference| {np.abs(ours - theirs).max():.3g} "
          f"(largest |mic| {np.abs(s.mic).max():.3g}), resets {resets} / {peer_resets}")
    mine, other = alternating(lambda: audiscrub._aec(s.mic, s.ref, SR), lambda: peer.aec(s.mic, s.ref, SR), 3)
    row("_aec, 64 s stereo", mine, other)
    print(f"real-time factor: module {SECONDS / mine:.0f}x, transcription {SECONDS / other:.0f}x")

    # 2. Memory.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "scene.npz")
        np.savez(path, mic=s.mic, ref=s.ref)
        for which in ("module", "transcription"):
            peak, base = rss_of(which, path)
            print(f"peak RSS {which:<14} {peak:8.1f} MiB (before the call {base:.1f} MiB, "
                  f"the call adds {peak - base:.1f} MiB)")

    # 3. Threads.
    def four(threads):
        jobs = [lambda: audiscrub._aec(s.mic, s.ref, SR) for _ in range(4)]
        t0 = time.perf_counter()
        if threads:
            ts = [threading.Thread(target=j) for j in jobs]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
        else:
            for j in jobs:
                j()
        return time.perf_counter() - t0
    one, many = four(False), four(True)
    print(f"four _aec calls: one thread {one:.3f} s, four threads {many:.3f} s, speed-up {one / many:.2f}x")

    # 4. The smaller steps.
    row("_lag_samples", *alternating(lambda: audiscrub._lag_samples(s.mic, s.ref, SR),
                                     lambda: peer.lag_samples(s.mic, s.ref, SR), 5))
    row("_music_only_removal_db", *alternating(
        lambda: audiscrub._music_only_removal_db(s.mic, ours, s.ref, SR, 4.0),
        lambda: peer.music_only_removal_db(s.mic, ours, s.ref, SR, 4.0), 3))
    rng = np.random.default_rng(2)
    frames, bands = int(SECONDS * SR / 768) + 1, 27
    px = (rng.random((frames, bands)) + 0.01).astype(np.float32)
    pe = (rng.random((frames, bands)) * 2).astype(np.float32)
    groups = [(0, 0), (1, 1), (2, 2), (3, 3), (4, 5), (6, 7), (8, 11), (12, 15), (16, 23), (24, 31), (32, 47)]
    row("_fit_gains, 64 s of frames, 27 bands", *alternating(
        lambda: audiscrub._fit_gains(pe, px, groups, SR / 768),
        lambda: peer.fit_gains(pe, px, groups, SR / 768), 3))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", choices=["module", "transcription"])
    parser.add_argument("--scene")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.scene)
    else:
        main()
