"""The batch builder against scripted fakes of the cache, the audio-input generations and
the decoder: the way each clip ends, ticks, order, parallelism and interruptions."""

import concurrent.futures
import random
import threading
import time
from collections import Counter

import numpy as np
import pytest

from vontra_ko.modules.corvane import cache, preprocess, run_control, seatcheck as sc, sync_io
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioInputUnknown

SR, ENV_HZ = 8, 2  # hop 4
WAVE = np.arange(16, dtype=np.float32)
FRESH = sc.rms_envelope(WAVE, SR, ENV_HZ)


class World:
    """An in-memory cache and audio sources whose identity and generation can change;
    every operation is counted per path, in order."""

    def __init__(self, monkeypatch):
        self.lock = threading.Lock()
        self.log = []              # (op, path) in call order
        self.stored = {}           # identity -> envelope
        self.written = []          # (path, source_generation)
        self.ident = Counter()     # path -> identity generation
        self.source = Counter()    # path -> audio source generation
        self.fail = {}             # op -> exception raised on every call
        self.hooks = {}            # op -> fn(path) run inside the call
        self.delay = {}            # path -> seconds the decode takes
        self.decoding = 0
        self.most_decoding = 0
        monkeypatch.setattr(cache, "placement_envelope_identity", self.identity)
        monkeypatch.setattr(cache, "read_placement_envelope", self.read)
        monkeypatch.setattr(cache, "write_placement_envelope", self.write)
        monkeypatch.setattr(audio_input, "source_generation_record", self.record)
        monkeypatch.setattr(audio_input, "check_source_generation", self.check)
        monkeypatch.setattr(preprocess, "decode_sync_to_mono", self.decode)

    def _op(self, op, path):
        with self.lock:
            self.log.append((op, path))
        if op in self.hooks:
            self.hooks[op](path)
        if op in self.fail:
            raise self.fail[op]

    def count(self, op, path=None):
        return sum(1 for o, p in self.log if o == op and (path is None or p == path))

    def identity(self, path, sr, env_hz, *, project_path):
        self._op("identity", path)
        return ("id", path, self.ident[path], sr, env_hz, project_path)

    def read(self, path, identity, project_path):
        self._op("read", path)
        return self.stored.get(identity)

    def write(self, path, identity, envelope, project_path, *, source_generation):
        self._op("write", path)
        with self.lock:
            self.stored[identity] = envelope
            self.written.append((path, source_generation))

    def record(self, path):
        return ("gen", path, self.source[path])

    def check(self, path, record):
        if record != self.record(path):
            raise AudioInputUnknown("audio source changed")

    def decode(self, path, target_sr, start_sec=None, duration_sec=None):
        with self.lock:
            self.decoding += 1
            self.most_decoding = max(self.most_decoding, self.decoding)
        try:
            time.sleep(self.delay.get(path, 0.0))
            self._op("decode", path)
            return WAVE, 1234
        finally:
            with self.lock:
                self.decoding -= 1

    def cache_entry(self, path, envelope):
        self.stored[("id", path, self.ident[path], SR, ENV_HZ, None)] = envelope


def bump(counter):
    def hook(path):
        counter[path] += 1
    return hook


CACHED = np.array([7.0, 7.0])
EMPTY_CACHED = np.zeros(0)

# case: (setup, result, decodes, writes)
CASES = {
    "hit": (lambda w: w.cache_entry("p", CACHED), "cached", 0, 0),
    "miss": (lambda w: None, "fresh", 1, 1),
    "identity_no_audio": (lambda w: w.fail.update(identity=AudioInputUnknown("none")), "empty", 0, 0),
    "identity_other_error": (lambda w: w.fail.update(identity=OSError("busy")), "fresh", 1, 0),
    "read_raises": (lambda w: w.fail.update(read=ValueError("corrupt")), "fresh", 1, 1),
    "identity_changes_after_read": (lambda w: (w.cache_entry("p", CACHED), w.hooks.update(read=bump(w.ident))),
                                    "fresh", 1, 1),
    "cached_empty": (lambda w: w.cache_entry("p", EMPTY_CACHED), "cached_empty", 0, 0),
    "generation_changes_in_decode": (lambda w: w.hooks.update(decode=bump(w.source)), "empty", 1, 0),
    "identity_changes_in_decode": (lambda w: w.hooks.update(decode=bump(w.ident)), "empty", 1, 0),
    "write_raises": (lambda w: w.fail.update(write=OSError("disk full")), "fresh", 1, 0),
    "decoder_raises": (lambda w: w.fail.update(decode=RuntimeError("bad stream")), "empty", 1, 0),
}


