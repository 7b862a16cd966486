"""How many clips the run against a master places right on an hour-long generated DJ set
filmed by three cameras, one of them an action camera that splits its recordings into
chapters (GXccnnnn.MP4): 15 chaptered clips of 5 recordings, 6 clips of a second camera
and 10 phone clips, against the mixer's board feed as the master.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python QUARN_BIN_DIR=build/release/bin \\
        .venv/bin/python bench/pipeline/bench_chaptered.py [--keep FOLDER] [--naming GX|GH|GOPR] \\
        [--numbers 15,16,17,18,19]

It prints every clip's placement, score and status beside its truth, the trace of the
second pass and the recovery, and the figures: clips within a frame of their truth, clips
auto-accepted more than a frame off, and clips waiting for review. --keep FOLDER generates
the event there once and reuses it on the next runs (a run against another build, for
example). --naming says how the action camera names its chapters: GXccnnnn (the default),
GHccnnnn, or GOPRnnnn and GPccnnnn. --numbers gives its five recordings' numbers in filming
order; 15,16,17,1,2 is a counter that restarted after the third recording.
"""

import asyncio
import logging
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "tests" / "shared"))
os.environ.setdefault("VONTRA_CACHE_DIR", tempfile.mkdtemp())  # read when the cache module loads

from dj_event import NAMINGS, make_dj_event, planned_event
from vontra_ko.modules.corvane import pipeline as pl
from vontra_ko.pipeline import event

FRAME = 1 / 25
MASTER_SEC = 3600.0
CHAPTER = 240.0
RECORDINGS = [(10.0, [CHAPTER] * 3), (760.0, [CHAPTER] * 2), (1300.0, [CHAPTER] * 3), (2080.0, [CHAPTER] * 3),
              (2850.0, [CHAPTER] * 3 + [20.0])]
OTHERS = ([("cam", f"C{i:04d}.MP4", start, seconds) for i, (start, seconds) in enumerate(
              [(0.0, 480.0), (640.0, 540.0), (1250.0, 600.0), (1900.0, 480.0), (2500.0, 540.0), (3100.0, 480.0)], 1)]
          + [("phone", f"IMG_{400 + i}.MOV", start, seconds) for i, (start, seconds) in enumerate(
              [(95.0, 60.0), (430.0, 45.0), (905.0, 90.0), (1380.0, 120.0), (1702.0, 50.0), (2150.0, 75.0),
               (2433.0, 100.0), (2890.0, 60.0), (3222.0, 80.0), (3480.0, 45.0)], 1)])


def event_in(folder: Path, naming: str, numbers: list[int]):
    """The event in `folder`: generated, or the one generated there before."""
    chaptered = [(n, start, chapters) for n, (start, chapters) in zip(numbers, RECORDINGS, strict=True)]
    kw = dict(master_sec=MASTER_SEC, chaptered=chaptered, others=OTHERS, naming=naming)
    ev = planned_event(folder, **kw)
    if all(p.exists() for p in [ev.master] + [c.path for c in ev.clips]):
        return ev
    return make_dj_event(folder, **kw)


def option(name: str, default: str) -> str:
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


def main() -> None:
    logging.getLogger("vontra_ko").setLevel(logging.ERROR)
    keep = option("--keep", "")
    naming = option("--naming", "GX")
    numbers = [int(n) for n in option("--numbers", "15,16,17,18,19").split(",")]
    if naming not in NAMINGS or len(numbers) != len(RECORDINGS):
        sys.exit(f"--naming is one of {', '.join(NAMINGS)}; --numbers gives {len(RECORDINGS)} numbers")
    folder = Path(keep) if keep else Path(tempfile.mkdtemp()) / "event"
    t0 = time.perf_counter()
    ev = event_in(folder, naming, numbers)
    print(f"event: {len(ev.clips)} clips, generated or found in {time.perf_counter() - t0:.0f} s")
    req = pl.PipelineRequest("bench", str(ev.master), [pl.ClipTask(c.device_id, str(c.path)) for c in ev.clips],
                             project_path=tempfile.mkdtemp())
    event.clear()
    t0 = time.perf_counter()
    out = asyncio.run(pl.run_pipeline(req, lambda k, p: None))
    print(f"run: {time.perf_counter() - t0:.0f} s")
    for e in event.events():
        if e.name.startswith(("corvane.refine.", "corvane.recover.")):
            print(f"  {e.name} {dict(e.fields)}")
    truth = {f"{c.device_id}/{c.path.name}": c.truth for c in ev.clips}
    within = off_accepted = review = 0
    for r in sorted(out, key=lambda r: (r.device_id, r.clip_name)):
        error = r.offset_seconds - truth[r.clip_id]
        within += abs(error) <= FRAME
        off_accepted += abs(error) > FRAME and r.status == "auto_accepted"
        review += r.status == "pending_review"
        beside = "" if r.alternative_offset_seconds is None else f"  beside {r.alternative_offset_seconds:.3f} " + (
            "(no score)" if r.alternative_score is None else f"({r.alternative_score:.2f})")
        print(f"  {r.clip_id:22s} {r.offset_seconds:10.3f} {r.standard_score:7.2f} {r.status:20s} "
              f"error {error:+10.3f}{beside}")
    print(f"clips within a frame of their truth: {within} of {len(ev.clips)}")
    print(f"clips auto-accepted more than a frame off: {off_accepted}")
    print(f"clips waiting for review: {review}")


if __name__ == "__main__":
    main()
