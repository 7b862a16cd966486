"""Throughput of the clockmark and chronology modules beside a pure-Python transcription.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/clockmark/bench_clockmark.py

Each line gives the time per call of the module and of the transcription on the same
inputs, and their ratio (transcription / module: above 1 the module is faster). A small C
loop over libavutil's av_timecode_init_from_string gives a native reference for raw
timecode parsing.
"""

import os
import random
import subprocess
import sys
import tempfile
import timeit
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

import clockmark_reference as ref
from vontra_ko.modules.corvane import chronology as ch
from vontra_ko.modules.corvane import clockmark as cm

rng = random.Random(7)


def best(fn, repeat=5):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def row(what, count, module_fn, peer_fn):
    m, p = best(module_fn), best(peer_fn)
    print(f"{what:<44} {m / count * 1e9:10.0f} ns {p / count * 1e9:10.0f} ns {p / m:7.2f}x")


def timecodes(n):
    out = []
    for _ in range(n):
        kind = rng.random()
        hh, mm, ss = rng.randrange(24), rng.randrange(60), rng.randrange(60)
        if kind < 0.4:
            out.append((f"{hh:02d}:{mm:02d}:{ss:02d}:{rng.randrange(25):02d}", 25.0))
        elif kind < 0.8:
            out.append((f"{hh:02d}:{mm:02d}:{ss:02d};{rng.randrange(30):02d}", 30000 / 1001))
        else:
            out.append((f"{hh:02d}-{mm:02d}:{ss:02d}:{rng.randrange(99):02d}", 29.97))
    return out


def names(n):
    forms = ["C{:04d}.MP4", "IMG_{:04d}.MOV", "A001_{:04d}.MOV", "GX01{:04d}.MP4",
             "DJI_{:04d}.MP4", "Take {} part 2.wav", "notes.txt", "._C{:04d}.MP4"]
    return [rng.choice(forms).format(rng.randrange(10000)) for _ in range(n)]


def devices(mod, n, clips):
    out = []
    for d in range(n):
        base, step = 1.7e9 + d * 1e4, rng.uniform(30, 120)
        out.append([mod.ClockmarkClipMeta(
            f"d{d}c{c}", mod.ClockmarkInfo("", 0, 3600.0 + c * step + rng.uniform(-0.5, 0.5), 25.0, False),
            base + c * step) for c in range(clips)])
    return out


def native_reference(labels):
    """ns per av_timecode_init_from_string in a C loop, or None without a C compiler."""
    src = r"""
#include <stdio.h>
#include <string.h>
#include <time.h>
typedef struct { int num, den; } AVRational;
typedef struct { int start; unsigned flags; AVRational rate; unsigned fps; } AVTimecode;
int av_timecode_init_from_string(AVTimecode *tc, AVRational rate, const char *str, void *log_ctx);
int main(int argc, char **argv) {
    char lines[4096][16]; int n = 0;
    while (n < 4096 && fgets(lines[n], 16, stdin)) { lines[n][strcspn(lines[n], "\n")] = 0; n++; }
    AVTimecode tc; AVRational r = {30000, 1001}; long reps = 200, sink = 0;
    struct timespec a, b; clock_gettime(CLOCK_MONOTONIC, &a);
    for (long k = 0; k < reps; k++)
        for (int i = 0; i < n; i++) sink += av_timecode_init_from_string(&tc, r, lines[i], NULL) + tc.start;
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%f %ld\n", ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / (reps * n), sink);
    return 0;
}
"""
    with tempfile.TemporaryDirectory() as tmp:
        c, exe = Path(tmp) / "tc.c", Path(tmp) / "tc"
        c.write_text(src)
        try:
            subprocess.run(["cc", "-O2", str(c), "-o", str(exe), "-l:libavutil.so.57"],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            return None
        out = subprocess.run([str(exe)], input="\n".join(labels[:4096]), check=True,
                             capture_output=True, text=True).stdout
        return float(out.split()[0])


def main():
    print(f"{'workload':<44} {'module':>13} {'Python':>13} {'ratio':>8}")
    tcs = timecodes(100_000)
    row("parse_timecode (100k, NDF/DF/invalid)", len(tcs),
        lambda: [cm.parse_timecode(t, f) for t, f in tcs],
        lambda: [ref.parse_timecode(t, f) for t, f in tcs])

    ns = names(10_000)
    row("parse_filename_order (10k)", len(ns),
        lambda: [ch.parse_filename_order(n) for n in ns],
        lambda: [ref.parse_filename_order(n) for n in ns])

    mods, refs = devices(cm, 1000, 50), devices(ref, 1000, 50)
    row("classify_clockmark_mode (1000 x 50 clips)", len(mods),
        lambda: [cm.classify_clockmark_mode(d) for d in mods],
        lambda: [ref.classify_clockmark_mode(d) for d in refs])

    anchors = {f"dev{d:03d}": cm.DeviceClockmarkAnchors(
        "free_run", [(t, t + rng.uniform(0, 30)) for t in range(5)]) for d in range(300)}
    row("compute_clockmark_clusters (300 devices)", 1,
        lambda: cm.compute_clockmark_clusters(anchors, 25.0),
        lambda: ref.compute_clockmark_clusters(anchors, 25.0))

    epochs = {f"c{i}": 1.7e9 + i * 60.0 for i in range(10_000)}
    creations = {f"c{i}": 1.7e9 + i * 60.0 - 3.2 + rng.uniform(-0.1, 0.1) for i in range(10_000)}
    row("debias_clockmark_epochs (10k clips)", 1,
        lambda: cm.debias_clockmark_epochs(epochs, creations),
        lambda: ref.debias_clockmark_epochs(epochs, creations))

    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, name in enumerate(names(2000)):
            p = Path(tmp) / f"{i}_{name.lstrip('.')}"
            p.touch()
            paths.append(str(p))
        start = datetime(2000, 1, 1)
        row("build_chronology (2000 files) vs transcription", len(paths),
            lambda: [ch.build_chronology(clip_path=p, master_start=start) for p in paths],
            lambda: [ref.build_chronology(clip_path=p, master_start=start) for p in paths])
        row("build_chronology vs bare stat + fromtimestamp", len(paths),
            lambda: [ch.build_chronology(clip_path=p, master_start=start) for p in paths],
            lambda: [datetime.fromtimestamp(os.stat(p).st_mtime) for p in paths])

    native = native_reference([t for t, f in tcs if ";" in t])
    if native is not None:
        print(f"libavutil av_timecode_init_from_string, C loop: {native:.0f} ns per label")


if __name__ == "__main__":
    main()
