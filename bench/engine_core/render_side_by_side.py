"""The render path beside an earlier commit of the engine, built side by side and measured in
one run: 16 lanes on one core, the full chain (8 EQ bands per channel, engaged lane limiters,
envelope, pan, master) and the plain mix (no lane EQ, no lane limiter), as the real-time
factor per 512-frame block. The two builds run in alternating rounds pinned to the same core;
each row gives the median of the rounds and the ratio.

The earlier commit is checked out in a temporary worktree and built with this tree's
bench_render.cpp (the harness is the same, only the engine differs).

    python3 bench/engine_core/render_side_by_side.py BASE_COMMIT [--rounds 7] [--blocks 1500] [--core 2]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BLOCK_S = 512 / 48000


def build(tree: Path, build_dir: Path) -> Path:
    subprocess.run(["cmake", "-S", str(tree), "-B", str(build_dir), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    f"-DPython_EXECUTABLE={ROOT / '.venv/bin/python'}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "bench_render", "-j4"], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "engine-core" / "bench_render"


def mean_ns(exe: Path, core: int, blocks: int, plain: bool) -> float:
    argv = ["taskset", "-c", str(core), str(exe), "--lanes", "16", "--blocks", str(blocks)]
    if plain:
        argv.append("--plain")
    out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=600).stdout
    return float(out.split()[0])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("base")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--blocks", type=int, default=1500)
    ap.add_argument("--core", type=int, default=2)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="render-side-"))
    base_tree = work / "base"
    try:
        subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", str(base_tree), args.base],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copy(ROOT / "bench/engine_core/bench_render.cpp", base_tree / "bench/engine_core/bench_render.cpp")
        ours = build(ROOT, work / "ours")
        theirs = build(base_tree, work / "theirs")
        print(f"16 lanes, one core (cpu {args.core}), 512-frame blocks; {args.rounds} alternating rounds of "
              f"{args.blocks} blocks; real-time factor = block duration / mean time per block")
        for name, plain in (("full chain", False), ("plain mix", True)):
            mine, base = [], []
            for _ in range(args.rounds):
                mine.append(mean_ns(ours, args.core, args.blocks, plain))
                base.append(mean_ns(theirs, args.core, args.blocks, plain))
            m, b = statistics.median(mine), statistics.median(base)
            print(f"{name:<11} ours {m / 1e3:8.1f} us  RT {BLOCK_S * 1e9 / m:7.1f}x   "
                  f"base {b / 1e3:8.1f} us  RT {BLOCK_S * 1e9 / b:7.1f}x   base/ours {b / m:5.2f}")
    finally:
        subprocess.run(["git", "-C", str(ROOT), "worktree", "remove", "--force", str(base_tree)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
