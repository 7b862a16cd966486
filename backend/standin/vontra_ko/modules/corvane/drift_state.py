"""Stands in for the backend service layer's drift-state services
`vontra_ko.modules.corvane.drift_state`.

A drift record is a dict (or None). The services never change the record handed to them:
they return a new one.
"""

from __future__ import annotations

from typing import Any


def stale_record(record: dict[str, Any] | None, reason: str) -> dict[str, Any]:
    """The record marked stale for `reason` (a record of its own when there was none)."""
    return {**(record or {}), "stale": True, "stale_reason": reason}


def translate_record(record: dict[str, Any] | None, move, *, offset_frames, document_fps,
                     global_axis: bool = False) -> dict[str, Any] | None:
    """The record moved along the timeline by `move` seconds (an exact fraction), with the
    placement's new offset in frames at `document_fps`; None stays None. The moves are
    kept in order, as text, under "moves"."""
    if record is None:
        return None
    step = {"seconds": str(move), "offset_frames": offset_frames,
            "document_fps": str(document_fps), "global_axis": bool(global_axis)}
    return {**record, "moves": [*record.get("moves", ()), step]}


def discard_unverified_auto(record) -> None:
    """Drops what a record holds of an automatic placement that was never verified before
    the record is moved; the stand-in keeps everything."""
    return None
