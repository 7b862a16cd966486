"""Speed of the DJ feed choice beside its plain-Python statement (peer.py, numpy for the
envelope statistics), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/deckline/bench_deckline.py [--quick]

Rows:
1. choose_deckline over the evidence of 2,000 sources
2. name_hint of 10,000 source names and device ids
3. _bass_dynamics of a 100,000-value low-band envelope (the beat-grid stand-in holds it)
4. recognize_deckline over 40 sources whose measurements are all in the feed evidence cache
   (probes answered from a table, audio inputs registered: the run's own share)
5. one source measured afresh: three ffmpeg windows of a 90 s file and the classifier
   stand-in (the cache entry is removed before each call)

Each row checks that both sides answer the same, then gives the median of repeated runs,
the peer's time and the ratio peer/module.
"""

import random
import sys
import tempfile
from pathlib import Path

import numpy as np
import soundfile

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import peer
from side_by_side import alternating, row
from vontra_ko.config import AudioSource, ProjectConfig, Source
from vontra_ko.modules.corvane import beatgrid, deckline
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioSelection

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 9
WORDS = ["Main", "mix", "DJ", "desk", "Room", "mic", "Camera", "stereo", "line", "Track", "L-R", "crowd",
         "board", "booth", "FOH", "out", "rec", "zoom"]


def evidence_map(rng, n, cls):
    return {f"dev_{i:04d}": cls(rng.random(), rng.random() * 0.6, rng.choice([-1.0, 0.0, 0.65, 1.0]),
                                rng.random()) for i in range(n)}


def same_choice(a, b):
    return (a.device_id, a.safe, a.score, a.margin, a.scores) == (b.device_id, b.safe, b.score, b.margin, b.scores)


def bench_choice(rng):
    ours, theirs = evidence_map(random.Random(1), 2000, deckline.DecklineEvidence), \
        evidence_map(random.Random(1), 2000, peer.DecklineEvidence)
    assert same_choice(deckline.choose_deckline(ours), peer.choose_deckline(theirs))
    row("choose_deckline, 2,000 sources", *alternating(lambda: deckline.choose_deckline(ours),
                                                       lambda: peer.choose_deckline(theirs), REPEAT))


def bench_hints(rng):
    names = [(" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4))), f"{rng.choice(WORDS)}_{i}")
             for i in range(10_000)]
    assert [deckline.name_hint(*n) for n in names] == [peer.name_hint(*n) for n in names]
    ours, theirs = deckline.name_hint, peer.name_hint
    row("name_hint, 10,000 names", *alternating(lambda: [ours(a, b) for a, b in names],
                                                lambda: [theirs(a, b) for a, b in names], REPEAT))


def bench_bass(root):
    path = root / "set.wav"
    path.write_bytes(b"x")
    config, source = ProjectConfig(project_path=str(root)), AudioSource(device_id="dj")
    low = np.random.default_rng(2).gamma(2.0, 3.0, 100_000).tolist()
    beatgrid.register("dj", "set.wav", low)
    assert deckline._bass_dynamics(config, source, path) == peer._bass_dynamics(config, source, path)
    row("_bass_dynamics, 100,000-value envelope",
        *alternating(lambda: deckline._bass_dynamics(config, source, path),
                     lambda: peer._bass_dynamics(config, source, path), REPEAT))


def project(root, count, seconds=None):
    audio, rows, durations = [], [], {}
    for i in range(count):
        folder = root / "media" / f"d{i}"
        folder.mkdir(parents=True)
        path = folder / "take.wav"
        if seconds is None:
            path.write_bytes(bytes(64 + i))
        else:
            t = np.arange(seconds * 8000) / 8000
            soundfile.write(path, 0.3 * np.sin(2 * np.pi * 220 * t), 8000)
        audio_input.register(path, AudioSelection(path=path, stream_index=0, map_args=["-map", "0:0"]))
        durations[str(path)] = (float(seconds or 300 + i), 48000, 2)
        name = ("DJ mix" if i == 0 else f"Room mic {i}")
        audio.append(AudioSource(device_id=f"d{i}", name=name, clip_filenames=["take.wav"]))
        rows.append(Source(id=f"d{i}", kind="audio", path=str(folder), name=name))
    (root / "project").mkdir()
    config = ProjectConfig(project_path=str(root / "project"), audio_sources=audio, sources=rows)
    probe = lambda p: durations.get(str(p))
    deckline.probe_audio_file = peer.probe_audio_file = probe
    return config


def bench_cached_run(root):
    config = project(root / "cached", 40)
    rng = random.Random(3)
    windows = {}

    def classify(path, start, length, cancel=None, cache_dir=None):
        return windows.setdefault((str(path), start), (rng.random(), rng.random() * 0.3))
    deckline._classify_window = peer._classify_window = classify
    first = deckline.recognize_deckline(config)          # fills the cache
    assert same_choice(first, peer.recognize_deckline(config))
    row("recognize_deckline, 40 sources, cache hits",
        *alternating(lambda: deckline.recognize_deckline(config), lambda: peer.recognize_deckline(config), REPEAT))


def bench_fresh_source(root, real_classify_ours, real_classify_peer):
    deckline._classify_window, peer._classify_window = real_classify_ours, real_classify_peer
    config = project(root / "fresh", 1, seconds=90)
    entries = Path(config.project_path) / "cache" / "beatgrid" / "deckline"
    source = config.audio_sources[0]

    def fresh(fn):
        def call():
            for p in entries.glob("*.json"):
                p.unlink()
            return fn(config, source)
        return call
    a, b = fresh(deckline._source_evidence)(), fresh(peer._source_evidence)()
    assert (a.music, a.crowd) == (b.music, b.crowd)
    row("one source measured afresh (3 ffmpeg windows)",
        *alternating(fresh(deckline._source_evidence), fresh(peer._source_evidence), max(3, REPEAT // 3)))


def main():
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        ours, theirs = deckline._classify_window, peer._classify_window
        bench_choice(rng)
        bench_hints(rng)
        bench_bass(root)
        bench_cached_run(root)
        bench_fresh_source(root, ours, theirs)


if __name__ == "__main__":
    main()
