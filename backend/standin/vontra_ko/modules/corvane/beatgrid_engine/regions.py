"""Stands in for the backend service layer's region confidences and bar blocks in
`vontra_ko.modules.corvane.beatgrid_engine.regions`.

`region_confidence(beats, env, fps)` gives one {"start", "end", "confidence"} per 8
beats: the envelope's mean at the beats against its mean everywhere, within [0, 1].
`merge_regions_max(a, b)` keeps the larger confidence region by region;
`confidence_from_regions(regs)` is their mean (0.0 when empty);
`blocks_from_downbeats(downbeats, bars=16)` cuts the downbeats into (start, end) blocks.
"""

from __future__ import annotations

import numpy as np

BEATS_PER_REGION = 8


def region_confidence(beats, env, fps):
    """One region per 8 beats, with the envelope's strength at its beats as confidence."""
    b = np.asarray(beats, dtype=np.float64)
    e = np.asarray(env, dtype=np.float64)
    if len(b) == 0 or len(e) == 0:
        return []
    overall = float(np.mean(e)) + 1e-12
    frames = np.clip(np.round(b * fps).astype(np.int64), 0, len(e) - 1)
    regions = []
    for s in range(0, len(b), BEATS_PER_REGION):
        seg = frames[s: s + BEATS_PER_REGION]
        strength = float(np.mean(e[seg])) / overall
        end = float(b[min(s + BEATS_PER_REGION, len(b) - 1)])
        regions.append({"start": float(b[s]), "end": end,
                        "confidence": float(min(max(strength / 4.0, 0.0), 1.0))})
    return regions


def merge_regions_max(a, b):
    """Region by region, the one with the larger confidence (the longer list's tail as is)."""
    out = [dict(x) if x["confidence"] >= y["confidence"] else dict(y) for x, y in zip(a, b)]
    longer = a if len(a) > len(b) else b
    out.extend(dict(r) for r in longer[len(out):])
    return out


def confidence_from_regions(regs):
    """The mean confidence of the regions; 0.0 without any."""
    if not regs:
        return 0.0
    return float(np.mean([r["confidence"] for r in regs]))


def blocks_from_downbeats(downbeats, bars=16):
    """(start, end) of every run of `bars` bars; the last block ends at the last downbeat."""
    d = [float(t) for t in downbeats]
    blocks = []
    for i in range(0, len(d) - 1, bars):
        blocks.append((d[i], d[min(i + bars, len(d) - 1)]))
    return blocks
