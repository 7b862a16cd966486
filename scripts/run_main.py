"""Loads every analysis module of the package tree and reports what it offers, then runs a
synchronisation against a master on a generated event and one without a master on a
generated multi-device event, and prints the placements."""
import importlib
import logging
import pathlib
import sys

tree = pathlib.Path(sys.path[0]).parent / "build" / "release" / "python"
for entry in sys.path:
    if (pathlib.Path(entry) / "vontra_ko").is_dir():
        tree = pathlib.Path(entry)
        break

names = []
for so in sorted(tree.rglob("*.so")):
    rel = so.relative_to(tree)
    names.append(".".join(rel.parts[:-1] + (rel.name.split(".")[0],)))
for name in names:
    module = importlib.import_module(name)
    public = [n for n in dir(module) if not n.startswith("__")]
    print(f"{name}: {len(public)} names")
print(f"{len(names)} modules loaded from {tree}")

# A synchronisation run against a master on a generated event: a master recording and
# clips cut from it at known offsets (AAC in MP4, 44.1 kHz WAV, clips without audio).
import asyncio  # noqa: E402
import tempfile  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "backend" / "tests" / "shared"))
from master_event import make_event  # noqa: E402
from vontra_ko.modules.corvane import pipeline  # noqa: E402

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
        print(f"{r.clip_id:<24}{r.status:<22}{r.offset_seconds:>10.3f}{r.offset_frames:>8}"
              f"{r.standard_score:>8.2f}{'' if t is None else f'{t:.3f}':>10}")

# A synchronisation run without a master on a generated multi-device event: a split
# two-channel recorder, two cameras on one timecode clock (one clip without audio), a
# phone, a truncated file and a clip from another event.
from masterless_event import make_event as make_masterless_event  # noqa: E402
from vontra_ko.modules.corvane import freeweave  # noqa: E402

with tempfile.TemporaryDirectory(prefix="vontra-run-") as folder:
    print("\nGenerating a multi-device event with ffmpeg ...")
    event = make_masterless_event(pathlib.Path(folder))
    request = freeweave.MasterlessRequest(
        "demo-masterless", [pipeline.ClipTask(c.device_id, str(c.path)) for c in event.clips], 25.0,
        camera_ids={"CAM_A", "CAM_B", "CAM_C"}, project_path=str(pathlib.Path(folder) / "project"))
    progress = []
    results = asyncio.run(freeweave.run_freeweave(request, lambda kind, data: progress.append(kind)))
    print(f"Run without a master ({event.seconds:.0f} s event): {progress.count('clip_progress')} clips, "
          f"origin {', '.join(sorted(results.solver_origin_ids))}")
    print(f"{'clip':<24}{'status':<22}{'offset s':>10}{'frames':>8}{'score':>8}{'truth s':>10}  via")
    for r in results:
        t = event.truth(r.clip_id)
        print(f"{r.clip_id:<24}{r.status:<22}{r.offset_seconds:>10.3f}{r.offset_frames:>8}"
              f"{r.standard_score:>8.2f}{'' if t is None else f'{t:.3f}':>10}  {r.recovered_via or ''}")