@pytest.mark.parametrize("case", CASES)
def test_how_one_clip_ends(case, monkeypatch):
    w = World(monkeypatch)
    setup, result, decodes, writes = CASES[case]
    setup(w)
    ticks = []
    out = sc.build_placement_envelopes({"a": "p"}, SR, ENV_HZ, lambda: ticks.append(1))
    env = out["a"]
    assert list(out) == ["a"] and len(ticks) == 1
    if result == "cached":
        assert env is CACHED and w.count("identity") == 2 and w.count("read") == 1
    elif result == "cached_empty":
        assert env is EMPTY_CACHED
    elif result == "fresh":
        np.testing.assert_array_equal(env, FRESH)
    else:
        assert env.dtype == np.float64 and env.shape == (0,)
    assert (w.count("decode"), len(w.written)) == (decodes, writes)
    if writes:
        assert w.written == [("p", ("gen", "p", 0))]  # the generation taken before decoding
        assert w.log.index(("read", "p")) < w.log.index(("decode", "p"))


def test_tick_errors_are_ignored_and_interruptions_pass_after_the_tick(monkeypatch):
    w = World(monkeypatch)
    shutdowns = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def shutdown(self, wait=True, *, cancel_futures=False):
            shutdowns.append((wait, cancel_futures))
            super().shutdown(wait=wait, cancel_futures=cancel_futures)

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Pool)

    def bad_tick():
        raise ValueError("progress counter broken")

    np.testing.assert_array_equal(sc.build_placement_envelopes({"a": "p"}, SR, ENV_HZ, bad_tick)["a"], FRESH)

    for error in [KeyboardInterrupt(), run_control.SyncCancelled("cancelled")]:
        ticks = []
        w.fail["decode"] = error
        with pytest.raises(type(error)):
            sc.build_placement_envelopes({"a": "p", "b": "q"}, SR, ENV_HZ, lambda: ticks.append(1))
        assert len(ticks) == 2
    assert shutdowns == [(True, False), (True, True), (True, True)]


def test_twenty_clips_on_eight_workers(monkeypatch):
    """Hits, misses and sources that change while decoding, with random decode times."""
    w = World(monkeypatch)
    rng = random.Random(4)
    paths = {f"c{i:02d}": f"/media/{i}.mp4" for i in range(20)}
    changing = {paths[c] for c in ("c03", "c11", "c17")}
    hits = {paths[c] for c in ("c00", "c05", "c06", "c19")}
    for p in paths.values():
        w.delay[p] = rng.uniform(0.0, 0.03)
    for p in hits:
        w.cache_entry(p, CACHED)
    w.hooks["decode"] = lambda p: bump(w.source)(p) if p in changing else None
    ticks, lock = [], threading.Lock()

    def tick():
        with lock:
            ticks.append(threading.get_ident())

    out = sc.build_placement_envelopes(dict(reversed(list(paths.items()))), SR, ENV_HZ, tick)
    assert list(out) == list(reversed(list(paths)))
    assert len(ticks) == 20 and threading.get_ident() not in ticks
    assert 1 < w.most_decoding <= 8
    for cid, p in paths.items():
        if p in hits:
            assert out[cid] is CACHED and w.count("decode", p) == 0
        elif p in changing:
            assert out[cid].shape == (0,) and w.count("write", p) == 0
        else:
            np.testing.assert_array_equal(out[cid], FRESH)
            assert w.log.index(("read", p)) < w.log.index(("decode", p))
    assert {p for p, _ in w.written} == set(paths.values()) - hits - changing


def test_no_clips_and_shared_paths(monkeypatch):
    w = World(monkeypatch)
    calls = []
    monkeypatch.setattr(sync_io, "map_media", lambda *a: calls.append(a))
    assert sc.build_placement_envelopes({}, on_tick=lambda: calls.append("tick")) == {}
    assert calls == []
    monkeypatch.undo()
    w = World(monkeypatch)
    out = sc.build_placement_envelopes({"a": "same", "b": "same"}, SR, ENV_HZ, project_path="/proj")
    assert list(out) == ["a", "b"] and w.count("read", "same") == 2
    np.testing.assert_array_equal(out["a"], out["b"])
    assert all(identity[-1] == "/proj" for identity in w.stored)
