"""Benchmark of hallsense beside its numpy/scipy transcription (the tests' oracle), side by side.

Run by hand from the repository root after a release build:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/release/python \\
        .venv/bin/python bench/hallsense/bench_hallsense.py [--minutes 10 60] [--repeat 3]

For each length (48 kHz pairs: white noise as the feed, the microphone a reverberant copy
with 0.6 s decay and a little noise) and each measurement (spectral_signature,
estimate_transfer, estimate_decay_sec, room_features), the module and the transcription run
in turn, each call in its own process after a warm-up call on 5 s of the pair: the median
time and the peak memory the call added to the process (the high-water RSS, reset just
before the call, minus the RSS then: inputs already in memory).
The transcription's Welch estimates hold every segment's spectrum (about 2.8 GB per
spectrum for an hour); the module streams them. A peer run that would not fit in the free
memory is skipped and said so.
"""
import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

SR = 48000
FUNCTIONS = ["spectral_signature", "estimate_transfer", "estimate_decay_sec", "room_features"]
# Rough peak of the transcription per minute of pair, in MB (its per-segment spectra).
PEER_MB_PER_MINUTE = {"spectral_signature": 5, "estimate_transfer": 140,
                      "estimate_decay_sec": 140, "room_features": 140}


def pair(minutes):
    from scipy.signal import oaconvolve
    rng = np.random.default_rng(1)
    n = int(minutes * 60 * SR)
    x = rng.standard_normal(n)
    t = np.arange(int(0.9 * SR)) / SR
    ir = 0.3 * rng.standard_normal(len(t)) * 10 ** (-3 * t / 0.6)
    ir[0] = 1.0
    y = oaconvolve(x, ir)[:n]
    y += 1e-3 * rng.standard_normal(n)
    return x, y


def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak():
    """Starts the high-water mark (VmHWM) again from the current RSS."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child(side, name, minutes):
    x, y = pair(minutes)
    if side == "module":
        from vontra_ko.modules.audio.mix import hallsense as impl
        fn = getattr(impl, name)
    else:
        import hallsense_reference as impl
        fn = {"spectral_signature": impl.spectral_signature,
              "estimate_transfer": impl.estimate_transfer,
              "estimate_decay_sec": lambda a, b, sr: impl.decay_gate(a, b, sr)[0],
              "room_features": impl.room_features}[name]
    # A first call on 5 s of the pair makes what a running service already has (FFT plans of
    # the block and segment lengths, imports, thread start-up) on both sides alike.
    fn(x[:5 * SR], y[:5 * SR], SR)
    reset_peak()
    before = status_mb("VmRSS")
    t0 = time.perf_counter()
    result = fn(x, y, SR)
    seconds = time.perf_counter() - t0
    peak = status_mb("VmHWM")
    summary = result if isinstance(result, (float, type(None))) else None
    if isinstance(result, dict):
        summary = result.get("decay_sec")
    print(json.dumps({"seconds": seconds, "peak_mb": max(0.0, peak - before), "decay": summary}))


def available_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run(side, name, minutes):
    out = subprocess.run([sys.executable, __file__, "--child", side, name, str(minutes)],
                         capture_output=True, text=True, check=True, timeout=3600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, nargs="+", default=[10, 60])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--functions", nargs="+", default=FUNCTIONS)
    parser.add_argument("--child", nargs=3)
    args = parser.parse_args()
    if args.child:
        side, name, minutes = args.child
        child(side, name, float(minutes))
        return
    for minutes in args.minutes:
        repeat = args.repeat if minutes <= 10 else 1
        for name in args.functions:
            mine, theirs = [], []
            for _ in range(repeat):
                mine.append(run("module", name, minutes))
                # Inputs (2 x 8 bytes a sample) plus the transcription's own peak.
                need = 2 * 8 * minutes * 60 * SR / 2**20 + PEER_MB_PER_MINUTE[name] * minutes * 1.5
                if need > available_mb():
                    break
                theirs.append(run("peer", name, minutes))
            m_s = statistics.median(r["seconds"] for r in mine)
            m_mb = max(r["peak_mb"] for r in mine)
            label = f"{name} {minutes:g} min"
            if not theirs:
                print(f"{label:<34} module {m_s:8.2f} s {m_mb:8.0f} MB   peer skipped "
                      f"(needs about {need:.0f} MB, {available_mb():.0f} MB free)")
                continue
            p_s = statistics.median(r["seconds"] for r in theirs)
            p_mb = max(r["peak_mb"] for r in theirs)
            print(f"{label:<34} module {m_s:8.2f} s {m_mb:8.0f} MB   peer {p_s:8.2f} s {p_mb:8.0f} MB"
                  f"   time peer/module {p_s / m_s:6.2f}   memory peer/module {p_mb / max(m_mb, 1):7.1f}"
                  f"   decay {mine[0]['decay']} / {theirs[0]['decay']}", flush=True)


if __name__ == "__main__":
    main()
