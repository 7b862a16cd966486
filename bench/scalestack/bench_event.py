"""A whole event through run_scalestack beside the same steps written with numpy and scipy
(backend/tests/shared/offset_reference.py), and beside another build of the module.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/scalestack/bench_event.py \\
        [--peer-build NAME=/path/to/other/build/release ...] [--repeat 3] [--master-min 60] [--media DIR]

The event: a 1 h 48 kHz stereo master and 20 clips cut from it, 60 s to 600 s long, half
16-bit WAV and half AAC, one of them degraded and measured with the fine pass forced (the
others end at the coarse pass). Each side runs in a process of its own: it prepares the
master at both rates once (not timed, as a run against a master hands them in), checks
every clip against its truth, then times the whole event on 1 thread and on 8 threads
(repeat times each, median and spread). Ratios are reference time / module time; with
--peer-build the same module of another build runs as one more side on the same media.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SHARED = ROOT / "backend" / "tests" / "shared"
sys.path.insert(0, str(SHARED))

import offset_media as om

CLIP_SECONDS = [60 + round(540 * i / 19) for i in range(20)]  # 60 ... 600 s
FINE_CLIP = 3


def make_event(d: Path, master_sec: int):
    master = om.make_master(d / "master.wav", master_sec)
    span = master_sec * om.RATE
    clips = []
    for i, sec in enumerate(CLIP_SECONDS):
        start = (1_000_003 + i * 7_919_993) % (span - sec * om.RATE - 1)
        aac = i % 2 == 1
        out = d / (f"clip{i:02d}.m4a" if aac else f"clip{i:02d}.wav")
        extra = {}
        if aac:
            extra["codec"] = ("-c:a", "aac", "-b:a", "160k")
        if i == FINE_CLIP:
            extra.update(after="volume=-6dB,highpass=f=200,aecho=0.8:0.5:40:0.3", noise_db=-16)
        c = om.cut(master, out, start, sec, **extra)
        clips.append({"path": str(c.path), "truth": c.truth_sec, "seconds": c.seconds, "fine": i == FINE_CLIP})
    return str(master), clips


CHILD = r"""
import json, statistics, sys, time
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, {shared!r})
args = json.loads({args!r})
side, master, clips, repeat = args["side"], args["master"], args["clips"], args["repeat"]
from vontra_ko.modules.corvane import scalestack
from vontra_ko.modules.ingest import audio_input
import offset_reference as ref
for path in [master] + [c["path"] for c in clips]:
    audio_input.register(path, audio_input.AudioSelection(path=path, stream_index=0, map_args=["-map", "0:0"]))
C, F = scalestack.FS_COARSE_HZ, scalestack.FS_FINE_HZ
if side == "reference":
    s = ref.Settings(early_termination_score=args["threshold"])
    coarse, fine = ref.prep_waveform(master, C, s), ref.prep_waveform(master, F, s)
    def one(c):
        return ref.run_scalestack(master, c["path"], clip_duration_sec=c["seconds"], master_coarse=coarse,
                                  master_fine=fine, s=s)
else:
    scalestack.EARLY_TERMINATION_SCORE = args["threshold"]
    coarse, fine = scalestack._prep_waveform(master, C), scalestack._prep_waveform(master, F)
    def one(c):
        return scalestack.run_scalestack(master, c["path"], clip_duration_sec=c["seconds"],
                                         master_mfcc_coarse=coarse, master_mfcc_fine=fine)
def event(threads):
    t = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        results = list(pool.map(one, clips))
    return time.perf_counter() - t, results
out = {{}}
for threads in args["threads"]:
    runs = []
    for _ in range(repeat + 1):
        t, results = event(threads)
        for c, r in zip(clips, results):
            assert r.fine_skipped != c["fine"], (c, r)
            assert abs(r.offset_sec - c["truth"]) <= 1 / (F if c["fine"] else C), (c, r)
        runs.append(t)
    runs = runs[1:]  # the first run warms plans and workspaces
    out[threads] = [statistics.median(runs), min(runs), max(runs)]
