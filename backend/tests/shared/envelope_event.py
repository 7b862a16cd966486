"""Result records that log their writes, and a synthetic event whose clips are cut from
one loudness curve: the fixtures of the placement gate and recovery tests."""

from __future__ import annotations

import copy

import numpy as np

import draws


class Rec:
    """A duck-typed result record with the fields the gate uses; every assignment after
    construction is logged in `writes`, in order."""

    def __init__(self, clip_id, offset, duration, *, name=None, device="cam", status="auto_accepted",
                 gate_reason=None):
        init = object.__setattr__
        init(self, "writes", [])
        init(self, "clip_id", clip_id)
        init(self, "clip_name", name if name is not None else f"{clip_id}.mp4")
        init(self, "device_id", device)
        init(self, "status", status)
        init(self, "duration_seconds", duration)
        init(self, "offset_seconds", offset)
        init(self, "offset_frames", 0)
        init(self, "gate_reason", gate_reason)
        init(self, "gate_status", None)
        init(self, "placement_ncc", None)

    def __setattr__(self, name, value):
        self.writes.append((name, value))
        object.__setattr__(self, name, value)

    def __repr__(self):
        return f"Rec({self.clip_id!r}, {self.offset_seconds!r}, {self.status!r})"


def fresh(records):
    """Deep copies of the records with empty write logs."""
    out = copy.deepcopy(records)
    for r in out:
        r.writes.clear()
    return out


class Event:
    """Clips cut from one loudness curve of `seconds` at `env_hz` frames per second.

    Frames are independent, so a placement more than a few frames off correlates near 0
    and an exact one near 1. Each clip gets its own gain and a little noise. Offsets in
    multiples of 1/env_hz seconds fall on whole frames."""

    def __init__(self, env_hz=4, seconds=300, seed=1):
        self.env_hz = env_hz
        self.rng = np.random.default_rng(seed)
        self.curve = draws.lognormal(self.rng, 0.0, 0.6, int(seconds * env_hz))
        self.records = []
        self.envelopes = {}
        self.creation_times = {}

    def clip(self, clip_id, true_sec, dur_sec, *, placed_sec=None, ct=None, **fields):
        start = round(true_sec * self.env_hz)
        n = round(dur_sec * self.env_hz)
        env = self.curve[start:start + n] * self.rng.uniform(0.5, 2.0)
        self.envelopes[clip_id] = env + self.rng.normal(0.0, 0.02, n)
        r = Rec(clip_id, true_sec if placed_sec is None else placed_sec, dur_sec, **fields)
        self.records.append(r)
        if ct is not None:
            self.creation_times[clip_id] = ct
        return r
