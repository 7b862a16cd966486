"""Benchmark of the light beat detector beside the librosa pipeline it replaces, side by side.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/beatgrid/bench_light.py [--minutes 10 60]

For each length, a seeded house-like mix (10-minute loops joined end to end) is written to
a temporary .npy file, and each side runs in a fresh process of its own that loads it:
- the stages onset_envelope, sub_flux_and_low and dp_beats, then the whole pipeline
  (_detect_array, with the service stand-ins), each timed once after one warm-up call of
  every librosa kernel (numba's compilation is left out);
- the peak memory above the loaded signal (the process's peak resident size, restarted
  once the signal is loaded).
The peer is the reference statement in backend/tests/shared/light_reference.py on librosa
0.11.0, with the same chunking and the same stand-ins. The run prints both sides' times,
peer / ours, the envelopes' largest differences and whether beats and downbeats agree.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "backend", "tests", "shared"))
import beat_synth
import light_reference as ref
from vontra_ko.modules.corvane.beatgrid_engine import frontend, light, regions, result, tempo


def mix(minutes, seed=0):
    parts = []
    for k in range(max(1, round(minutes / 10))):
        song = beat_synth.house_loop(bars=320, breakdown=(128, 144), seed=seed + k)
        parts.append(song["y"])
    return np.concatenate(parts)[: int(minutes * 60 * 22050)]


def peer_detect(y, sr):
    """The pipeline on the reference stages, with the same service calls as ours."""
    duration = len(y) / sr
    env = ref.onset_envelope(y)
    sub, low = ref.sub_flux_and_low(y)
    bands_arr = frontend.band_envelopes(y, hop_s=0.1)
    curve = tempo.tempo_curve_acf(env, 22050, 128)
    mixed = (env / (np.std(env) + 1e-9) + 1.5 * sub / (np.std(sub) + 1e-9)).astype(np.float32)
    raw = ref.dp_beats(mixed, curve)
    regs = regions.merge_regions_max(regions.region_confidence(raw, env, ref.FPS),
                                     regions.region_confidence(raw, sub, ref.FPS))
    down = ref.heuristic_downbeats(raw, low)
    keep = raw - 0.024 >= 0.0
    beats = [float(b) for b in raw[keep] - 0.024]
    beat_set = set(beats)
    downbeats = [float(d - 0.024) for d in down if float(d - 0.024) in beat_set]
    return result.EngineResult(
        beats=beats, downbeats=downbeats, duration_seconds=duration,
        tempo_curve=tempo.tempo_curve_from_beats(np.asarray(beats, np.float64), duration),
        regions=regs, blocks=regions.blocks_from_downbeats(downbeats, bars=16),
        bands=result.make_bands(bands_arr, rate_hz=10.0), bias_ms=-24.0, profile="light",
        confidence=regions.confidence_from_regions(regs), detector="librosa-2.0")


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def reset_peak():
    """Restarts the process's peak resident size at its current size; returns that size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kib("VmRSS")


def timed(fn, *args):
    t = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - t, out


def one_side(side, path):
    warnings.simplefilter("ignore")
    y = np.load(path)
    if side != "ours":
        # numba compiles the tracker's kernels on first use: warm both precisions up.
        for dtype in (np.float32, np.float64):
            ref.dp_beats(np.random.default_rng(0).random(2000).astype(dtype), np.full(2000, 120.0, dtype))
    base = reset_peak()
    stages = {}
    if side == "ours":
        fns = (light.onset_envelope, light.sub_flux_and_low, light.dp_beats, light._detect_array)
    else:
        fns = (ref.onset_envelope, ref.sub_flux_and_low, ref.dp_beats, peer_detect)
    stages["onset_envelope"], env = timed(fns[0], y)
    stages["sub_flux_and_low"], (sub, low) = timed(fns[1], y)
    curve = tempo.tempo_curve_acf(env, 22050, 128)
    mixed = (env / (np.std(env) + 1e-9) + 1.5 * sub / (np.std(sub) + 1e-9)).astype(np.float32)
    stages["dp_beats"], beats = timed(fns[2], mixed, curve)
    del env, sub, low, mixed
    stages["_detect_array"], res = timed(fns[3], y, 22050)
    peak = status_kib("VmHWM") - base
    np.save(path + f".{side}.npy", np.concatenate([light.onset_envelope(y), *light.sub_flux_and_low(y)])
            if side == "ours" else np.concatenate([ref.onset_envelope(y), *ref.sub_flux_and_low(y)]))
    print(json.dumps({"stages": stages, "rss_mib": peak / 1024, "beats": res.beats,
                      "downbeats": res.downbeats, "tracked": [float(b) for b in beats]}))


def run(minutes):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mix.npy")
        y = mix(minutes)
        np.save(path, y)
        n = len(y) // 128 + 1
        del y
        out = {}
        for side in ("ours", "librosa"):
            text = subprocess.run([sys.executable, __file__, "--one", side, path], capture_output=True, text=True,
                                  check=True).stdout
            out[side] = json.loads(text.strip().splitlines()[-1])
        ours_env, peer_env = np.load(path + ".ours.npy"), np.load(path + ".librosa.npy")
    o, p = out["ours"], out["librosa"]
    print(f"{minutes} min mix ({n} frames)")
    for stage in o["stages"]:
        a, b = o["stages"][stage], p["stages"][stage]
        print(f"   {stage:<18} ours {a:8.3f} s   librosa {b:8.3f} s   librosa/ours {b / a:6.2f}")
    print(f"   peak memory above the signal: ours {o['rss_mib']:.0f} MiB, librosa {p['rss_mib']:.0f} MiB")
    names = ("onset", "flux", "low")
    for k, name in enumerate(names):
        a, b = ours_env[k * n:(k + 1) * n], peer_env[k * n:(k + 1) * n]
        print(f"   {name:<6} largest difference {np.max(np.abs(a - b)):.3g} (largest value {np.max(np.abs(b)):.3g})")
    print(f"   tracked beats equal: {o['tracked'] == p['tracked']} ({len(o['tracked'])}); "
          f"pipeline beats equal: {o['beats'] == p['beats']}, downbeats equal: {o['downbeats'] == p['downbeats']}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        one_side(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, nargs="+", default=[10, 60])
    for minutes in parser.parse_args().minutes:
        run(minutes)


if __name__ == "__main__":
    main()
