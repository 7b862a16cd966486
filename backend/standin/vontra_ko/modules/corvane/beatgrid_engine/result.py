"""Stands in for the backend service layer's beat-grid result types in
`vontra_ko.modules.corvane.beatgrid_engine.result`.

`EngineResult` is the frozen, keyword-only record a detector returns;
`make_bands(arr, rate_hz)` turns rows of (low, mid, high) band envelopes into the band
record {"low", "mid", "high", "rate_hz"}; `Drop` is the frozen record of one drop that the
drop detector returns.
"""

from __future__ import annotations

import dataclasses
from typing import Any


@dataclasses.dataclass(frozen=True, kw_only=True)
class EngineResult:
    """Beats, downbeats and the rest of one beat-grid analysis."""

    beats: list
    downbeats: list
    duration_seconds: float
    tempo_curve: Any
    regions: Any
    blocks: Any
    bands: Any
    bias_ms: float
    profile: str
    confidence: float
    detector: str


def make_bands(arr, rate_hz):
    """The band record of an array of rows (low, mid, high) at `rate_hz` rows per second."""
    return {"low": arr[:, 0], "mid": arr[:, 1], "high": arr[:, 2], "rate_hz": float(rate_hz)}


@dataclasses.dataclass(frozen=True)
class Drop:
    """One drop of the music: its time in seconds, its strength, its tier ("strict",
    "loose" or "slow") and whether its time sits on the beat grid."""

    t_sec: float
    score: float
    tier: str
    snapped: bool
