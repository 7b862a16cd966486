"""The wall state's hot calls beside a plain-Python transcription of the same steps, in one run.

parse_cube of a 65³ cube text and program_shot_at lookups on 10^4 program spans: the C++
timings come from bench_video_wall (cmake --build build/release --target bench_video_wall),
the Python ones from the transcription below, measured in alternating rounds.

    python bench/video_wall/side_by_side.py [build/release]
"""
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
EXE = os.path.join(BUILD, "bench", "bench_video_wall")
if not os.path.exists(EXE):
    EXE = os.path.join(BUILD, "src", "video", "bench_video_wall")
WS = set(map(chr, [*range(9, 14), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def triple(tokens, label):
    if len(tokens) != 3:
        raise ValueError(f"{label} must have three numbers")
    v = [float(t) for t in tokens]
    if not all(math.isfinite(x) for x in v):
        raise ValueError(f"{label} must have finite numbers")
    return v


def parse_cube(text):
    size = None
    rows = []
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        line = line.strip("".join(WS))
        if not line or line.startswith("#"):
            continue
        tok = line.split()
        key = tok[0].upper()
        if key == "LUT_3D_SIZE":
            size = int(tok[1])
        elif key in ("DOMAIN_MIN", "DOMAIN_MAX", "TITLE") or tok[0][0].isalpha():
            continue
        else:
            rows.append(triple(tok, "row"))
    if len(rows) != size ** 3:
        raise ValueError("rows")
    out = []
    for r in rows:
        out.extend((r[0], r[1], r[2], 1.0))
    return out


def program_shot_at(spans, position, filt):
    if not spans:
        return None
    rate = spans[0][5] if math.isfinite(spans[0][5]) and spans[0][5] > 0 else 25.0
    frame = math.floor((position + 0.5) * rate / 48000)
    sf = lambda s: round_half_away(rate * s[1] / 48000)
    ef = lambda s: round_half_away(rate * s[2] / 48000)
    pick = next((s for s in spans if sf(s) <= frame < ef(s)), None)
    if pick is None:
        pick = spans[0] if frame < sf(spans[0]) else spans[-1]
    if filt is not None and pick[0] != filt:
        pick = next((s for s in reversed(spans) if s[0] == filt and sf(s) <= frame), None)
        if pick is None:
            pick = next((s for s in spans if s[0] == filt), None)
        if pick is None:
            return None
    s0, s1 = sf(pick), ef(pick)
    a, b = pick[3], pick[4]
    scale = 1.0
    if s1 - s0 > 0 and math.isfinite(a) and a > 0 and math.isfinite(b) and b > 0:
        t = (0 if frame < s0 else min(frame, s1 - 1) - s0) / (s1 - s0)
        scale = a + t * (b - a)
    return pick[0], scale


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def native(*args):
    return float(subprocess.run([EXE, *map(str, args)], check=True, capture_output=True, text=True, timeout=600).stdout) / 1e3


def main():
    rng = random.Random(1)
    n = 65
    text = "LUT_3D_SIZE 65\n" + "".join(f"{rng.random():.6f} {rng.random():.6f} {rng.random():.6f}\n" for _ in range(n ** 3))
    with tempfile.NamedTemporaryFile("w", suffix=".cube", delete=False) as f:
        f.write(text)
    try:
        mine, theirs = [], []
        for _ in range(3):
            mine.append(native("cube", f.name, 5))
            t0 = time.perf_counter()
            parse_cube(text)
            theirs.append(time.perf_counter() - t0)
        row("parse_cube 65^3", statistics.median(mine), statistics.median(theirs))
    finally:
        os.unlink(f.name)

    spans_n, lookups = 10_000, 200
    spans = [("camB" if i % 2 else "camA", i * 96000, (i + 1) * 96000, 1.0, 1.5, 25.0) for i in range(spans_n)]
    mine, theirs = [], []
    for _ in range(3):
        mine.append(native("shots", spans_n, lookups))
        t0 = time.perf_counter()
        for k in range(lookups):
            program_shot_at(spans, (k * 7919 % spans_n) * 96000 + 4800, None if k % 3 else "camA")
        theirs.append(time.perf_counter() - t0)
    row(f"program_shot_at x{lookups}, {spans_n} spans", statistics.median(mine), statistics.median(theirs))


def row(name, module_s, peer_s):
    print(f"{name:<44} module {module_s * 1e3:10.3f} ms   peer {peer_s * 1e3:10.3f} ms   peer/module {peer_s / module_s:7.1f}")


if __name__ == "__main__":
    main()
