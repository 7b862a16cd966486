"""Speed of the envelope placement gate beside its plain Python/numpy statement (peer.py),
measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/seatcheck/bench_seatcheck.py [--quick]

1. rms_envelope of 2 h of float32 at 8 kHz (env_hz 50) beside the numpy expression: time,
   peak memory added by the call (measured in a fresh process each), and the throughput
   of 8 threads calling at once over 1 (on a quarter hour each).
2. compute_placement_ncc of a 30k-frame clip in a 360k-frame reference, tol 5.
3. apply_seatcheck then refine_rescued_placements over 600 records on 10 devices (two
   recorders, eight cameras; some clips misplaced by 20 s, some by half a second with
   their clocks agreeing): time, and the longest stall of an asyncio loop that runs them
   from a coroutine. Both sides must leave the same records.
4. build_placement_envelopes with an in-memory cache: 500 hits; 64 misses whose decoder
   sleeps 20 ms, beside the peer on a ThreadPoolExecutor and the peer run serially.
Each row: the median of repeated runs, the peer's time and the ratio peer/module.
"""

import asyncio
import copy
import math
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "tests" / "shared"))

import peer
from fpbound import U, least_window_norm, pearson_bound, pearson_bound_of
from vontra_ko.modules.corvane import cache, preprocess, seatcheck as sc, sync_io
from vontra_ko.modules.ingest import audio_input

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7
HOURS = 0.25 if QUICK else 2.0


def median_time(fn, repeat=REPEAT, setup=None):
    times, out = [], None
    for _ in range(repeat):
        arg = setup() if setup else None
        t0 = time.perf_counter()
        out = fn(arg) if setup else fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def row(name, module_s, peer_s, unit="ms"):
    scale = 1e3 if unit == "ms" else 1.0
    print(f"{name:<58} module {module_s * scale:9.2f} {unit}   peer {peer_s * scale:9.2f} {unit}"
          f"   peer/module {peer_s / module_s:7.1f}")


# ---- 1. rms_envelope ------------------------------------------------------------------

def samples(hours):
    """Gaussian noise as float32, made in blocks so that making it needs no more memory
    than the result."""
    x = np.empty(int(hours * 3600 * 8000), dtype=np.float32)
    rng = np.random.default_rng(1)
    for i in range(0, len(x), 1 << 20):
        x[i:i + (1 << 20)] = rng.standard_normal(len(x[i:i + (1 << 20)]), dtype=np.float32)
    return x


def status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise LookupError(field)


def rss_child(which, hours):
    """Peak resident memory the call adds, in MiB, in a process of its own (the peak is
    reset after the input is made)."""
    x = samples(hours)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_mib("VmRSS")
    (sc.rms_envelope if which == "module" else peer.rms_envelope)(x, 8000, 50)
    return status_mib("VmHWM") - before


