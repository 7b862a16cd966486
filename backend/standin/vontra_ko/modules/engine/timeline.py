"""Stands in for the service layer's session timeline `vontra_ko.modules.engine.timeline`.

- `_window_clip(clips, t)`: the first clip with offset_sec <= t < offset_sec + duration_sec,
  or None.
- `_clip_local_time(clip, t)`: t - offset_sec, the media time of session time t.
Every call is recorded in `calls` as (name, clips or clip, t).
"""

from __future__ import annotations

from typing import Any

calls: list[tuple[str, Any, Any]] = []


def clear() -> None:
    calls.clear()


def _window_clip(clips: Any, t: float) -> Any:
    calls.append(("_window_clip", clips, t))
    for clip in clips:
        if clip.offset_sec <= t < clip.offset_sec + clip.duration_sec:
            return clip
    return None


def _clip_local_time(clip: Any, t: float) -> float:
    calls.append(("_clip_local_time", clip, t))
    return float(t - clip.offset_sec)