print(json.dumps(out))
"""


def calibrate(master, clips):
    """The early-termination score that sends exactly the degraded clip to the fine pass:
    halfway between its coarse score and the lowest of the others'."""
    from vontra_ko.modules.corvane import lagseek, scalestack
    from vontra_ko.modules.ingest import audio_input
    for path in [master] + [c["path"] for c in clips]:
        audio_input.register(path, audio_input.AudioSelection(path=path, stream_index=0, map_args=["-map", "0:0"]))
    sr = scalestack.FS_COARSE_HZ
    m = scalestack._prep_waveform(master, sr)
    scores = [lagseek.find_offset_waveform(m, scalestack._prep_waveform(c["path"], sr), sr).standard_score
              for c in clips]
    fine = scores[FINE_CLIP]
    others = min(s for i, s in enumerate(scores) if i != FINE_CLIP)
    assert fine < others, scores
    return (fine + others) / 2


def run_side(side, pythonpath, master, clips, repeat, threshold, threads):
    args = json.dumps({"side": side, "master": master, "clips": clips, "repeat": repeat,
                       "threshold": threshold, "threads": threads})
    code = CHILD.format(shared=str(SHARED), args=args)
    env = dict(os.environ, PYTHONPATH=pythonpath)
    t = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1]), time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer-build", action="append", default=[], metavar="NAME=FOLDER",
                    help="release build folder of another commit of the module (repeatable)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", default="1,8", help="thread counts, comma-separated")
    ap.add_argument("--master-min", type=int, default=60)
    ap.add_argument("--media", help="folder with media of an earlier run (made when missing)")
    ap.add_argument("--no-reference", action="store_true", help="builds of the module only")
    a = ap.parse_args()
    ours = str(ROOT / "build" / "release" / "python")
    threads = [int(t) for t in a.threads.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(a.media or tmp)
        d.mkdir(parents=True, exist_ok=True)
        index = d / "event.json"
        t = time.perf_counter()
        if index.exists():
            master, clips = json.loads(index.read_text())
        else:
            master, clips = make_event(d, a.master_min * 60)
            index.write_text(json.dumps([master, clips]))
        threshold = calibrate(master, clips)
        print(f"event: {a.master_min} min master, {len(clips)} clips of {CLIP_SECONDS[0]}-{CLIP_SECONDS[-1]} s "
              f"(half AAC; clip {FINE_CLIP} degraded, the only one below the early-termination score "
              f"{threshold:.1f}); ready in {time.perf_counter() - t:.0f} s", flush=True)
        peers = [tuple(p.split("=", 1)) for p in a.peer_build]
        sides = [("module", ours), *((name, str(Path(path) / "python")) for name, path in peers),
                 *([] if a.no_reference else [("reference", ours)])]
        res = {}
        for name, path in sides:
            res[name], wall = run_side("reference" if name == "reference" else "module", path, master, clips,
                                       a.repeat, threshold, threads)
            cells = "   ".join(f"{t} thread{'s' if t > 1 else ''} {res[name][str(t)][0]:7.2f} s "
                                f"({res[name][str(t)][1]:.2f}-{res[name][str(t)][2]:.2f})" for t in threads)
            print(f"  {name:<16} {cells}   [{wall:.0f} s wall, load {os.getloadavg()[0]:.1f}]", flush=True)
        for t in map(str, threads):
            m = res["module"][t][0]
            row = f"  {t} thread{'s' if t != '1' else ''}:"
            if "reference" in res:
                row += f" ratio reference/module {res['reference'][t][0] / m:.2f}x;"
            for name, _ in peers:
                p = res[name][t][0]
                if "reference" in res:
                    row += f" {name} {res['reference'][t][0] / p:.2f}x,"
                row += f" module {p / m:.2f}x faster than {name};"
            print(row.rstrip(";"))


if __name__ == "__main__":
    main()
