"""Speed of the recording-clock priors beside their plain-Python statement, and of probing
with real ffprobe beside the same command run serially and with xargs.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/formerplace/bench_formerplace.py [--quick]

1. estimate_formerplace on a synthetic project (40 devices x 500 clips on temporary files,
   about half with zoned recorded starts, some DJI names, some copied cards, some clocks
   off) under Europe/Rome, beside the plain-Python statement of the tests; median of 20
   calls each, after checking that both give the same result.
2. read_recorded_starts on 20,000 files that are all memo hits, beside a plain-Python
   statement of the same reading; both are bound by stat().
3. Probing: 64 ffmpeg-made clips over 4 devices with a fresh memo: read_recorded_starts
   (8 workers, 5 s budget) beside the clip time probe's ffprobe command run serially and
   with xargs -P8; files answered and child processes started, and a second call that
   must start none.
"""

import os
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
sys.path.insert(0, str(ROOT / "backend" / "tests" / "corvane" / "formerplace"))

from projects import EVENT, make_project
from reference import Model
from vontra_ko.modules.corvane import faithcheck, formerplace as fp
from vontra_ko.modules.ingest import probe_store
from vontra_ko.modules.ingest.clip_time import parse_timestamp_from_name
from vontra_ko.modules.ingest.dji_action_parser import parse_dji_filename

QUICK = "--quick" in sys.argv
REPEAT = 5 if QUICK else 20
ENTRIES = "format_tags:stream=sample_rate,r_frame_rate,codec_type:stream_tags=creation_time,timecode"


