"""Loads every analysis module of the package tree and reports what it offers, then runs a
synchronisation against a master on a generated event and one without a master on a
generated show, and prints the placements; then carries the show through drift, beat grid,
cuts, mix and edit (scripts/run_chain.py) into build/run/ and prints each step."""
import importlib
import logging
import pathlib
import sys

tree = pathlib.Path(sys.path[0]).parent / "build" / "release" / "python"
for entry in sys.path:
    if (pathlib.Path(entry) / "vontra_ko").is_dir():
        tree = pathlib.Path(entry)
        break

from vontra_ko import shown  # from the package tree found above

names = []
for so in sorted(tree.rglob("*.so")):
    rel = so.relative_to(tree)
    names.append(".".join(rel.parts[:-1] + (rel.name.split(".")[0],)))
for name in names:
    module = importlib.import_module(name)
    public = [n for n in dir(module) if not n.startswith("__")]
    print(f"{name}: {len(public)} names")
print(f"{len(names)} modules loaded from {shown.name(tree)}")

# A synchronisation run against a master on a generated event: a master recording and
# clips cut from it at known offsets (AAC in MP4, 44.1 kHz WAV, clips without audio).
import asyncio
import subprocess
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "backend" / "tests" / "shared"))
from master_event import make_event
from vontra_ko.modules.corvane import pipeline

logging.getLogger("vontra_ko").setLevel(logging.ERROR)  # trace events stay quiet here
with tempfile.TemporaryDirectory(prefix="vontra-run-") as folder:
    print("\nGenerating an event with ffmpeg ...")
    event = make_event(pathlib.Path(folder))
    request = pipeline.PipelineRequest(
        "demo", str(event.master), [pipeline.ClipTask(c.device_id, str(c.path)) for c in event.clips],
        project_path=str(pathlib.Path(folder) / "project"))
    progress = []
    results = asyncio.run(pipeline.run_pipeline(request, lambda kind, data: progress.append(kind)))
    truth = {c.path.name: c.truth for c in event.clips}
    print(f"Run against {event.master.name} ({event.master_sec:.0f} s): {progress.count('clip_progress')} clips")
    print(f"{'clip':<24}{'status':<22}{'offset s':>10}{'frames':>8}{'score':>8}{'truth s':>10}")
    for r in sorted(results, key=lambda r: (r.device_id, r.clip_name)):
        t = truth.get(r.clip_name)
        print(f"{shown.name(r.clip_id):<24}{r.status:<22}{r.offset_seconds:>10.3f}{r.offset_frames:>8}"
              f"{r.standard_score:>8.2f}{'' if t is None else f'{t:.3f}':>10}")

# A synchronisation run without a master on a generated show: a split two-channel recorder,
# two cameras on one timecode clock (one clip without audio), a wide camera whose clock runs
# fast, the DJ mixer's board feed, a phone, a truncated file and a clip from another event.
# It stays in build/run/ with everything made from it.
import shutil
import time

from masterless_event import FRAMINGS, ROLES, make_event as make_masterless_event
from vontra_ko.modules.corvane import freeweave
from vontra_ko.modules.cuts.document import Reframe

import run_chain

build = tree.parent
out = build.parent / "run"
shutil.rmtree(out, ignore_errors=True)
print("\nGenerating a show with ffmpeg ...")
event = make_masterless_event(out / "event", show=True)
began = time.monotonic()
tasks = [pipeline.ClipTask(c.device_id, str(c.path)) for c in event.clips]
request = freeweave.MasterlessRequest(
    "demo-masterless", tasks, 25.0, camera_ids={"CAM_A", "CAM_B", "CAM_C", "CAM_W"},
    project_path=str(out / "project"))
progress = []
results = asyncio.run(freeweave.run_freeweave(request, lambda kind, data: progress.append(kind)))
print(f"Run without a master ({event.seconds:.0f} s event): {progress.count('clip_progress')} clips, "
      f"origin {', '.join(sorted(results.solver_origin_ids))}")
print(f"{'clip':<24}{'status':<22}{'offset s':>10}{'frames':>8}{'score':>8}{'truth s':>10}  via")
for r in results:
    t = event.truth(r.clip_id)
    print(f"{shown.name(r.clip_id):<24}{r.status:<22}{r.offset_seconds:>10.3f}{r.offset_frames:>8}"
          f"{r.standard_score:>8.2f}{'' if t is None else f'{t:.3f}':>10}  {r.recovered_via or ''}")

