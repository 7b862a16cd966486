"""Speed of run_scalestack beside the same steps written with numpy, scipy and pyloudnorm
(backend/tests/shared/offset_reference.py), on the same files in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/scalestack/bench_scalestack.py [--quick]

Media (made by ffmpeg in a temporary folder): a 10-minute 48 kHz stereo master, clips of
1 and 5 minutes cut from it, clean and degraded (gain, high-pass, echo, added noise), and a
5-minute clip searched through the probe consensus. Both sides get the master signals
prepared once, as the run against a master hands them in. Degraded clips are measured
with the fine pass forced (early termination off). Each row gives the median and spread
of warm runs per side and the ratio reference/module; results are checked alike first.
Then throughput over 16 one-minute clips with 1, 4 and 8 threads, and the peak resident
memory of one fine-pass search in a fresh process per side. Audio selections are
registered with the stand-in resolver up front, so that it does not run ffprobe before
every decode (a service-layer cost the reference does not pay either).
"""

import dataclasses
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

import offset_media as om
import offset_reference as ref
from vontra_ko.modules.corvane import manytest, scalestack
from vontra_ko.modules.ingest import audio_input

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 5
MASTER_SEC = 180 if QUICK else 600
LONG_SEC, PROBE_SEC = 120.0, 20.0   # a 5-minute clip gets three 20 s probes

C, F = scalestack.FS_COARSE_HZ, scalestack.FS_FINE_HZ
BASE = ref.Settings(long_clip_threshold_sec=LONG_SEC, probe_length_sec=PROBE_SEC)
scalestack.LONG_CLIP_THRESHOLD_SEC = manytest.LONG_CLIP_THRESHOLD_SEC = LONG_SEC
manytest.PROBE_LENGTH_SEC = PROBE_SEC


def register_audio(path):
    # The stand-in resolver would otherwise run ffprobe on every decode: a service-layer
    # cost that the reference pipeline does not pay either.
    audio_input.register(path, audio_input.AudioSelection(path=path, stream_index=0,
                                                          map_args=["-map", "0:0"]))


def make_media(d):
    master = om.make_master(d / "master.wav", MASTER_SEC)
    degrade = dict(after="volume=-6dB,highpass=f=200,aecho=0.8:0.5:40:0.3", noise_db=-16)
    five = 120 if QUICK else 300
    cases = {
        "clean 1 min": (om.cut(master, d / "c1.wav", 2_345_678, 60), None, False),
        f"clean {five // 60} min": (om.cut(master, d / "c5.wav", 4_800_003, five), None, False),
        "degraded 1 min, fine": (om.cut(master, d / "d1.wav", 1_234_567, 60, **degrade), None, True),
        f"degraded {five // 60} min, fine": (om.cut(master, d / "d5.wav", 7_654_321, five, **degrade), None, True),
    }
    if not QUICK:
        clip = om.cut(master, d / "long.wav", 9_000_000, 300)
        cases["consensus 5 min"] = (clip, clip.seconds, False)
    singles = [om.cut(master, d / f"s{i}.wav", 300_000 + i * 1_100_017, 60, **(degrade if i % 2 else {}))
               for i in range(8)]
    for path in [master, *(c.path for c, _, _ in cases.values()), *(c.path for c in singles)]:
        register_audio(path)
    return master, cases, singles


def timing(fn):
    fn()  # warm
    runs = []
    for _ in range(REPEAT):
        t = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t)
    return statistics.median(runs), min(runs), max(runs)


def module_call(master, coarse, fine, clip, duration, force_fine):
    def call():
        saved = scalestack.EARLY_TERMINATION_SCORE
        if force_fine:
            scalestack.EARLY_TERMINATION_SCORE = float("inf")
        try:
            return scalestack.run_scalestack(master, clip.path, clip_duration_sec=duration,
                                             master_mfcc_coarse=coarse, master_mfcc_fine=fine)
        finally:
            scalestack.EARLY_TERMINATION_SCORE = saved
    return call


def reference_call(master, coarse, fine, clip, duration, force_fine):
    s = dataclasses.replace(BASE, early_termination_score=float("inf")) if force_fine else BASE
    return lambda: ref.run_scalestack(master, clip.path, clip_duration_sec=duration,
                                      master_coarse=coarse, master_fine=fine, s=s)