def median_time(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def row(name, t_module, t_peer, peer):
    print(f"  {name:<34} module {t_module * 1e3:9.1f} ms   {peer} {t_peer * 1e3:9.1f} ms"
          f"   {t_peer / t_module:5.2f}x", flush=True)


# ---- plain-Python reading of recorded starts (memo, stored records, probing) -----------

def model_read_recorded_starts(project_path, devices, *, audio_ids=frozenset(),
                               probed=None, missed=None, budget=5.0, workers=8, ttl=600.0, cap=50000):
    now = time.monotonic()
    result, queues = {}, []
    for device_id, clips in devices.items():
        zoned = device_id not in audio_ids
        records, queue = None, []
        for path, _ in clips:
            try:
                st = os.stat(path)
            except (OSError, ValueError):
                continue
            name = os.path.basename(path)
            if name.upper().endswith("_CANON.MXF"):
                named = parse_timestamp_from_name(name)
                if named is not None:
                    result[path] = fp.RecordedStart(named.timestamp(), False)
                    continue
            key = (str(path), st.st_size, st.st_mtime_ns)
            hit = probed.get(key)
            if hit is not None:
                result[path] = fp.RecordedStart(hit, zoned)
                continue
            if records is None:
                records = probe_store.load_probes(project_path, device_id, kind="camera" if zoned else "audio")
            start = fp._cached_recorded_start(records.get(name), st)
            if start is not None:
                result[path] = fp.RecordedStart(start, zoned)
                continue
            until = missed.get(key)
            if until is not None and until > now:
                continue
            queue.append((path, zoned, key))
        if queue:
            queues.append(queue)
    pending = [q[i] for i in range(max(map(len, queues), default=0)) for q in queues if i < len(q)]
    if not pending:
        return result
    deadline, cursor, answers = time.monotonic() + budget, iter(range(len(pending))), {}

    def work():
        while time.monotonic() < deadline:
            pos = next(cursor, None)
            if pos is None:
                return
            try:
                answers[pos] = faithcheck.probe_clip_times(pending[pos][0])[0]
            except Exception:  # any failure gives none
                answers[pos] = None
    with ThreadPoolExecutor(max_workers=min(len(pending), workers)) as ex:
        for _ in range(min(len(pending), workers)):
            ex.submit(work)
    for memo in (probed, missed):
        if len(memo) + len(answers) > cap:
            memo.clear()
    until = time.monotonic() + ttl
    for pos, (path, zoned, key) in enumerate(pending):
        if pos not in answers:
            continue
        if answers[pos] is None:
            missed[key] = until
        else:
            probed[key] = answers[pos]
            result[path] = fp.RecordedStart(answers[pos], zoned)
    return result


# ---- 1. the estimate -------------------------------------------------------------------

def estimate_rows(tmp):
    os.environ["TZ"] = "Europe/Rome"
    time.tzset()
    rng = random.Random(16)
    devices, starts, _ = make_project(rng, tmp / "estimate", 40, 100 if QUICK else 500, exact=True)
    starts = {path: fp.RecordedStart(e, z) for path, (e, z) in starts.items()}
    clips = sum(map(len, devices.values()))
    model = Model(fp, parse_dji_filename)
    assert fp.estimate_formerplace(devices, starts) == model.estimate(devices, starts)
    print(f"estimate: {len(devices)} devices, {clips} clips, {len(starts)} recorded starts "
          f"(median of {REPEAT})")
    row("estimate_formerplace", median_time(lambda: fp.estimate_formerplace(devices, starts)),
        median_time(lambda: model.estimate(devices, starts)), "Python")


# ---- 2. memo hits ----------------------------------------------------------------------

def memo_rows(tmp):
    folder = tmp / "memo"
    devices, n = {}, 2_000 if QUICK else 20_000
    for i in range(n):
        path = folder / f"d{i % 20:02}" / f"C{i:05}.MP4"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
        devices.setdefault(f"d{i % 20:02}", []).append((str(path), 600.0))
    fp._PROBED.clear()
    for clips in devices.values():
        for path, _ in clips:
            st = os.stat(path)
            fp._PROBED[(path, st.st_size, st.st_mtime_ns)] = EVENT
    probed, missed = dict(fp._PROBED), {}
    got = fp.read_recorded_starts(tmp, devices)
    assert got == model_read_recorded_starts(tmp, devices, probed=probed, missed=missed) and len(got) == n
    print(f"memo: {n} files, every one a memo hit (median of {REPEAT})")
    row("read_recorded_starts", median_time(lambda: fp.read_recorded_starts(tmp, devices)),
        median_time(lambda: model_read_recorded_starts(tmp, devices, probed=probed, missed=missed)), "Python")
    fp._PROBED.clear()


# ---- 3. probing ------------------------------------------------------------------------

def probing_rows(tmp):
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        print("probing: ffmpeg not installed, skipped")
        return
    folder = tmp / "media"
    folder.mkdir()
    n = 16 if QUICK else 64
    devices = {}
    for i in range(n):
        path = folder / f"dev{i % 4}_{i:03}.mp4"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-nostdin", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                        "-t", "0.5", "-c:a", "aac", "-metadata",
                        f"creation_time=2024-06-01T18:{i % 60:02}:00Z", str(path)], check=True)
        devices.setdefault(f"dev{i % 4}", []).append((str(path), 0.5))
    paths = [p for clips in devices.values() for p, _ in clips]
    argv = [shutil.which("ffprobe"), "-v", "quiet", "-print_format", "json", "-show_entries", ENTRIES]

    children = []
    run_process = faithcheck.run_process

    def counting(cmd, **kw):
        children.append(cmd)
        return run_process(cmd, **kw)
    faithcheck.run_process = counting
    try:
        runs = []
        for _ in range(3 if QUICK else 7):
            fp._PROBED.clear()
            fp._MISSED_UNTIL.clear()
            children.clear()
            t0 = time.perf_counter()
            got = fp.read_recorded_starts(tmp, devices)
            runs.append(time.perf_counter() - t0)
        first_answered = len(got)
        first_children = len(children)
        calls = 1
        while len(got) < n and calls < 10:   # the budget left files for later calls
            got = fp.read_recorded_starts(tmp, devices)
            calls += 1
        children.clear()
        t0 = time.perf_counter()
        again = fp.read_recorded_starts(tmp, devices)
        second = time.perf_counter() - t0
        second_children = len(children)
        assert again == got and len(got) == n
        model_runs, model_answered = [], []
        for _ in range(3 if QUICK else 7):
            t0 = time.perf_counter()
            model_got = model_read_recorded_starts(tmp, devices, probed={}, missed={})
            model_runs.append(time.perf_counter() - t0)
            model_answered.append(len(model_got))
            assert all(got[p] == start for p, start in model_got.items())
    finally:
        faithcheck.run_process = run_process

    serial = median_time(lambda: [subprocess.run(argv + [p], capture_output=True, stdin=subprocess.DEVNULL)
                                  for p in paths], 3)
    xargs = median_time(lambda: subprocess.run(["xargs", "-P8", "-n1", *argv], input="\n".join(paths),
                                               text=True, capture_output=True, check=True), 3)
    t_mod = statistics.median(runs)
    print(f"probing: {n} ffmpeg-made clips over {len(devices)} devices, fresh memo; first call "
          f"{first_answered} answered within the budget with {first_children} ffprobe processes "
          f"(Python pool: {statistics.median(model_answered)}); all answered after {calls} calls; "
          f"one more call {second * 1e3:.1f} ms with {second_children} processes")
    row("read_recorded_starts", t_mod, statistics.median(model_runs), "Python pool")
    row("read_recorded_starts", t_mod, serial, "ffprobe serial")
    row("read_recorded_starts", t_mod, xargs, "xargs -P8")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        estimate_rows(Path(tmp))
        memo_rows(Path(tmp))
        probing_rows(Path(tmp))
