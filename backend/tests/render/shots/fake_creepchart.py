"""A drift-plan module under the real dotted name, without a compiler and without checks: plans
with overlapping or over-long segments, odd grids and planted values are built directly."""
import hashlib
import json
from dataclasses import asdict, dataclass, field, fields
from fractions import Fraction


class CreepchartError(ValueError):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def round_half_even(value):
    if isinstance(value, bool) or not isinstance(value, (int, Fraction)):
        raise CreepchartError("rational_required")
    return round(Fraction(value))


@dataclass(frozen=True)
class SyncRange:
    start: Fraction
    end: Fraction


@dataclass(frozen=True)
class Creepchart:
    anchor_sync: Fraction
    anchor_source: Fraction
    source_per_sync: Fraction
    legacy_offset: Fraction


@dataclass(frozen=True)
class FrameGrid:
    output_rate: Fraction
    source_rate: Fraction
    origin_sync: Fraction
    source_frame_count: int
    source_pts_origin: Fraction
    source_cfr: bool
    rates_authoritative: bool


@dataclass(frozen=True)
class DriftSegment:
    out_frame_start: int
    out_frame_end: int
    source_in_frame: int


@dataclass(frozen=True)
class DriftPlan:
    mapping: Creepchart
    grid: FrameGrid
    certified_domain: SyncRange
    scope: SyncRange
    measurement_id: str
    source_identity: str
    segments: tuple
    reasons: tuple
    plan_hash: str = field(init=False)

    def _payload(self):
        return {f.name: asdict(v) if hasattr(v, "__dataclass_fields__") else v
                for f in fields(self) if f.init for v in [getattr(self, f.name)]}

    def __post_init__(self):
        text = json.dumps(self._payload(), sort_keys=True, default=str)
        object.__setattr__(self, "plan_hash", hashlib.sha256(text.encode()).hexdigest())
