"""Benchmark of the crowd-microphone cleaner (audiscrub) beside its numpy/scipy transcription.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/crowd_bench.py

Sections (the 64 s stereo 48 kHz echo scene with crowd, 60 s warm-up):
1. clean_crowd, _aec and _postfilter beside the transcription: time, real-time factor,
   agreement (largest sample difference, removed dB, resets, verdict).
2. Peak resident memory of one call of each side (clean_crowd and _aec), each in a fresh child.
3. Four calls on four threads against the same four calls on one: the GIL is released when
   four threads finish in well under four times one call.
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
import audiscrub_oracle as peer
import echo_scene
from side_by_side import alternating, row
from vontra_ko.modules.audio.mix import audiscrub

SR = 48000
SECONDS = 64.0
WARMUP = 60.0


def scene():
    return echo_scene.make_scene(SECONDS, SR, 2, seed=1, with_crowd=True)


def peak_rss_mib():
    """VmHWM of this process (ru_maxrss would carry a parent's over exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


CALLS = {
    "clean_crowd": (lambda m, r: audiscrub.clean_crowd(m, r, SR, warmup_s=WARMUP),
                    lambda m, r: peer.clean_crowd(m, r, SR, warmup_s=WARMUP)),
    "_aec": (lambda m, r: audiscrub._aec(m, r, SR), lambda m, r: peer.aec(m, r, SR)),
}


def child(which, side, path):
    data = np.load(path)
    mic, ref = data["mic"], data["ref"]
    call = CALLS[which][0 if side == "module" else 1]
    base = peak_rss_mib()
    call(mic, ref)
    print(f"{peak_rss_mib():.1f} {base:.1f}")


def rss_of(which, side, path):
    out = subprocess.run([sys.executable, __file__, "--child", which, "--side", side, "--scene", path],
                         capture_output=True, text=True, timeout=900, check=True).stdout.split()
    return float(out[0]), float(out[1])


def four(call):
    """Seconds for four calls one after the other, then on four threads at once."""
    t0 = time.perf_counter()
    for _ in range(4):
        call()
    one = time.perf_counter() - t0
    threads = [threading.Thread(target=call) for _ in range(4)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return one, time.perf_counter() - t0


def main():
    s = scene()
    print(f"scene: {SECONDS:.0f} s, {s.mic.shape[1]} channels, {SR} Hz, warm-up {WARMUP:.0f} s")

    # 1. The whole cleaning and its two heavy steps.
    ours = audiscrub.clean_crowd(s.mic, s.ref, SR, warmup_s=WARMUP)
    theirs = peer.clean_crowd(s.mic, s.ref, SR, warmup_s=WARMUP)
    print(f"clean_crowd agreement: largest |difference| {np.abs(ours.audio - theirs[0]).max():.3g} "
          f"(largest |audio| {np.abs(theirs[0]).max():.3g}), removed {ours.removed_db:.4f} / {theirs[3]:.4f} dB, "
          f"resets {ours.resets} / {theirs[7]}, ok {ours.ok} / {theirs[1]}")
    mine, other = alternating(lambda: audiscrub.clean_crowd(s.mic, s.ref, SR, warmup_s=WARMUP),
                              lambda: peer.clean_crowd(s.mic, s.ref, SR, warmup_s=WARMUP), 2)
    row("clean_crowd, 64 s stereo", mine, other)
    print(f"real-time factor: module {SECONDS / mine:.0f}x, transcription {SECONDS / other:.0f}x")

    residual, resets = audiscrub._aec(s.mic, s.ref, SR)
    expected, peer_resets = peer.aec(s.mic, s.ref, SR)
    print(f"_aec agreement: largest |difference| {np.abs(residual - expected).max():.3g}, "
          f"resets {resets} / {peer_resets}")
    mine, other = alternating(lambda: audiscrub._aec(s.mic, s.ref, SR), lambda: peer.aec(s.mic, s.ref, SR), 3)
    row("_aec, 64 s stereo", mine, other)
    print(f"real-time factor: module {SECONDS / mine:.0f}x, transcription {SECONDS / other:.0f}x")
    filtered = audiscrub._postfilter(residual, s.ref, SR)
    expected = peer.postfilter(residual, s.ref, SR)
    print(f"_postfilter agreement: largest |difference| {np.abs(filtered[0] - expected[0]).max():.3g}, "
          f"variances {filtered[1]:.6g} / {expected[1]:.6g}, {filtered[2]:.6g} / {expected[2]:.6g}")
    row("_postfilter, 64 s stereo", *alternating(lambda: audiscrub._postfilter(residual, s.ref, SR),
                                                 lambda: peer.postfilter(residual, s.ref, SR), 3))

    # 2. Memory.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "scene.npz")
        np.savez(path, mic=s.mic, ref=s.ref)
        for which in CALLS:
            for side in ("module", "transcription"):
                peak, base = rss_of(which, side, path)
                print(f"peak RSS {which:<12} {side:<14} {peak:8.1f} MiB (before the call {base:.1f} MiB, "
                      f"the call adds {peak - base:.1f} MiB)")

    # 3. Threads. On a busy machine four threads cannot beat one; the counter shows that a
    # Python thread runs on while a call computes.
    count = [0, False]

    def spin():
        while not count[1]:
            count[0] += 1
    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.1)
    before = count[0]
    audiscrub.clean_crowd(s.mic, s.ref, SR, warmup_s=WARMUP)
    during = count[0] - before
    count[1] = True
    spinner.join()
    print(f"a Python thread counted {during} times during one clean_crowd call (0 if the GIL were held)")
    for name, call in [("_aec", lambda: audiscrub._aec(s.mic, s.ref, SR)),
                       ("clean_crowd", lambda: audiscrub.clean_crowd(s.mic, s.ref, SR, warmup_s=WARMUP))]:
        one, many = four(call)
        print(f"four {name} calls: one thread {one:.3f} s, four threads {many:.3f} s, speed-up {one / many:.2f}x")

    # 4. The smaller steps.
    row("_lag_samples", *alternating(lambda: audiscrub._lag_samples(s.mic, s.ref, SR),
                                     lambda: peer.lag_samples(s.mic, s.ref, SR), 5))
    row("_music_only_removal_db", *alternating(
        lambda: audiscrub._music_only_removal_db(s.mic, residual, s.ref, SR, WARMUP),
        lambda: peer.music_only_removal_db(s.mic, residual, s.ref, SR, WARMUP), 3))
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
    parser.add_argument("--child", choices=list(CALLS))
    parser.add_argument("--side", choices=["module", "transcription"])
    parser.add_argument("--scene")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.side, args.scene)
    else:
        main()
