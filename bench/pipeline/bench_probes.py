"""ffprobe launches and the warm run's time of the run against a master, beside an earlier
commit's service-layer stand-ins and the system's ffprobe, measured side by side in one run;
and the start-up time of the shipped ffprobe beside the system's.

The generated event of the tests (320 s master, 15 clips) is run once to fill the master
analysis cache; then each side runs it warm in its own interpreter, in alternating rounds:
ffprobe launches per clip (ffprobe is reached through a counting wrapper in QUARN_BIN_DIR),
the wall time and the CPU time of the run and its children. Our side runs this build's Python
tree with the build's shipped ffprobe; the earlier side runs the same tree with the stand-in
files of BASE_COMMIT in place of this tree's and the system's ffprobe (what BASE_COMMIT
shipped); the analysis modules are the same binaries.

Start-up: `ffprobe -version` run one after another, alternating between the two executables,
median wall time of a run.

Run by hand after a release build, from the repository root:

    .venv/bin/python bench/pipeline/bench_probes.py BASE_COMMIT [--rounds 5] [--starts 200]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TREE = ROOT / "build" / "release" / "python"
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

import quoted

ONE_RUN = r"""
import asyncio, json, logging, os, resource, sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from master_event import MasterEvent
from vontra_ko.modules.corvane import pipeline as pl
logging.getLogger("vontra_ko").setLevel(logging.ERROR)
event = json.loads(Path(sys.argv[2]).read_text())
req = pl.PipelineRequest("bench", event["master"], [pl.ClipTask(d, p) for d, p in event["clips"]],
                         project_path=event["project"])
log = Path(os.environ["PROBE_LOG"])
log.write_text("")
t0, r0, c0 = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
asyncio.run(pl.run_pipeline(req, lambda k, p: None))
wall = time.perf_counter() - t0
r1, c1 = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = sum(getattr(b, f) - getattr(a, f) for a, b in ((r0, r1), (c0, c1)) for f in ("ru_utime", "ru_stime"))
print(json.dumps({"wall": wall, "cpu": cpu, "probes": len(log.read_text().splitlines())}))
"""


SHIPPED = ROOT / "build" / "release" / "bin" / "ffprobe"


def counting_bin(folder: Path, log: Path, ffprobe: str) -> Path:
    folder.mkdir()
    os.symlink(shutil.which("ffmpeg"), folder / "ffmpeg")
    probe = folder / "ffprobe"
    probe.write_text(f"#!/bin/sh\necho x >> {quoted.sh(log)}\nexec {quoted.sh(ffprobe)} \"$@\"\n")
    probe.chmod(0o755)
    return folder


def start_up(tools: dict[str, str], starts: int) -> dict[str, float]:
    """Median wall time of `ffprobe -version`, the tools run in turn."""
    times: dict[str, list[float]] = {name: [] for name in tools}
    for _ in range(starts):
        for name, tool in tools.items():
            t0 = time.perf_counter()
            subprocess.run([tool, "-version"], stdout=subprocess.DEVNULL, check=True)
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def base_tree(base: str, work: Path) -> Path:
    """This build's Python tree with BASE's stand-in files where they differ."""
    tree = work / "base-python"
    shutil.copytree(TREE, tree, symlinks=True)
    changed = subprocess.run(["git", "-C", str(ROOT), "diff", "--name-only", base, "HEAD", "--",
                              "backend/standin"], check=True, capture_output=True, text=True).stdout.split()
    for name in changed:
        target = tree / Path(name).relative_to("backend/standin")
        if target.is_symlink() or target.exists():
            target.unlink()
        shown = subprocess.run(["git", "-C", str(ROOT), "show", f"{base}:{name}"], capture_output=True)
        if shown.returncode == 0:
            target.write_bytes(shown.stdout)
    return tree


def one_run(tree: Path, event: Path, env: dict) -> dict:
    """One warm run of the event in its own interpreter: wall, CPU and ffprobe launches."""
    out = subprocess.run([sys.executable, "-c", ONE_RUN, str(ROOT / "backend/tests/shared"), str(event)],
                         env={**env, "PYTHONPATH": str(tree)}, check=True, capture_output=True, text=True,
                         timeout=900).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("base")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--starts", type=int, default=200)
    args = ap.parse_args()
    system = shutil.which("ffprobe")
    started = start_up({"shipped": str(SHIPPED), "system": system}, args.starts)
    print(f"ffprobe -version, median of {args.starts}: shipped {started['shipped'] * 1e3:.1f} ms, "
          f"system {started['system'] * 1e3:.1f} ms, system/shipped {started['system'] / started['shipped']:.1f}")
    sys.path.insert(0, str(TREE))
    from master_event import make_event

    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        log = work / "probes.log"
        env = {**os.environ, "PROBE_LOG": str(log), "VONTRA_CACHE_DIR": str(work / "cache")}
        envs = {"ours": {**env, "QUARN_BIN_DIR": str(counting_bin(work / "bin-ours", log, str(SHIPPED)))},
                "base": {**env, "QUARN_BIN_DIR": str(counting_bin(work / "bin-base", log, system))}}
        ev = make_event(work / "event")
        event = work / "event.json"
        event.write_text(json.dumps({"master": str(ev.master), "project": str(work / "project"),
                                    "clips": [[c.device_id, str(c.path)] for c in ev.clips]}))
        sides = {"ours": TREE, "base": base_tree(args.base, work)}
        one_run(TREE, event, envs["ours"])  # fills the master analysis cache
        got = {name: [] for name in sides}
        for _ in range(args.rounds):
            for name, tree in sides.items():
                got[name].append(one_run(tree, event, envs[name]))
        n = len(ev.clips)
        print(f"warm run of the generated event ({n} clips), {args.rounds} alternating rounds, medians")
        med = {name: {k: statistics.median(r[k] for r in runs) for k in ("wall", "cpu", "probes")}
               for name, runs in got.items()}
        for name, m in med.items():
            print(f"{name:<5} ffprobe launches {m['probes']:5.0f} ({m['probes'] / n:4.2f} per clip)   "
                  f"wall {m['wall']:6.2f} s   cpu {m['cpu']:6.2f} s")
        print(f"base/ours: wall {med['base']['wall'] / med['ours']['wall']:.2f}   "
              f"cpu {med['base']['cpu'] / med['ours']['cpu']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
