"""Stands in for the backend service layer's cut document module `vontra_ko.modules.cuts.document`.

Holds the records of a multicam cut as the planner reads and writes them: cuts with their
optional zoom, the sequence of cuts, the device links between cameras, the hand-over records
at the edges of a planning scope, the rhythm presets per pace, and a camera's base reframe
with `resolve_reframe`, which gives the reframe request of one cut. All are pydantic models, so copies with
replaced fields (`model_copy`), validation of raw link entries (`model_validate`) and plain
dumps (`model_dump`) behave as in the real service layer, which replaces this module
without any change to module code.
"""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, model_validator


class Zoom(BaseModel):
    """The zoom move of one cut: direction "in", "out" or "none", its amount, and who placed
    it ("auto" for the planner, "manual" for the user)."""

    dir: str
    amount: float
    source: str


class Cut(BaseModel):
    """One cut of the edit: from `t_start_sec` on, camera `device_id` is on air."""

    t_start_sec: float
    device_id: str
    user_touched: bool = False
    zoom: Zoom | None = None


class CutSequence(BaseModel):
    """The cuts of an edit, in any order; the shot planners sort them by start."""

    cuts: list[Cut] = []


class Reframe(BaseModel):
    """A camera's base reframe: scale in percent, offsets and rotation in the picture."""

    scale: float = 100.0
    x: float = 0.0
    y: float = 0.0
    rotation: float = 0.0

    def ask(self) -> Any:
        """The reframe request (`Ask` of the reframe module) of this reframe."""
        from vontra_ko.modules.cuts.reframe import Ask

        return Ask(scale=self.scale, x=self.x, y=self.y, rotation=self.rotation)


def resolve_reframe(base: Reframe | None, cut: Cut) -> Reframe | None:
    """The reframe that applies to `cut` of a camera whose base reframe is `base`: none
    without a base; here every cut keeps its camera's base."""
    return base


class ZoomLink(BaseModel):
    """How a camera's zooms chain with other cameras: cameras of one `group` at compatible
    framings ("wide", "mid", "tight", or none) continue each other's zoom alternation."""

    group: str
    framing: str | None = None

    @model_validator(mode="before")
    @classmethod
    def _bare_group(cls, raw: Any) -> Any:
        # A links table may name just the group.
        if isinstance(raw, str):
            return {"group": raw}
        if isinstance(raw, (dict, ZoomLink)):
            return raw
        raise ValueError("a zoom link is a group name or a mapping with group and framing")


class ZoomBoundary(BaseModel):
    """The zoom state at one edge of a planning scope, handed to the neighbouring scope."""

    at_sec: float
    neighbor_device_id: str | None = None
    neighbor_link: ZoomLink | None = None
    framing: str | None = None
    manuals: list[str] = []
    first_dir: str | None = None
    first_phase: int | None = None
    first_steps: int | None = None


class ZoomAnchor(BaseModel):
    """The hand-over record that chains the zooms of one scope to those of its neighbours."""

    entry: ZoomBoundary | None = None
    exit: ZoomBoundary | None = None
    start_sec: float
    end_sec: float | None = None
    phase: int | None = None
    off_previous: int | None = None
    none_previous: int | None = None
    after_phase: int | None = None
    phase_fixed: bool = False
    off_fixed: bool = False
    none_fixed: bool = False
    after_fixed: bool = False
    lookahead_steps: int | None = None
    off_lookahead_steps: int | None = None
    lookahead_dir: str | None = None
    lookahead_tail_steps: int | None = None


class RhythmPreset(BaseModel):
    """The cutting rhythm of one pace: a setting from 0 (slow) to 100 (fast) per moment."""

    model_config = ConfigDict(frozen=True)

    drop: int
    breakdown: int
    groove: int
    buildup: int
    mix: int


# Rhythm presets per pace name; "dynamic" is the fallback the planner always looks up.
PRESET_RHYTHMS: dict[str, RhythmPreset] = {
    "calm": RhythmPreset(drop=50, breakdown=10, groove=25, buildup=40, mix=20),
    "dynamic": RhythmPreset(drop=75, breakdown=25, groove=50, buildup=65, mix=40),
    "frantic": RhythmPreset(drop=100, breakdown=50, groove=75, buildup=90, mix=60),
}
