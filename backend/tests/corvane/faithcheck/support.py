"""Helpers of the placement-gate tests: records of both kinds, known thresholds."""

from __future__ import annotations

import contextlib
import dataclasses

from reference import Cfg
from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import faithcheck as faithcheck_module

_THRESHOLDS = {
    "min_overlap": "TRUST_MIN_COVERAGE_OVERLAP_SEC",
    "deviation": "TRUST_CLOCK_ANCHOR_DEVIATION_SEC",
    "min_anchors": "TRUST_CLOCK_MIN_ANCHORS",
    "tolerance": "TRUST_CLOCK_TOLERANCE_SEC",
}


@dataclasses.dataclass(eq=False)
class Rec:
    """A duck-typed result record with any status text."""

    clip_id: str
    device_id: str
    status: str
    offset_seconds: float
    duration_seconds: float | None = 10.0
    standard_score: float = 10.0
    creation_time: float | None = None
    gate_reason: str | None = None
    gate_status: str | None = None


def result(clip_id, device_id, status, offset, duration=10.0, score=10.0, ct=None,
           gate_reason=None):
    """The service layer's own record."""
    return CorvaneResult(clip_id=clip_id, device_id=device_id, clip_name=f"{clip_id}.mov",
                         offset_frames=0, offset_seconds=offset, standard_score=score,
                         confidence_bucket="high", status=status, duration_seconds=duration,
                         creation_time=ct, gate_reason=gate_reason)


@contextlib.contextmanager
def thresholds(cfg: Cfg):
    """The four configured thresholds of the module set to `cfg` for a block."""
    saved = {name: getattr(faithcheck_module, name) for name in _THRESHOLDS.values()}
    try:
        for field, name in _THRESHOLDS.items():
            setattr(faithcheck_module, name, getattr(cfg, field))
        yield faithcheck_module
    finally:
        for name, value in saved.items():
            setattr(faithcheck_module, name, value)



def gate_state(records):
    return [(r.status, r.gate_reason, r.gate_status) for r in records]
