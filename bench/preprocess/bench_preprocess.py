"""Speed and memory of the preprocess module's conditioning and in-process decoding beside
the Python libraries whose behaviour it reproduces, measured side by side in one run:

- highpass_filter      vs scipy.signal.butter + filtfilt + astype(float32)
- normalize_lufs       vs pyloudnorm Meter.integrated_loudness + normalize.loudness
- in-process decode    vs soundfile.read + numpy mean + librosa.resample (48 kHz stereo WAV
                       to the analysis rate; decode_to_mono with the decoder missing)
- highpass_filter on 8 threads vs 1 (the GIL is released while filtering)

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/preprocess/bench_preprocess.py [--quick]

Signals are noise with a rumble and a DC offset, 1, 10 and 60 minutes long (1 and 10 with
--quick) at 8 and 16 kHz. Every case runs in a child process of its own, so each row gives
the median wall time of repeated runs and how far the child's peak resident memory
(getrusage) rose above what it held with its input made; the last column is the ratio
peer/module of the times. Outputs are checked against each other first.
"""

import json
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

QUICK = "--quick" in sys.argv
MINUTES = [1, 10] if QUICK else [1, 10, 60]
RATES = [8000, 16000]
CUTOFF, ORDER, TARGET = 80.0, 4, -23.0


def signal(seconds, sr, seed=1):
    """float32 noise with a rumble and a DC offset, made in chunks so that the input
    itself adds little to the peak memory of a case."""
    rng = np.random.default_rng(seed)
    n = int(seconds * sr)
    out = np.empty(n, np.float32)
    for at in range(0, n, 1 << 20):
        t = np.arange(at, min(n, at + (1 << 20))) / sr
        out[at:at + len(t)] = 0.2 * rng.standard_normal(len(t)) + 0.3 * np.sin(2 * np.pi * 3 * t) + 0.05
    return out


# ---- one case, run in a child process ------------------------------------------------------

def hp_module(x, sr):
    from vontra_ko.modules.corvane import preprocess
    return preprocess.highpass_filter(x, sr, CUTOFF, ORDER)


def hp_scipy(x, sr):
    import scipy.signal
    b, a = scipy.signal.butter(ORDER, CUTOFF / (0.5 * sr), btype="highpass")
    return scipy.signal.filtfilt(b, a, x).astype(np.float32)


def ln_module(x, sr):
    from vontra_ko.modules.corvane import preprocess
    return preprocess.normalize_lufs(x, sr, TARGET)


def ln_pyloudnorm(x, sr):
    import warnings
    import pyloudnorm
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        loudness = pyloudnorm.Meter(sr).integrated_loudness(x)
        return pyloudnorm.normalize.loudness(x, loudness, TARGET).astype(np.float32)


def dec_module(path, sr):
    from vontra_ko.exec import ToolNotFoundError
    from vontra_ko.modules.corvane import preprocess
    from vontra_ko.modules.ingest import audio_input

    def missing():
        raise ToolNotFoundError("ffmpeg")
    preprocess.get_ffmpeg_path = missing
    # A known selection, so that the stand-in resolver does not run ffprobe every time.
    audio_input.register(path, audio_input.AudioSelection(path=path, stream_index=0, map_args=["-map", "0:0"]))
    return preprocess.decode_to_mono(path, sr)[0]


def dec_librosa(path, sr):
    import librosa
    import soundfile
    y, orig = soundfile.read(path, dtype="float32")
    y = np.mean(y, axis=1)
    return librosa.resample(y, orig_sr=orig, target_sr=sr).astype(np.float32)


def hp_threads(x, sr, threads):
    from concurrent.futures import ThreadPoolExecutor
    from vontra_ko.modules.corvane import preprocess
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(lambda _: preprocess.highpass_filter(x, sr, CUTOFF, ORDER), range(8)))


CASES = {"hp_module": hp_module, "hp_scipy": hp_scipy, "ln_module": ln_module,
         "ln_pyloudnorm": ln_pyloudnorm, "dec_module": dec_module, "dec_librosa": dec_librosa}


def child(case):
    kind, minutes, sr, repeat = case["kind"], case["minutes"], case["sr"], case["repeat"]
    if kind.startswith("dec_"):
        arg = case["path"]
    else:
        arg = signal(minutes * 60, sr)
    if kind.startswith("threads_"):
        threads = int(kind.split("_")[1])
        fn = lambda: hp_threads(arg, sr, threads)
    else:
        fn = lambda: CASES[kind](arg, sr)
    base_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    fn()  # warm-up: imports and library set-up
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        fn()
        times.append(time.perf_counter() - began)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - base_mib
    print(json.dumps({"median": statistics.median(times), "peak_mib": peak_mib}))


def run(kind, minutes, sr, repeat, path=None):
    case = json.dumps({"kind": kind, "minutes": minutes, "sr": sr, "repeat": repeat, "path": path})
    out = subprocess.run([sys.executable, __file__, "--child", case], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- the report ------------------------------------------------------------------------------

def check_agreement():
    x = signal(20, 16000)
    a, b = hp_module(x, 16000), hp_scipy(x, 16000)
    assert np.max(np.abs(a - b)) <= 1e-6 * np.max(np.abs(b)), "highpass_filter differs from scipy"
    a, b = ln_module(x, 16000), ln_pyloudnorm(x, 16000)
    np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-7)


def wav(minutes, folder):
    path = Path(folder) / f"stereo{minutes}.wav"
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"anoisesrc=color=pink:sample_rate=48000:duration={minutes * 60}:seed=5",
                    "-ac", "2", "-c:a", "pcm_s16le", str(path)], check=True)
    return str(path)


def line(what, ours, peer):
    ratio = peer["median"] / ours["median"]
    print(f"{what:<34} module {ours['median'] * 1e3:8.1f} ms +{ours['peak_mib']:5.0f} MiB   "
          f"peer {peer['median'] * 1e3:8.1f} ms +{peer['peak_mib']:5.0f} MiB   x{ratio:6.2f}")


def main():
    check_agreement()
    for sr in RATES:
        for minutes in MINUTES:
            repeat = 5 if minutes < 60 else 2
            line(f"highpass_filter {minutes:3d} min {sr // 1000:2d} kHz",
                 run("hp_module", minutes, sr, repeat), run("hp_scipy", minutes, sr, repeat))
    for sr in RATES:
        for minutes in MINUTES:
            repeat = 5 if minutes < 60 else 2
            line(f"normalize_lufs  {minutes:3d} min {sr // 1000:2d} kHz",
                 run("ln_module", minutes, sr, repeat), run("ln_pyloudnorm", minutes, sr, repeat))
    with tempfile.TemporaryDirectory() as folder:
        for minutes in MINUTES[:2]:
            path = wav(minutes, folder)
            for sr in RATES:
                repeat = 3
                line(f"in-process decode {minutes:2d} min -> {sr // 1000:2d} kHz",
                     run("dec_module", minutes, sr, repeat, path), run("dec_librosa", minutes, sr, repeat, path))
    one = run("threads_1", 10, 16000, 3)
    eight = run("threads_8", 10, 16000, 3)
    print(f"highpass_filter x8 calls, 10 min 16 kHz: 1 thread {one['median'] * 1e3:.0f} ms, "
          f"8 threads {eight['median'] * 1e3:.0f} ms (x{one['median'] / eight['median']:.2f})")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(json.loads(sys.argv[2]))
    else:
        main()