chain_began = time.monotonic()
chain = run_chain.run_chain(results, {f"{c.device_id}/{c.path.name}": c.path for c in event.clips}, out,
                            board_id="BOARD", drift_id="CAM_W", roles=ROLES,
                            reframes={d: Reframe(**f) for d, f in FRAMINGS.items()},
                            mixrun=build / "engine-core" / "mixrun",
                            quarn_ko=build / "src" / "bin" / "quarn-ko")


def clock(seconds):
    """A time on the sync timeline as the run prints it.

    Minutes and seconds to a tenth, "MM:SS.s"."""
    return f"{int(seconds // 60):02d}:{seconds % 60:04.1f}"


d = chain.drift
e = d.estimate
truth = f"truth {event.drift[d.device_id]:+.1f} ppm"
if e.ppm is None:
    print(f"\nDrift of {shown.name(d.device_id)}: not measured ({e.n_used} of {e.n_windows} windows matched), {truth}")
else:
    print(f"\nDrift of {shown.name(d.device_id)} against the board feed ({shown.name(d.clip_name)}, {e.n_used} of {e.n_windows} windows): "
          f"{e.ppm:+.1f} ppm, {truth}; residual {e.residual_ms:.3f} ms")
for (device, name), plan in d.plans.items():
    seams = ", ".join(clock(float(plan.grid.origin_sync) + s.out_frame_start / 25) for s in plan.segments[1:])
    step = "skipped" if plan.mapping.source_per_sync > 1 else "repeated"
    print(f"  drift plan of {shown.name(f'{device}/{name}')}: {len(plan.segments)} segments (a frame {step} at {seams or 'none'}), "
          f"hash {plan.plan_hash[:12]}")
b = chain.beats
drop = event.music["drop"]
print(f"Beat grid of the board feed: {b.tempo_bpm:.1f} bpm, {len(b.beats)} beats, {len(b.downbeats)} downbeats, "
      f"drops {', '.join(f'{clock(x.t_sec)} ({x.tier})' for x in b.drops) or 'none'}; truth {event.music['bpm']:.1f} "
      f"bpm, drop {'none' if drop is None else clock(drop)}")
c = chain.cuts
zooms = [x.zoom.dir for x in c.cuts if x.zoom is not None and x.zoom.dir != "none"]
air = ", ".join(f"{dev} {sec / (c.scope[1] - c.scope[0]):.0%}" for dev, sec in sorted(c.air.items()))
print(f"Cut plan {clock(c.scope[0])} - {clock(c.scope[1])}: {len(c.cuts)} cuts, {c.on_grid} of them on the bar grid "
      f"({c.on_drop} on a drop); on air {air}; zooms {zooms.count('in')} in, {zooms.count('out')} out")
m = chain.mix
print(f"Mix of {len(m.lanes)} lanes ({', '.join(m.lanes)}): {m.frames / 48000:.3f} s, peak {m.peak_db:.1f} dBFS, "
      f"RMS {m.rms_db:.1f} dBFS; stems {', '.join(sorted(p.name for p in m.stems.iterdir()))}")
ed = chain.edit
first = ed.shots[0]
print(f"Edit: {ed.frames} frames ({ed.seconds:.2f} s) of {ed.total_frames} planned, {len(ed.shots)} shots, "
      f"{len(ed.gaps)} gaps; its first frame is {shown.name(f'{first.device_id}/{first.clip_name}')} at "
      f"{first.src_start_s:.2f} s")
rate = run_chain.RATE
print(f"  its sound: the mix from {ed.sound_start / rate:.3f} s on the mix's clock (sample {ed.sound_start}) "
      f"to {(ed.sound_start + ed.sound_samples) / rate:.3f} s, AAC")
subprocess.run(["xmllint", "--noout", str(ed.xml)], check=True)
print(f"Motion XML: {len(ed.shots)} clip items with their Basic Motion, read by xmllint")
print(f"Show: synchronisation {chain_began - began:.0f} s, "
      + ", ".join(f"{k} {v:.0f} s" for k, v in chain.timings.items()))
print(f"\nFiles in {shown.name(out)}:")
for label, path in (("mix", m.mix), ("stems", m.stems), ("edit", ed.output), ("motion XML", ed.xml),
                    ("engine timeline", m.timeline), ("render plan", ed.plan)):
    print(f"  {label:<16}{shown.name(path)}")
