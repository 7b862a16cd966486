"""Speed of the placement gates beside the plain-Python statement of the tests, and of the
gate driver's probing with real ffprobe beside a plain Python pool and xargs.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/faithcheck/bench_faithcheck.py [--quick]

Gates: 50,000 records over 200 devices (each device on its own clock, 5% of clips off
it, neighbours overlapping now and then); each row gives the median of repeated runs on
fresh copies of the records, the reference's time and the ratio reference/module, after
checking that both leave the same records and return the same ones.

Driver: 200 records over 5 devices, each with a media file made by ffmpeg, probed on 8
threads; beside it (a) ThreadPoolExecutor(8) over subprocess.run with the same command
and (b) xargs -P8 -n1 ffprobe with the same arguments.
"""

import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "corvane" / "faithcheck"))

import reference as ref
from support import Rec, thresholds
from vontra_ko.modules.corvane import faithcheck, trackbunch

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7
E = 1_700_000_000.0
ENTRIES = "format_tags:stream=sample_rate,r_frame_rate,codec_type:stream_tags=creation_time,timecode"


def records(n, devices, rng):
    out = []
    for i in range(n):
        dev = i % devices
        offset = rng.uniform(-30, 3600)
        dur = rng.choice([None, 5.0, 30.0, 120.0, 600.0])
        ct = E + 1000.0 * dev + offset + (rng.uniform(-300, 300) if rng.random() < 0.05 else 0.0)
        out.append(Rec(f"c{i}", f"d{dev}",
                       rng.choice(["auto_accepted"] * 5 + ["pending_review", "timestamp_positioned",
                                                           "manual_override", "failed"]),
                       offset, dur, standard_score=rng.choice([2.0, 8.0, 15.0, 30.0]),
                       creation_time=ct if rng.random() < 0.9 else None))
    return out


def timed(run, base):
    """Median seconds of run(copy) over fresh copies of `base`, and the last result."""
    times, out = [], None
    for _ in range(REPEAT):
        copy = [Rec(**vars(r)) for r in base]
        t0 = time.perf_counter()
        out = run(copy)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def outcome(copy, returned):
    index = {id(r): i for i, r in enumerate(copy)}
    return [vars(r) for r in copy], [index[id(r)] for r in returned]


def gate_rows():
    rng = random.Random(5)
    base = records(10_000 if QUICK else 50_000, 200, rng)
    table = {r.clip_id: r.creation_time for r in base}
    cfg = ref.Cfg()
    seam = trackbunch.SEAM_TOLERANCE_FRAMES
    gates = [
        ("coverage gate", lambda rs: faithcheck.apply_coverage_gate(rs, 1800.0),
         lambda rs: ref.apply_coverage_gate(rs, 1800.0, cfg)),
        ("clock gate", lambda rs: faithcheck.apply_clock_gate(rs, table, 1800.0),
         lambda rs: ref.apply_clock_gate(rs, table, 1800.0, cfg)),
        ("export clock evidence", lambda rs: list(faithcheck.export_clock_evidence(rs, table)),
         lambda rs: list(ref.export_clock_evidence(rs, table))),
        ("prior-consistency gate", lambda rs: faithcheck.apply_prior_consistency_gate(rs, table, 25.0),
         lambda rs: ref.apply_prior_consistency_gate(rs, table)),
        ("same-device overlap gate", lambda rs: faithcheck.apply_same_device_overlap_gate(rs, 25.0),
         lambda rs: ref.apply_same_device_overlap_gate(rs, 25.0, seam)),
    ]
    print(f"gates on {len(base)} records over 200 devices (median of {REPEAT})")
    with thresholds(cfg):
        for name, module_fn, ref_fn in gates:
            copy_m = [Rec(**vars(r)) for r in base]
            copy_r = [Rec(**vars(r)) for r in base]
            got, want = module_fn(copy_m), ref_fn(copy_r)
            if name == "export clock evidence":
                assert got == want
            else:
                assert outcome(copy_m, got) == outcome(copy_r, want), name
            t_mod, _ = timed(module_fn, base)
            t_ref, _ = timed(ref_fn, base)
            print(f"  {name:<26} module {t_mod * 1e3:8.2f} ms   reference {t_ref * 1e3:8.2f} ms"
                  f"   {t_ref / t_mod:5.1f}x", flush=True)


def make_media(folder, count):
    paths = []
    for i in range(count):
        path = folder / f"dev{i}.mov"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25",
                        "-t", "0.5", "-c:v", "libx264", "-preset", "ultrafast", "-timecode", "01:00:00:00",
                        "-metadata", f"creation_time=2023-07-14T19:0{i}:11Z", str(path)],
                       check=True, stdin=subprocess.DEVNULL)
        paths.append(str(path))
    return paths


def driver_rows():
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        print("driver: ffmpeg not installed, skipped")
        return
    ffprobe = shutil.which("ffprobe")
    n = 80 if QUICK else 200
    with tempfile.TemporaryDirectory() as tmp:
        media = make_media(Path(tmp), 5)
        base = [Rec(f"c{i}", f"d{i % 5}", "auto_accepted", 10.0 * (i // 5), 10.0) for i in range(n)]
        paths = {r.clip_id: media[i % 5] for i, r in enumerate(base)}
        argv = [ffprobe, "-v", "quiet", "-print_format", "json", "-show_entries", ENTRIES]

        def module_run():
            faithcheck.apply_faithcheck([Rec(**vars(r)) for r in base], paths, 10_000.0)

        def pool_run():
            def one(path):
                return subprocess.run(argv + [path], capture_output=True, text=True, timeout=10,
                                      stdin=subprocess.DEVNULL).stdout
            with ThreadPoolExecutor(max_workers=8) as ex:
                list(ex.map(one, [paths[r.clip_id] for r in base]))

        def xargs_run():
            subprocess.run(["xargs", "-P8", "-n1", *argv],
                           input="\n".join(paths[r.clip_id] for r in base), text=True,
                           capture_output=True, check=True)

        print(f"driver: {n} probes with real ffprobe on 8 threads (median of {REPEAT})")
        with thresholds(ref.Cfg()):
            rows = [("apply_faithcheck", module_run), ("ThreadPoolExecutor + subprocess", pool_run),
                    ("xargs -P8", xargs_run)]
            first = None
            for name, fn in rows:
                fn()
                runs = []
                for _ in range(REPEAT):
                    t0 = time.perf_counter()
                    fn()
                    runs.append(time.perf_counter() - t0)
                med = statistics.median(runs)
                first = first or med
                print(f"  {name:<32} {med * 1e3:8.1f} ms   {med / first:5.2f} of apply_faithcheck",
                      flush=True)


if __name__ == "__main__":
    gate_rows()
    driver_rows()
