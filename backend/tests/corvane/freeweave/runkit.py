"""What the tests of the whole run share: a small event of clips cut from one signal, the
run's probes, loading, envelope building and raw refinement answered from it, and a log
in which events and profiler phases keep their common order."""

from __future__ import annotations

import asyncio
import threading
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from vontra_ko.modules.corvane import config, freeweave as fw
from vontra_ko.modules.corvane.seatcheck import rms_envelope

from support import Task

FS = config.FS_COARSE_HZ
T0 = 1_750_000_000.0


def source(seconds: float, seed: int = 7) -> np.ndarray:
    """Noise under a slow, irregular loudness curve: clear correlation peaks and envelopes."""
    rng = np.random.default_rng(seed)
    n = int(seconds * FS)
    t = np.arange(n) / FS
    shape = 0.4 + 0.3 * np.sin(2 * np.pi * t / 23) + 0.2 * np.sin(2 * np.pi * t / 7.1)
    bursts = (np.mod(t, 5.3) > 4.1) * 0.8
    return ((rng.standard_normal(n) * (shape + bursts)) * 0.3).astype(np.float32)


@dataclass
class Clip:
    device: str
    name: str
    start: float | None      # seconds into the source; None: no usable audio
    length: float
    creation: float | None = None
    timecode: Any = None
    unprobed: bool = False   # its duration probe fails

    @property
    def cid(self) -> str:
        return f"{self.device}/{self.name}"


@dataclass
class Log:
    """Events, profiler phases and fake passes in one order, with the sending thread."""

    items: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def add(self, *item):
        with self.lock:
            self.items.append(item)

    def on_event(self, name, payload):
        self.add("event", name, payload, threading.get_ident())

    def events(self, name=None):
        return [i[2] for i in self.items if i[0] == "event" and (name is None or i[1] == name)]

    def names(self):
        return [i[1] for i in self.items if i[0] == "event"]

    def phases(self):
        return [(i[0], i[1]) for i in self.items if i[0] in ("enter", "exit")]

    def progress(self):
        last = {}
        for p in self.events("phase_progress"):
            last[p["phase"]] = (p["done"], p["total"])
        return last


class Profiler:
    """Records phase entries and exits (with the exception type) in the log."""

    def __init__(self, log: Log, suppress=()):
        self.log, self.suppress = log, suppress

    def phase(self, name, **meta):
        prof = self

        class Phase:
            async def __aenter__(self):
                prof.log.add("enter", name, meta)

            async def __aexit__(self, typ, exc, tb):
                prof.log.add("exit", name, typ)
                return typ in prof.suppress

        return Phase()


class Harness:
    """Installs the run's probes, loading, envelope building and raw refinement, answered
    from `clips`: the clip's cut of the source as its coarse signal."""

    def __init__(self, monkeypatch, clips: list[Clip], seconds: float = 60.0):
        self.clips = {c.cid: c for c in clips}
        self.signal = source(seconds)
        self.built: list[dict] = []
        self.polished: list[dict] = []
        monkeypatch.setattr(fw, "_probe_durations_for", self.durations)
        monkeypatch.setattr(fw, "_probe_clip_times_for", self.times)
        monkeypatch.setattr(fw, "_load_waveforms", self.load)
        monkeypatch.setattr(fw, "build_placement_envelopes", self.envelopes)
        monkeypatch.setattr(fw, "apply_crudepolish", self.polish)

    def cut(self, cid):
        c = self.clips[cid]
        if c.start is None:
            return None
        a = int(round(c.start * FS))
        return self.signal[a:a + int(round(c.length * FS))].copy()

    def durations(self, clips, on_tick=None, *, on_error=None):
        out = {}
        for cid in clips:
            if self.clips[cid].unprobed:
                error = RuntimeError(f"durata non leggibile: /nowhere/{cid}")
                if on_error is None:
                    raise error
                on_error(cid, error)
                continue
            out[cid] = self.clips[cid].length
            if on_tick:
                on_tick()
        return out

    def times(self, clips, on_tick=None):
        self.timed = list(clips)
        out = {}
        for cid in clips:
            out[cid] = (self.clips[cid].creation, self.clips[cid].timecode)
            if on_tick:
                on_tick()
        return out

    async def load(self, loop, clips, on_event=None, project_path=None):
        self.loaded = list(clips)
        return {cid: self.cut(cid) for cid in clips}

    def envelopes(self, clip_paths, sr=FS, env_hz=config.PLACEMENT_ENV_HZ, on_tick=None, *, project_path=None):
        self.built.append(dict(clip_paths))
        out = {}
        for cid in clip_paths:
            w = self.cut(cid)
            if w is not None:
                out[cid] = rms_envelope(w, FS, config.PLACEMENT_ENV_HZ)
            if on_tick:
                on_tick()
        return out

    def polish(self, results, clip_paths, frame_rate=25.0, **kw):
        self.polished.append(dict(clip_paths))
        return results


def request(clips: list[Clip], **kw) -> fw.MasterlessRequest:
    tasks = [Task(c.device, f"/nowhere/{c.cid}", c.name) for c in clips]
    return fw.MasterlessRequest("run-1", tasks, 25.0, **kw)


def run(req, log: Log, profiler=None, **kw):
    return asyncio.run(fw.run_freeweave(req, log.on_event, profiler, **kw))


# Four clips of two recorders and a camera, one clip without audio.
EVENT = [
    Clip("REC", "a.wav", 0.0, 40.0, T0),
    Clip("REC", "b.wav", 30.0, 28.0, T0 + 30.0),
    Clip("CAM", "c1.mp4", 5.0, 15.0, T0 + 5.2),
    Clip("CAM", "c2.mp4", 24.0, 12.0, T0 + 24.1),
    Clip("CAM", "dead.mp4", None, 8.0, T0 + 45.0),
]
