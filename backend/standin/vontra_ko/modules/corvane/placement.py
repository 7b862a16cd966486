"""Stands in for the service layer's device placement `vontra_ko.modules.corvane.placement`.

`resolve_device(config, device_id, duration_of=None)` gives the placed device
`config["devices"][device_id]` (a mapping with "clips" and "kind") as a record with `clips`
and `kind`. Every call is recorded in `calls` as (device_id, duration_of, or the text
"absent" when no `duration_of` was passed).

`anchor_device_id(config)` is the session's anchor device (`config.session_source_device`, or
None); `lane0_seconds(config, placements)` is the first video lane's start on the sync
timeline: the smallest `own_offset_sec` of the clips of the "video" placements, as a float, or
0.0 without video clips. The video view builder reads both on every call.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

calls: list[tuple[Any, Any]] = []
_ABSENT = object()


@dataclass(frozen=True)
class PlacedDevice:
    clips: list[Any]
    kind: str


def clear() -> None:
    calls.clear()


def resolve_device(config: Any, device_id: str, duration_of: Any = _ABSENT) -> PlacedDevice:
    calls.append((device_id, "absent" if duration_of is _ABSENT else duration_of))
    device = config["devices"][device_id]
    return PlacedDevice(clips=list(device["clips"]), kind=device["kind"])


def anchor_device_id(config: Any) -> str | None:
    return getattr(config, "session_source_device", None)


def lane0_seconds(config: Any, placements: Any) -> float:
    offsets = [clip.own_offset_sec for placement in placements.values() if placement.kind == "video"
               for clip in placement.clips]
    return float(min(offsets)) if offsets else 0.0
