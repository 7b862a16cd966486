"""noisetag's peak memory and speed on 10 minutes, 60 minutes and 10 hours of audio, beside
its peer (the tool as it was when it read the whole file at once), run by hand:

    cmake --build build/release --target noisetag bench_noisetag_peer
    .venv/bin/python bench/noisetag/bench_noisetag.py build/release [--quick]

The input is a stereo 44.1 kHz 16-bit RF64 file (an event recorder's; it is resampled to 48 kHz),
one generated minute of pink noise, a tone and a crowd-like swell written again and again, made
before each length is measured and removed after it. Each program runs under GNU time, which
gives its peak resident memory and its wall time (the median of the rounds).
Where both ran, their outputs must be the same bytes. The peer holds the whole file several times
over (the samples as read, their mono mix and the resampled signal: about 26 GB for 10 hours), so
it is skipped, and the row says so, where that would not fit in the memory available now.
--quick measures 1 and 10 minutes only (an input of at most 106 MB, about half a minute)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

RATE = 44100
CHANNELS = 2
TIME = "/usr/bin/time"  # GNU time
LENGTHS = [("10 min", 600), ("60 min", 3600), ("10 h", 36000)]
QUICK_LENGTHS = [("1 min", 60), ("10 min", 600)]


def minute_of_audio():
    """One minute of stereo 16-bit samples: pink noise, a 440 Hz tone and a slow swell."""
    rng = np.random.default_rng(7)
    n = 60 * RATE
    spectrum = np.fft.rfft(rng.standard_normal((CHANNELS, n)), axis=1)
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum[:, 1:] /= np.sqrt(f[1:])
    spectrum[:, 0] = 0
    noise = np.fft.irfft(spectrum, n, axis=1)
    noise *= 0.2 / np.abs(noise).max()
    t = np.arange(n) / RATE
    swell = 0.6 + 0.4 * np.sin(2 * np.pi * t / 20)
    x = noise * swell + 0.1 * np.sin(2 * np.pi * 440 * t)
    return np.round(x.T * 32767).astype(np.int16)


def write_input(path, seconds, minute):
    with sf.SoundFile(path, "w", RATE, CHANNELS, "PCM_16", format="RF64") as f:
        for _ in range(seconds // 60):
            f.write(minute)


def run(argv, out_path):
    """Wall seconds and peak resident bytes of one run, its output in `out_path`. GNU time
    starts it: a child's ru_maxrss keeps the largest resident size of what it was forked from,
    and this process holds far more than the tool."""
    report = out_path + ".time"
    with open(out_path, "wb") as out:
        r = subprocess.run([TIME, "-f", "%e %M", "-o", report, *argv], stdout=out)
    if r.returncode != 0:
        sys.exit(f"{argv[0]} ended with status {r.returncode}")
    with open(report) as f:
        wall, kib = f.read().split()
    return float(wall), int(kib) * 1024


def measure(argv, out_path, rounds):
    runs = [run(argv, out_path) for _ in range(rounds)]
    return statistics.median(r[0] for r in runs), max(r[1] for r in runs)


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def peer_needs(seconds):
    """The bytes the whole-file reader holds at its peak: the interleaved samples, their mono
    mix and the 48 kHz signal, as 32-bit floats, all alive while it resamples."""
    frames = seconds * RATE
    return 4 * (frames * CHANNELS + frames + seconds * 48000)


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", help="the build folder (build/release)")
    ap.add_argument("--rounds", type=int, default=3, help="runs per program on 10 and 60 minutes (10 h: one)")
    ap.add_argument("--tmp", default=None, help="folder for the input files (about 6.4 GB for 10 h)")
    ap.add_argument("--quick", action="store_true", help="1 and 10 minutes only, not the 6.4 GB of 10 hours")
    args = ap.parse_args()
    ours_bin = os.path.join(args.build, "tools/noisetag/noisetag")
    peer_bin = os.path.join(args.build, "tools/noisetag/bench_noisetag_peer")
    if not os.path.exists(TIME):
        sys.exit(f"{TIME} missing (Debian package time)")
    for b in (ours_bin, peer_bin):
        if not os.path.exists(b):
            sys.exit(f"{b} missing: cmake --build {args.build} --target noisetag bench_noisetag_peer")

    minute = minute_of_audio()
    rows = []
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        path = os.path.join(tmp, "in.wav")
        for name, seconds in QUICK_LENGTHS if args.quick else LENGTHS:
            size = seconds * RATE * CHANNELS * 2
            free = shutil.disk_usage(tmp).free
            if free < size + (2 << 30):
                sys.exit(f"{name}: the input needs {size / 1e9:.1f} GB and 2 GB to spare, {free / 1e9:.1f} GB free in {tmp}")
            write_input(path, seconds, minute)
            rounds = args.rounds if seconds <= 3600 else 1
            ours = measure([ours_bin, path], os.path.join(tmp, "ours.txt"), rounds)
            need, have = peer_needs(seconds), available_bytes()
            if need < 0.9 * have:
                peer = measure([peer_bin, path], os.path.join(tmp, "peer.txt"), rounds)
                if not same_bytes(os.path.join(tmp, "ours.txt"), os.path.join(tmp, "peer.txt")):
                    sys.exit(f"{name}: the outputs differ")
                note = "same output"
            else:
                peer = None
                note = f"peer skipped: needs about {need / 1e9:.0f} GB, {have / 1e9:.0f} GB available"
            os.remove(path)
            rows.append((name, seconds, rounds, ours, peer, note))
            print_row(rows[-1])

    print()
    print("| audio | ours: time (x real time), peak memory | peer: time (x real time), peak memory | peer time / ours |")
    print("|---|---|---|---|")
    for name, seconds, rounds, ours, peer, note in rows:
        o = f"{ours[0]:.1f} s ({seconds / ours[0]:.0f}x), {ours[1] / 2**20:.0f} MiB"
        p = f"{peer[0]:.1f} s ({seconds / peer[0]:.0f}x), {peer[1] / 2**20:.0f} MiB" if peer else note
        r = f"{peer[0] / ours[0]:.2f}" if peer else "-"
        print(f"| {name} ({rounds} round{'s' if rounds > 1 else ''}) | {o} | {p} | {r} |")
    first, last = rows[0][3][1], rows[-1][3][1]
    print(f"\nours: peak memory {rows[-1][0]} / {rows[0][0]} = {last / first:.2f} (at most 1.5)")
    slower = [r[0] for r in rows if r[4] and r[4][0] < r[3][0]]
    print("ours no slower than the peer wherever it ran" if not slower else f"ours slower than the peer on: {', '.join(slower)}")


def print_row(row):
    name, seconds, rounds, ours, peer, note = row
    peer_text = f"peer {peer[0]:8.2f} s {peer[1] / 2**20:8.0f} MiB" if peer else note
    print(f"{name:7} ours {ours[0]:8.2f} s {ours[1] / 2**20:6.0f} MiB   {peer_text}", flush=True)


if __name__ == "__main__":
    main()
