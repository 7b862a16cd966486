"""The plain-Python statement of mapped spans and of the spans of a drift plan, the peer of the
shots benchmark."""
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

from vontra_ko.modules.corvane import creepchart


def _frame_integer(value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError("Mapped frame indices must be integers")
    return value


def _exact_fraction(value):
    if isinstance(value, bool) or not isinstance(value, (int, Fraction)):
        raise ValueError("Mapped grids require exact rational values")
    return Fraction(value)


@dataclass(frozen=True)
class MappedVideoSpan:
    out_f0: int
    out_f1: int
    source_in_frame: int
    frame_rate: Fraction
    origin_sync: Fraction
    clip_path: Path
    clip_name: str
    source_identity: str
    plan_hash: str

    def __post_init__(self):
        for v in (self.out_f0, self.out_f1, self.source_in_frame):
            _frame_integer(v)
        if self.out_f1 <= self.out_f0 or self.source_in_frame < 0:
            raise ValueError("Mapped span has an invalid frame range")
        rate = _exact_fraction(self.frame_rate)
        if rate <= 0:
            raise ValueError("Mapped frame rate must be positive")
        object.__setattr__(self, "frame_rate", rate)
        object.__setattr__(self, "origin_sync", _exact_fraction(self.origin_sync))
        object.__setattr__(self, "clip_path", Path(self.clip_path))
        for v in (self.clip_name, self.source_identity, self.plan_hash):
            if not isinstance(v, str) or not v:
                raise ValueError("Mapped spans require clip identity and plan hash")


def spans_from_drift_plan(plan, clip):
    if not isinstance(plan, creepchart.DriftPlan):
        raise ValueError("A compiled DriftPlan is required")
    grid = plan.grid
    if (not grid.rates_authoritative or not grid.source_cfr or grid.source_pts_origin != 0
            or grid.output_rate != grid.source_rate):
        raise ValueError("Mapped source grid is unsupported")
    spans, previous_end = [], None
    for segment in plan.segments:
        if not isinstance(segment, creepchart.DriftSegment):
            raise ValueError("Invalid compiled drift segment")
        if previous_end is not None and segment.out_frame_start < previous_end:
            raise ValueError("Mapped segments must be ordered without overlaps")
        length = segment.out_frame_end - segment.out_frame_start
        if segment.source_in_frame + length > grid.source_frame_count:
            raise ValueError("Mapped segment exceeds physical source frames")
        spans.append(MappedVideoSpan(segment.out_frame_start, segment.out_frame_end, segment.source_in_frame,
                                     grid.output_rate, grid.origin_sync, clip.file_path, clip.name,
                                     plan.source_identity, plan.plan_hash))
        previous_end = segment.out_frame_end
    return tuple(spans)
