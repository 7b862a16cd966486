"""How mixrun's reading of a parameters file grows with its channels: files of 10,000, 40,000
and 80,000 channels (each with a gain, a pan and one designed EQ band) read in alternating
rounds in one run, each row with the median of the rounds and its ratio to the 10,000-channel
file. A reading that grows linearly gives ratios near 4 and 8.

mixrun reads and checks the whole file before it applies anything; the timeline here has no
lanes, so each run then ends with the refusal of the first channel's device. That refusal is
checked, so a row never times a file that was refused while it was being read.

Run by hand after a release build, from the repository root:

    .venv/bin/python bench/mixrun/bench_params.py [--rounds 5] [--mixrun build/release/engine-core/mixrun]
"""

import argparse
import json
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
COUNTS = (10_000, 40_000, 80_000)
TIMELINE = {"schema_version": 1, "generation": "bench", "sample_rate": 48000, "lane0_samples": 0,
            "length_samples": 4800, "lanes": [], "skipped": [], "drops_samples": [], "grid": {"state": "ready"}}


def params_file(folder: Path, count: int) -> Path:
    channel = {"gain_db": -3.0, "pan": 0.25, "eq": [{"type": "peaking", "freq": 3000, "q": 1.4, "gain_db": -2.5}]}
    path = folder / f"params-{count}.json"
    path.write_text(json.dumps({"master": {"trim_db": 0.0},
                                "channels": {f"device-{k:06d}": channel for k in range(count)}}))
    return path


def run_once(mixrun: str, timeline: Path, params: Path, out: Path) -> float:
    t0 = time.perf_counter()
    done = subprocess.run([mixrun, "render", str(timeline), str(out), "--params", str(params)],
                          capture_output=True, text=True, timeout=600)
    seconds = time.perf_counter() - t0
    expected = 'mixrun: --params nomina il device "device-000000", che la timeline non ha\n'
    if done.returncode != 1 or done.stderr != expected:
        raise SystemExit(f"{params.name}: unexpected answer {done.returncode}: {done.stderr!r}")
    return seconds


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mixrun", default=str(ROOT / "build/release/engine-core/mixrun"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="mixrun-params-") as tmp:
        folder = Path(tmp)
        timeline = folder / "timeline.json"
        timeline.write_text(json.dumps(TIMELINE))
        files = {n: params_file(folder, n) for n in COUNTS}
        times = {n: [] for n in COUNTS}
        for _ in range(args.rounds):
            for n in COUNTS:
                times[n].append(run_once(args.mixrun, timeline, files[n], folder / "mix.wav"))
        base = statistics.median(times[COUNTS[0]])
        for n in COUNTS:
            median = statistics.median(times[n])
            size = files[n].stat().st_size / 1e6
            print(f"{n:>7,} channels ({size:5.1f} MB)   {median * 1e3:9.1f} ms   ratio to {COUNTS[0]:,}: "
                  f"{median / base:6.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