def check_alike(got, want, clip):
    assert (got.fine_skipped, got.consensus_quality) == (want.fine_skipped, want.consensus_quality), (got, want)
    rate = C if got.fine_skipped else F
    assert abs(got.offset_sec - want.offset_sec) <= 0.01 / rate, (got, want)
    assert abs(got.offset_sec - clip.truth_sec) <= 1 / rate, (got, clip)


def throughput(fn, items, threads):
    t = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(fn, items))
    return len(items) / (time.perf_counter() - t)


RSS_CHILD = r"""
import sys
sys.path.insert(0, {tests!r})
import offset_reference as ref
from vontra_ko.modules.corvane import scalestack
from vontra_ko.modules.ingest import audio_input
master, clip, side = {master!r}, {clip!r}, {side!r}
for path in (master, clip):
    audio_input.register(path, audio_input.AudioSelection(path=path, stream_index=0, map_args=["-map", "0:0"]))
if side == "module":
    scalestack.EARLY_TERMINATION_SCORE = float("inf")
    scalestack.run_scalestack(master, clip)
else:
    import dataclasses
    ref.run_scalestack(master, clip, s=dataclasses.replace(ref.Settings(), early_termination_score=float("inf")))
# VmHWM belongs to this process image; ru_maxrss would carry the parent's over exec.
print(next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")))
"""


def peak_rss_mib(master, clip, side):
    code = RSS_CHILD.format(tests=str(ROOT / "backend" / "tests" / "shared"), master=str(master),
                            clip=str(clip), side=side)
    out = subprocess.run([sys.executable, "-c", code], check=True, env=os.environ,
                         capture_output=True, text=True).stdout
    return int(out.split()[-1]) / 1024


def main():
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        t = time.perf_counter()
        master, cases, singles = make_media(d)
        print(f"media: {MASTER_SEC // 60} min master, {len(cases)} cases, "
              f"made in {time.perf_counter() - t:.1f} s", flush=True)

        t = time.perf_counter()
        coarse, fine = scalestack._prep_waveform(master, C), scalestack._prep_waveform(master, F)
        prep_module = time.perf_counter() - t
        t = time.perf_counter()
        r_coarse, r_fine = ref.prep_waveform(master, C, BASE), ref.prep_waveform(master, F, BASE)
        prep_ref = time.perf_counter() - t
        print(f"{'master, both rates (once)':<28} module {prep_module * 1e3:8.0f} ms"
              f"   reference {prep_ref * 1e3:8.0f} ms   {prep_ref / prep_module:5.2f}x", flush=True)

        for name, (clip, duration, force_fine) in cases.items():
            mod = module_call(master, coarse, fine, clip, duration, force_fine)
            rfn = reference_call(master, r_coarse, r_fine, clip, duration, force_fine)
            check_alike(mod(), rfn(), clip)
            m_med, m_lo, m_hi = timing(mod)
            r_med = timing(rfn)[0]
            print(f"{name:<28} module {m_med * 1e3:8.0f} ms ({m_lo * 1e3:.0f}-{m_hi * 1e3:.0f})"
                  f"   reference {r_med * 1e3:8.0f} ms   {r_med / m_med:5.2f}x", flush=True)

        items = (singles * 2)[:16]
        mod = lambda c: scalestack.run_scalestack(master, c.path, master_mfcc_coarse=coarse,
                                                  master_mfcc_fine=fine)
        rfn = lambda c: ref.run_scalestack(master, c.path, master_coarse=r_coarse,
                                           master_fine=r_fine, s=BASE)
        for threads in (1, 4, 8):
            m_tp, r_tp = throughput(mod, items, threads), throughput(rfn, items, threads)
            print(f"{'16 clips, %d thread%s' % (threads, 's' if threads > 1 else ''):<28}"
                  f" module {m_tp:8.2f} clips/s   reference {r_tp:6.2f} clips/s   {m_tp / r_tp:5.2f}x",
                  flush=True)

        clip = next(c for c, _, forced in cases.values() if forced).path
        m_rss, r_rss = peak_rss_mib(master, clip, "module"), peak_rss_mib(master, clip, "reference")
        print(f"{'peak RSS, fine pass, fresh':<28} module {m_rss:8.0f} MiB   reference {r_rss:6.0f} MiB")


if __name__ == "__main__":
    main()
