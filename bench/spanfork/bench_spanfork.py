"""Speed of source reshaping beside its plain-Python statement (the tests' reference.py),
measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/spanfork/bench_spanfork.py [--quick]

The project: 5,000 results on 200 audio sources in 20 folders. Each folder holds recorder
takes (Zoom track files of two roles, files end to start on the recorder's clock, some
misplaced or parked) and a few sources whose clips overlap. Each pass runs on fresh
copies of the project (copying is not timed), after checking that both sides leave the
same project and answer the same records:

1. apply_spanfork (overlap split of the whole project)
2. apply_bwf_seam over all results with the project's folders
3. consolidate_sequential_sources with the folders
4. normalize_audio_lanes
5. repair_lane_names on the normalised project
6. lane_display_names of every folder's lanes

The stand-in source registry scans its rows on every call, which is most of the time of
both sides of the overlap split (3,000 registry writes); its row is repeated with an
indexed registry installed on both sides, to show the passes' own share.

Each row: the median of repeated runs, the peer's time and the ratio peer/module.
"""

import copy
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "corvane" / "spanfork"))

import reference
from support import project, result, shape, source
from vontra_ko.modules.corvane import spanfork

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7


def make_project(seed=1, folders=20, per_folder=10, clips=25):
    rng = random.Random(seed)
    audio, registry, results = [], {}, []
    for f in range(folders):
        folder = f"/p/Stage {f}/ZOOM"
        for d in range(per_folder):
            did = f"zoom{f}__{d}" if d < per_folder - 2 else f"mic{f}_{d}"
            registry[did] = folder
            overlapping = d >= per_folder - 2
            clock, placed = rng.uniform(0, 5000), rng.uniform(0, 3000)
            track = ("TrLR", "Tr1")[d % 2]
            names, ct = [], clock
            for k in range(clips):
                name = (f"ZOOM{f:02d}{d:02d}_{track}-{k:04d}.WAV" if not overlapping
                        else f"Crowd {d} take {k:02d}.wav")
                duration = rng.choice([60.0, 120.0, 30.5])
                at = placed + (ct - clock)
                status = rng.choice(["auto_accepted"] * 6 + ["pending_review", "parked", "failed"])
                if rng.random() < 0.05:
                    at += rng.uniform(-300, 300)
                if overlapping:
                    at = placed + rng.uniform(0, 600)
                results.append(result(did, name, at, duration, status=status, creation_time=ct,
                                      standard_score=rng.uniform(3, 15)))
                names.append(name)
                ct += duration
            audio.append(source(did, names, order=len(audio)))
    rng.shuffle(results)
    return project(audio, folders=registry, cameras=["cam"], offsets={"cam": 0}), results


def median_time(fn, prepare, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        args = prepare()
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def row(name, t_module, t_peer):
    print(f"  {name:<32} module {t_module * 1e3:9.1f} ms   python {t_peer * 1e3:9.1f} ms"
          f"   {t_peer / t_module:6.1f}x", flush=True)


def same_project(a, b):
    assert a.model_dump() == b.model_dump()


class IndexedRegistry:
    """The registry's four calls over a per-project index of its rows."""

    def __init__(self):
        self.index = {}

    def rows(self, config):
        rows = self.index.get(id(config))
        if rows is None:
            rows = self.index[id(config)] = {row.id: row for row in config.sources}
        return rows

    def find_source(self, config, device_id):
        return self.rows(config).get(device_id)

    def upsert_source(self, config, row):
        rows = self.rows(config)
        if row.id in rows:
            config.sources[config.sources.index(rows[row.id])] = row
        else:
            config.sources.append(row)
        rows[row.id] = row

    def remove_source(self, config, device_id):
        if self.rows(config).pop(device_id, None) is not None:
            config.sources[:] = [row for row in config.sources if row.id != device_id]

    def install(self):
        for side in (spanfork, reference):
            for name in ("find_source", "upsert_source", "remove_source"):
                setattr(side, name, getattr(self, name))


def main():
    config, results = make_project()
    folders = reference.folders_of(config)
    print(f"{len(results)} results, {len(config.audio_sources)} sources, {len(set(folders.values()))} folders")

    def fresh():
        return copy.deepcopy(config), list(results)

    # Both sides agree before anything is timed.
    c1, r1 = fresh()
    c2, r2 = fresh()
    got, want = spanfork.apply_spanfork(c1, r1, "mic0_8", "M.wav"), reference.apply_spanfork(c2, r2, "mic0_8", "M.wav")
    same_project(c1, c2)
    assert shape(got[1], results) == shape(want[1], results)
    seams = (config.audio_sources, results, 25.0, 0.5, folders)
    assert shape(spanfork.apply_bwf_seam(*seams), results) == shape(reference.apply_bwf_seam(*seams), results)
    merge = (config.audio_sources, results, {"cam"}, 0.5, 25.0, folders)
    g, w = spanfork.consolidate_sequential_sources(*merge), reference.consolidate_sequential_sources(*merge)
    assert g[2] == w[2] and shape(g[0], config.audio_sources) == shape(w[0], config.audio_sources)
    assert shape(g[1], results) == shape(w[1], results)
    c1, r1 = fresh()
    c2, r2 = fresh()
    g, w = spanfork.normalize_audio_lanes(c1, r1), reference.normalize_audio_lanes(c2, r2)
    same_project(c1, c2)
    assert g[2] == w[2] and g[3] == w[3] and shape(g[1], results) == shape(w[1], results)
    normalised = c1
    lanes = [[s.clip_filenames for s in normalised.audio_sources if folders.get(s.device_id) == f]
             for f in set(folders.values())]
    assert [spanfork.lane_display_names(x) for x in lanes] == [reference.lane_display_names(x) for x in lanes]

    print(f"median of {REPEAT} runs")
    for name, fn, peer, prepare in [
        ("apply_spanfork", spanfork.apply_spanfork, reference.apply_spanfork,
         lambda: (*fresh(), "mic0_8", "M.wav")),
        ("apply_bwf_seam", spanfork.apply_bwf_seam, reference.apply_bwf_seam, lambda: seams),
        ("consolidate_sequential_sources", spanfork.consolidate_sequential_sources,
         reference.consolidate_sequential_sources, lambda: merge),
        ("normalize_audio_lanes", spanfork.normalize_audio_lanes, reference.normalize_audio_lanes, fresh),
        ("repair_lane_names", spanfork.repair_lane_names, reference.repair_lane_names,
         lambda: (copy.deepcopy(normalised),)),
    ]:
        row(name, median_time(fn, prepare), median_time(peer, prepare))
    registry = IndexedRegistry()
    registry.install()

    def prepare():
        registry.index.clear()
        return (*fresh(), "mic0_8", "M.wav")
    row("apply_spanfork (indexed registry)", median_time(spanfork.apply_spanfork, prepare),
        median_time(reference.apply_spanfork, prepare))
    names = lambda fn: (lambda: [fn(x) for x in lanes])
    row("lane_display_names (20 folders)", median_time(names(spanfork.lane_display_names), tuple),
        median_time(names(reference.lane_display_names), tuple))


if __name__ == "__main__":
    main()
