"""Speed and peak memory of recording-span resolution beside its plain-Python statement
(the tests' takebounds_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/takebounds/bench_takebounds.py [--quick]

The input imitates a festival's recorder cards: takes of three to six split pieces from
several iXML families (two track layouts each), recorder-profile takes linked by their
scene stamps, some files with broken metadata, shared FILE_UIDs and re-copied cards, so
that every contents pair is decided and some links are accepted, rejected or ambiguous.
The main row resolves 2,000 file records (500 contents, four locations each); the others
scale the number of contents (50, 200, 500 with one location each). Both sides are checked
to write the same document first. Each row: the median of repeated runs, the peer's time,
the ratio peer/module and the peak memory of one run of each (tracemalloc).

With --growth it measures the module alone on 250 to 2,000 contents (one location each):
the document lists one decision per pair of contents, so decisions, time and memory grow
with the square of the contents; the README's limits quote this scan.
"""

import json
import random
import statistics
import sys
import time
import tracemalloc
from dataclasses import replace
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))
sys.path.insert(0, str(ROOT / "bench"))

import takebounds_reference as reference
from side_by_side import alternating, row
from takebounds_facts import at, ixml, profile_at, tracks
from vontra_ko.modules.corvane import takebounds

QUICK = "--quick" in sys.argv
GROWTH = "--growth" in sys.argv
REPEAT = 3 if QUICK else 5


def make_files(contents, copies=1, seed=1):
    rng = random.Random(seed)
    out = []
    k = 0
    second = 0
    while k < contents:
        pieces = rng.randint(3, 6)
        family = f"TAKE{k}"
        layout = rng.choice([((1, 1), (2, 2)), ((3, 1), (4, 2))])
        profile = rng.random() < 0.3
        for p in range(min(pieces, contents - k)):
            if profile:
                f = profile_at(second + p, extra=rng.choice([0, 0, 5]), take=f"{k:04d}")
            else:
                f = at(second + p, extra=rng.choice([0, 0, 0, 7, 48000]),
                       ixml=ixml(family=family, file=f"U{k}" if rng.random() > 0.02 else "U0",
                                 track_list=tracks(*layout)))
            if rng.random() < 0.03:
                f = replace(f, status="malformed", conflicts=("odd",))
            cid = f"{rng.getrandbits(128):032x}"
            for c in range(copies):
                out.append(takebounds.RecordingFile(cid, f, f"/card{c}/{cid[:8]}.WAV"))
            k += 1
        second += rng.randint(0, pieces + 2)
    rng.shuffle(out)
    return out


def peak(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def growth():
    for n in (250, 500, 1000, 2000):
        files = make_files(n)
        started = time.perf_counter()
        doc = takebounds.resolve_takebounds(files)
        seconds = time.perf_counter() - started
        mib = peak(lambda: takebounds.resolve_takebounds(files)) / 2**20
        print(f"{n:>5} contents: {len(doc['decisions']):>9,} decisions  {seconds:6.2f} s  peak {mib:8.1f} MiB")


def main():
    if GROWTH:
        growth()
        return
    cases = [("2,000 files (500 contents x 4 copies)", make_files(500, copies=4))]
    sizes = (50, 200) if QUICK else (50, 200, 500)
    cases += [(f"{n} contents", make_files(n)) for n in sizes]
    for name, files in cases:
        mine = takebounds.resolve_takebounds(files)
        theirs = reference.resolve(files)
        assert json.dumps(mine) == json.dumps(theirs), name
        statuses = {}
        for d in mine["decisions"]:
            statuses[d["status"]] = statuses.get(d["status"], 0) + 1
        print(f"{name}: {len(mine['decisions'])} decisions {statuses}, {len(mine['recordings'])} recordings")
        t_mine, t_peer = alternating(lambda: takebounds.resolve_takebounds(files),
                                     lambda: reference.resolve(files), repeat=REPEAT)
        row(name, t_mine, t_peer)
        print(f"{'':<52} peak memory module {peak(lambda: takebounds.resolve_takebounds(files)) / 2**20:8.1f} MiB"
              f"   peer {peak(lambda: reference.resolve(files)) / 2**20:8.1f} MiB")


if __name__ == "__main__":
    main()
