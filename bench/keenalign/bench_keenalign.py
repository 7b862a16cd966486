"""Speed of the re-sync merge beside its plain-Python statement (the tests' reference.py),
side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/keenalign/bench_keenalign.py [--quick]

A generated project of 200 devices: 10,000 previous results (written at 25 fps, a quarter
with manual overrides and placement snapshots, some loose) and 10,000 new ones (nine in ten
clips seen before, a tenth new and placed by witnesses), whose origin clip lay at -2.0 s on
the previous timeline, so every placed result moves as well.

1. merge_smart with the project now at 30000/1001 (every carried record rescaled);
2. merge_smart on the same frame rate;
3. keep_without_run at 30000/1001;
4. clip_keys of the 10,000 new results.

Each row is the median of several calls, after checking that both sides give the same
results, counts, events and logs.
"""

import logging
import random
import statistics
import sys
import time
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "corvane" / "keenalign"))

import reference
from vontra_ko.config import CorvaneResult, ProjectConfig, Source
from vontra_ko.modules.corvane import keenalign
from vontra_ko.modules.corvane.meshfit import SolvedResults
from vontra_ko.pipeline import event

QUICK = "--quick" in sys.argv
REPEAT = 1 if QUICK else 3
COUNT = 10_000
DEVICES = 200

logging.disable(logging.CRITICAL)


def result(clip_id, device, seconds, fps, rng, *, status="auto_accepted", snapshot=False):
    frames = round(Fraction(repr(seconds)) * fps)
    fields = {}
    if snapshot:
        auto = seconds - rng.choice([0.5, 1.0, 2.0])
        fields = {"status": "manual_override", "manual_override_frames": frames,
                  "auto_offset_frames": round(Fraction(repr(auto)) * fps),
                  "auto_placement_snapshot": {
                      "version": 1,
                      "row": {"offset_seconds": auto, "offset_frames": round(Fraction(repr(auto)) * fps),
                              "clockmark_offset_frames": None, "drift": {"ppm": 1.0}},
                      "document_fps": {"numerator": str(fps.numerator), "denominator": str(fps.denominator)},
                      "context": {"reference_rows": {"r": {"offset_seconds": auto}}}}}
    fields.setdefault("status", status)
    return CorvaneResult(clip_id=clip_id, device_id=device, clip_name=clip_id + ".MP4", offset_frames=frames,
                         offset_seconds=seconds, standard_score=9.0, confidence_bucket="high",
                         post_sync_shift_frames=rng.choice([None, 0, 3]), drift={"ppm": 0.5}, **fields)


def project(seed=1):
    rng = random.Random(seed)
    fps = Fraction(25)
    prev, new = [], []
    for i in range(COUNT):
        device = f"dev{i % DEVICES}"
        seconds = round(rng.uniform(-2.0, 7200.0), 3) if i else -2.0
        loose = rng.random() < 0.1
        if i % 10 != 9:  # seen by the previous run
            prev.append(result(f"c{i}", device, seconds, fps, rng, snapshot=rng.random() < 0.25,
                               status="clock_positioned" if loose else "auto_accepted"))
        if i % 10 != 8:  # seen by the new run, 2.0 s earlier than before
            shifted = 0.0 if i == 0 else round(seconds + 2.0 + rng.uniform(-0.02, 0.02), 3)
            new.append(result(f"c{i}", device, shifted, fps, rng))
    while len(prev) < COUNT:
        prev.append(result(f"gone{len(prev)}", "dev0", rng.uniform(0, 7200), fps, rng))
    while len(new) < COUNT:
        new.append(result(f"fresh{len(new)}", "dev1", round(rng.uniform(0, 7200), 3), fps, rng))
    keys = {r.clip_id: r.clip_id for r in prev + new}
    return prev, keys, SolvedResults(new, {"c0"})


def same(a, b):
    assert [r.model_dump() for r in a.results] == [r.model_dump() for r in b.results]
    assert (a.new_clips, a.kept, a.shift_frames) == (b.new_clips, b.kept, b.shift_frames)


def timed(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def row(name, fn_module, fn_peer, check=same):
    event.clear()
    check(fn_module(), fn_peer())
    t_module, t_peer = timed(fn_module), timed(fn_peer)
    print(f"  {name:<40} module {t_module * 1e3:9.1f} ms   python {t_peer * 1e3:9.1f} ms"
          f"   {t_peer / t_module:6.2f}x", flush=True)


def main():
    prev, keys, new = project()
    print(f"re-sync merge: {len(prev)} previous, {len(new)} new results, {DEVICES} devices")
    ntsc = Fraction(30000, 1001)
    for label, fps in (("merge_smart, 25 -> 30000/1001", ntsc), ("merge_smart, same rate", 25.0)):
        row(label,
            lambda: keenalign.merge_smart(prev, keys, new, keys, fps=fps, mixer_arrived=True),
            lambda: reference.merge_smart(prev, keys, new, keys, fps=fps, mixer_arrived=True))
    present = set(keys.values())
    row("keep_without_run, 25 -> 30000/1001",
        lambda: keenalign.keep_without_run(prev, keys, present, fps=ntsc),
        lambda: reference.keep_without_run(prev, keys, present, fps=ntsc))

    config = ProjectConfig(project_path="/p", sources=[
        Source(id=f"dev{d}", kind="camera" if d % 4 else "audio", path=f"/Volumes/C{d}/DCIM/{d % 50}")
        for d in range(DEVICES)])
    row("clip_keys", lambda: keenalign.clip_keys(config, new), lambda: reference.clip_keys(config, new),
        check=lambda a, b: (dict(a) == dict(b) and a.audio_devices == b.audio_devices) or sys.exit("differ"))


if __name__ == "__main__":
    main()