def threads_throughput(fn, x, n):
    """Seconds for n threads to compute one envelope each, all at once."""
    start = threading.Barrier(n + 1)
    threads = [threading.Thread(target=lambda: (start.wait(), fn(x, 8000, 50))) for _ in range(n)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def bench_rms():
    x = samples(HOURS)
    # each block's mean square of 160 samples within 162u of itself in any order; the root halves it
    np.testing.assert_allclose(sc.rms_envelope(x, 8000, 50), peer.rms_envelope(x, 8000, 50), rtol=163 * U)
    m, _ = median_time(lambda: sc.rms_envelope(x, 8000, 50))
    p, _ = median_time(lambda: peer.rms_envelope(x, 8000, 50), repeat=3)
    row(f"1. rms_envelope, {HOURS:g} h float32 at 8 kHz", m, p)
    mem = {}
    for which in ("module", "peer"):
        out = subprocess.run([sys.executable, __file__, "--rss", which, str(HOURS)], check=True,
                             capture_output=True, text=True).stdout
        mem[which] = float(out)
    print(f"{'   peak memory added by the call':<58} module {mem['module']:9.1f} MiB   "
          f"peer {mem['peer']:9.1f} MiB")
    # Each thread takes a quarter hour, so that eight numpy copies fit in memory.
    part = x[:int(0.25 * 3600 * 8000)]
    for name, fn in (("module", sc.rms_envelope), ("peer", peer.rms_envelope)):
        one = min(threads_throughput(fn, part, 1) for _ in range(3))
        eight = min(threads_throughput(fn, part, 8) for _ in range(3))
        print(f"   {name}: 8 threads at once (0.25 h each) give {8 * one / eight:4.1f}x the throughput of 1")


# ---- 2. compute_placement_ncc ----------------------------------------------------------

def bench_ncc():
    rng = np.random.default_rng(2)
    ref = rng.lognormal(0, 0.6, 360_000)
    clip = ref[200_000:230_000] + rng.normal(0, 0.05, 30_000)
    bound = max(pearson_bound(clip, ref[s:s + len(clip)]) for s in range(200_002 - 5, 200_002 + 6))
    assert abs(sc.compute_placement_ncc(clip, ref, 200_002, 5) - peer.compute_placement_ncc(clip, ref, 200_002, 5)) <= bound
    m, _ = median_time(lambda: sc.compute_placement_ncc(clip, ref, 200_002, 5))
    p, _ = median_time(lambda: peer.compute_placement_ncc(clip, ref, 200_002, 5))
    row("2. compute_placement_ncc, 30k frames in 360k, tol 5", m, p)


# ---- 3. gate and refinement ------------------------------------------------------------

class R:
    """A plain result record."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def event(env_hz=100, seconds=7200):
    rng = np.random.default_rng(3)
    curve = rng.lognormal(0, 0.6, seconds * env_hz)
    records, envelopes, cts = [], {}, {}

    def add(cid, device, name, true, dur, placed=None, ct=None):
        a, b = round(true * env_hz), round((true + dur) * env_hz)
        envelopes[cid] = curve[a:b] * rng.uniform(0.5, 2) + rng.normal(0, 0.02, b - a)
        records.append(R(clip_id=cid, device_id=device, clip_name=name, status="auto_accepted",
                         duration_seconds=float(dur), offset_seconds=float(true if placed is None else placed),
                         offset_frames=0, gate_reason=None, gate_status=None, placement_ncc=None))
        if ct is not None:
            cts[cid] = ct

    for rec in range(2):
        for k in range(5):
            add(f"r{rec}_{k}", f"rec{rec}", f"R{rec}_{k}.WAV", k * 1440, 1440)
    for i in range(590):
        device = f"cam{i % 8}"
        dur = float(rng.integers(30, 121))
        k = int(rng.integers(0, 5))
        true = float(k * 1440 + rng.integers(0, int(1440 - dur)))
        clock = 1.7e9 + 1000.0 * (i % 8)
        kind = rng.random()
        if kind < 0.05:
            add(f"c{i}", device, f"C{i}.MP4", true, dur, placed=true + 20.0)
        elif kind < 0.08:
            add(f"c{i}", device, f"C{i}.MP4", true, dur, placed=true + 0.5, ct=clock + true)
        else:
            add(f"c{i}", device, f"C{i}.MP4", true, dur, ct=clock + true)
    return records, envelopes, cts


def gate_module(records, envelopes, cts):
    sc.apply_seatcheck(records, envelopes, 100, 0.3, cts)
    sc.refine_rescued_placements(records, envelopes, 100, 25.0, 2.0, 0.4, 0.05)


def gate_peer(records, envelopes, cts, gate):
    gate.apply_seatcheck(records, envelopes, 100, 0.3, cts)
    gate.refine_rescued_placements(records, envelopes, 100, 25.0, 2.0, 0.4, 0.05)


def loop_stall(fn):
    """The longest gap between ticks of a 1 ms timer while fn runs inside a coroutine."""
    async def main():
        gaps, done = [], False

        async def ticker():
            last = time.perf_counter()
            while not done:
                await asyncio.sleep(0.001)
                now = time.perf_counter()
                gaps.append(now - last)
                last = now

        task = asyncio.create_task(ticker())
        await asyncio.sleep(0.02)
        fn()
        await asyncio.sleep(0.02)
        done = True
        await task
        return max(gaps)

    return asyncio.run(main())


def bench_gate():
    records, envelopes, cts = event()
    gate = peer.Gate(sc.PLACED_STATUSES, sc.AUDIO_EXTENSIONS, sc.PLACEMENT_NCC_TOL_SAMPLES, sc.TRUST_CLOCK_TOLERANCE_SEC)
    a, b = copy.deepcopy(records), copy.deepcopy(records)
    gate_module(a, envelopes, cts)
    gate_peer(b, envelopes, cts, gate)
    # The recorders' windows of a clip's length: their largest value and least centred norm.
    recorders = [e for cid, e in envelopes.items() if cid.startswith("r")]
    largest = max(np.abs(e).max() for e in recorders)
    least: dict[int, float] = {}
    for x, y in zip(a, b):  # the same records, correlations up to summation order
        fx, fy = dict(vars(x)), dict(vars(y))
        nx, ny = fx.pop("placement_ncc"), fy.pop("placement_ncc")
        assert fx == fy and (nx is None) == (ny is None), (fx, fy)
        if nx is not None:
            clip = envelopes[x.clip_id]
            n = len(clip)
            if n not in least:
                least[n] = min(least_window_norm(e, n) for e in recorders)
            bound = pearson_bound_of(n, np.abs(clip).max(), math.sqrt(n) * clip.std(), largest, least[n])
            assert abs(nx - ny) <= bound
    demoted = sum(r.gate_reason == "placement" for r in a)
    refined = sum(r.gate_reason == "placement_rescued_clock_refined" for r in a)
    m, _ = median_time(lambda rs: gate_module(rs, envelopes, cts), setup=lambda: copy.deepcopy(records))
    p, _ = median_time(lambda rs: gate_peer(rs, envelopes, cts, gate), setup=lambda: copy.deepcopy(records),
                       repeat=3)
    row(f"3. gate + refinement, 600 records ({demoted} demoted, {refined} refined)", m, p)
    sm = loop_stall(lambda: gate_module(copy.deepcopy(records), envelopes, cts))
    sp = loop_stall(lambda: gate_peer(copy.deepcopy(records), envelopes, cts, gate))
    row("   longest event-loop stall, called from a coroutine", sm, sp)


# ---- 4. the batch ----------------------------------------------------------------------

class FakeService:
    """An in-memory envelope cache and audio sources that never change; the decoder
    sleeps `decode_sec`."""

    def __init__(self, decode_sec):
        self.stored = {}
        self.decode_sec = decode_sec
        self.AudioInputUnknown = audio_input.AudioInputUnknown

    def placement_envelope_identity(self, path, sr, env_hz, *, project_path):
        return (path, sr, env_hz, project_path)

    def read_placement_envelope(self, path, identity, project_path):
        return self.stored.get(identity)

    def write_placement_envelope(self, path, identity, envelope, project_path, *, source_generation):
        self.stored[identity] = envelope

    def source_generation_record(self, path):
        return (path, 1)

    def check_source_generation(self, path, record):
        pass

    def decode_sync_to_mono(self, path, target_sr, start_sec=None, duration_sec=None):
        time.sleep(self.decode_sec)
        return np.zeros(int(target_sr) * 10, dtype=np.float32), target_sr


def install(service):
    for name in ("placement_envelope_identity", "read_placement_envelope", "write_placement_envelope"):
        setattr(cache, name, getattr(service, name))
    audio_input.source_generation_record = service.source_generation_record
    audio_input.check_source_generation = service.check_source_generation
    preprocess.decode_sync_to_mono = service.decode_sync_to_mono


def bench_batch():
    def peer_build(paths, service, pool=True):
        return peer.build_placement_envelopes(paths, 4000, 100, None, project_path=None, cache=service,
                                              audio_input=service, decode=service.decode_sync_to_mono,
                                              map_media=sync_io.map_media, pool=pool)

    hits = {f"h{i}": f"/media/h{i}.mp4" for i in range(500)}
    service = FakeService(0.0)
    install(service)
    for p in hits.values():
        service.stored[(p, 4000, 100, None)] = np.ones(100)
    m, _ = median_time(lambda: sc.build_placement_envelopes(hits, 4000, 100))
    p, _ = median_time(lambda: peer_build(hits, service))
    row("4. build_placement_envelopes, 500 hits", m, p)

    misses = {f"m{i}": f"/media/m{i}.mp4" for i in range(64)}

    def fresh_service():
        s = FakeService(0.020)
        install(s)
        return s

    m, _ = median_time(lambda s: sc.build_placement_envelopes(misses, 4000, 100), setup=fresh_service)
    p, _ = median_time(lambda s: peer_build(misses, s), setup=fresh_service)
    row("   64 misses, decoder sleeping 20 ms (peer on a pool)", m, p)
    serial, _ = median_time(lambda s: peer_build(misses, s, pool=False), setup=fresh_service, repeat=1)
    row("   64 misses, decoder sleeping 20 ms (peer serial)", m, serial)


if __name__ == "__main__":
    if "--rss" in sys.argv:
        i = sys.argv.index("--rss")
        print(rss_child(sys.argv[i + 1], float(sys.argv[i + 2])))
        sys.exit(0)
    bench_rms()
    bench_ncc()
    bench_gate()
    bench_batch()
