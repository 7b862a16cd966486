"""dialscan on one picture, on a quiet machine and with every core kept busy, run by hand:

    python3 bench/tools/bench_dialscan_load.py build/release [--rounds 5] [--per-core 2]

One 640x200 JPEG of a drawn timecode in a folder of its own, read by dialscan as a user runs it
(OMP_THREAD_LIMIT unset): the median wall time of `--rounds` runs with nothing else started,
then of as many runs while `--per-core` busy loops per core run beside it (the peer is the
same program on the quiet machine). Prints both and loaded / quiet. A run that takes more than
`--limit` seconds is stopped and counted as that long. `--dialscan PATH` measures another build
of the program (one made before a change, say)."""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "dialscan", "tests"))
import filmed_counter

ENV = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}


def picture(folder):
    draw = (f"drawtext=fontfile={filmed_counter.FONT}:timecode='00\\:12\\:34\\:05':rate=25:fontsize=64:"
            "fontcolor=black:x=60:y=60")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=white:s=640x200:d=0.04", "-vf", draw,
                    "-frames:v", "1", "-q:v", "2", os.path.join(folder, "f001.jpg")], check=True, timeout=60)


def runs(tool, folder, rounds, limit):
    """Wall seconds of each run (`limit` for one stopped there)."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        try:
            done = subprocess.run([tool, folder], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV,
                                  timeout=limit, check=False)
            if done.returncode != 0 or b"12:34" not in done.stdout:
                sys.exit(f"dialscan failed (status {done.returncode}): {done.stdout[:200]!r}")
            times.append(time.perf_counter() - t0)
        except subprocess.TimeoutExpired:
            times.append(limit)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--dialscan")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--per-core", type=int, default=2)
    ap.add_argument("--limit", type=float, default=600.0)
    args = ap.parse_args()
    tool = args.dialscan or os.path.join(args.build, "tools", "dialscan", "dialscan")
    cores = os.cpu_count() or 1
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as folder:
        picture(folder)
        quiet = runs(tool, folder, args.rounds, args.limit)
        loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"], start_new_session=True)
                 for _ in range(cores * args.per_core)]
        try:
            time.sleep(1.0)  # the loops have the cores before the first run starts
            loaded = runs(tool, folder, args.rounds, args.limit)
        finally:
            for p in loops:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
    q, l = statistics.median(quiet), statistics.median(loaded)
    print(f"dialscan, one 640x200 picture, median of {args.rounds} (load average before: "
          f"{load:.0f} on {cores} cores)")
    print(f"  quiet            {q:8.2f} s   (runs: {', '.join(f'{t:.2f}' for t in quiet)})")
    print(f"  {cores * args.per_core:3d} busy loops   {l:8.2f} s   (runs: {', '.join(f'{t:.2f}' for t in loaded)})")
    print(f"  loaded / quiet   {l / q:8.1f}")


if __name__ == "__main__":
    main()
