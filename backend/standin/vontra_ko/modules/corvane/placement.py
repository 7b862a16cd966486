"""Stands in for the service layer's device placement `vontra_ko.modules.corvane.placement`.

`resolve_device(config, device_id, duration_of=None)` gives the placed device
`config["devices"][device_id]` (a mapping with "clips" and "kind") as a record with `clips`
and `kind`. Every call is recorded in `calls` as (device_id, duration_of, or the text
"absent" when no `duration_of` was passed).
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
