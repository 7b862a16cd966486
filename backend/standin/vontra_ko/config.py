"""Stands in for the backend service layer's configuration module `vontra_ko.config`.

Holds the per-clip synchronisation result `CorvaneResult`, the set of statuses that
count as placed, and a skeleton of the project configuration (`ProjectConfig`) with the
fields and methods the analysis modules read. The real service layer replaces this
module without any change to module code.
"""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field, field_serializer

Status = Literal[
    "auto_accepted", "pending_review", "timestamp_positioned", "clockmark_positioned",
    "clock_positioned", "out_of_set", "unhooked", "failed", "manual_override", "parked",
]

# Statuses that count as placed on the timeline. "pending_review" counts: such a clip
# has a measured position that only awaits the user's confirmation.
PLACED_STATUSES = frozenset({
    "auto_accepted", "pending_review", "manual_override", "timestamp_positioned",
    "clockmark_positioned", "clock_positioned",
})


class CorvaneResult(BaseModel):
    """One clip's synchronisation result.

    Construction validates; assignment does not (the gates write fields in place) but
    refuses unknown names. `model_copy(update=...)` leaves the update unvalidated.
    A NaN or infinite field dumps as null in JSON mode (`model_dump(mode="json")` and
    `model_dump_json`), so every dump is valid JSON.
    """

    model_config = ConfigDict(extra="forbid", validate_assignment=False,
                              ser_json_inf_nan="null")

    clip_id: str
    device_id: str
    clip_name: str
    offset_frames: int
    offset_seconds: float
    standard_score: float
    confidence_bucket: str
    status: Status
    duration_seconds: float | None = None
    chronology_expected_sec: float | None = None
    chronology_agrees: bool | None = None
    manual_override_frames: int | None = None
    gate_reason: str | None = None
    gate_status: str | None = None
    recovered_via: str | None = None
    # Where a pass would have moved the clip, off a clearly stronger match of its own audio
    # that it keeps while it waits for review, with the score of the clip's audio there (None
    # when no measurement of its audio supports that place): the review offers both places.
    alternative_offset_seconds: float | None = None
    alternative_score: float | None = None
    creation_time: float | None = None
    placement_ncc: float | None = None
    ct_prior_epoch: float | None = None
    ct_prior_sec: float | None = None
    ct_prior_anchors: int | None = None
    clockmark_prior_epoch: float | None = None
    clockmark_offset_frames: int | None = None
    placed_by: str | None = None
    auto_offset_frames: int | None = None
    post_sync_shift_frames: int | None = None
    auto_placement_snapshot: dict[str, Any] | None = None
    drift: Any = None

    @field_serializer("*", mode="wrap", when_used="json")
    def _finite_or_null(self, value: Any, handler: Any) -> Any:
        value = handler(value)
        if isinstance(value, float) and not math.isfinite(value):
            return None
        return value


class _Model(BaseModel):
    model_config = ConfigDict(extra="allow", validate_assignment=False)


class Source(_Model):
    """One row of the project's source registry."""

    id: str
    kind: str
    path: str
    name: str = ""


class AudioSource(_Model):
    """An audio recording device of the project."""

    device_id: str
    name: str = ""
    recorder_model: str | None = None
    sample_rate: int | None = None
    channels: int | None = None
    normalized: bool = False
    source_fingerprint: str | None = None
    clip_count: int = 0
    order: int = 0
    clip_filenames: list[str] = Field(default_factory=list)


class Camera(_Model):
    """A camera (or stills) device of the project."""

    device_id: str
    name: str = ""


class SyncData(_Model):
    corvane_master: str | None = None
    offsets: dict[str, Any] = Field(default_factory=dict)
    drift_mode: str = "off"


class ProjectConfig(_Model):
    """Skeleton of the project configuration: the fields the analysis modules read."""

    project_path: str = ""
    sources: list[Source] = Field(default_factory=list)
    audio_sources: list[AudioSource] = Field(default_factory=list)
    cameras: list[Camera] = Field(default_factory=list)
    stills_sources: list[Camera] = Field(default_factory=list)
    sync_data: SyncData = Field(default_factory=SyncData)
    timeline_fps: float | None = None
    timeline_rate: str | None = None
    session_source_device: str | None = None
    session_source_auto: bool = False
    tracks: list[dict[str, Any]] = Field(default_factory=list)

    def declared_timeline_rate(self) -> Fraction | None:
        """The declared output frame rate as an exact rational ("30000/1001"), or None."""
        if self.timeline_rate is None:
            return None
        return Fraction(self.timeline_rate)
