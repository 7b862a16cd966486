"""Stands in for the service layer's mix renderer `vontra_ko.modules.audio.mix.render`.

- `ClipPlacement(path, offset_sec, duration_sec, source_name=None, input_args=())`: one
  placed clip of a device, a frozen record.
- `_probe_duration_seconds(path)`: the length of a media file in seconds, from ffprobe's
  format duration.
- `resolve_channel_clips(config, device_id)`: the clips of a device and None, from the
  mapping `config["channels"][device_id]` (a list of `ClipPlacement`); a device without
  an entry has no clips. Every call is recorded in `channel_calls`.
"""

from __future__ import annotations

import json
import subprocess
from dataclasses import dataclass
from typing import Any

from vontra_ko.exec import get_ffprobe_path
from vontra_ko.modules.ingest.audio_input import _probe_input


@dataclass(frozen=True)
class ClipPlacement:
    """One placed clip: its media file, where it starts on the session timeline and how long
    it lasts, in seconds."""

    path: Any
    offset_sec: float
    duration_sec: float
    source_name: str | None = None
    input_args: tuple[str, ...] = ()


def _probe_duration_seconds(path: Any) -> float:
    argv = [get_ffprobe_path(), "-v", "error", "-show_entries", "format=duration", "-of", "json",
            _probe_input(path)]
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=15).stdout
    return float(json.loads(out)["format"]["duration"])


channel_calls: list[tuple[Any, Any]] = []


def resolve_channel_clips(config: Any, device_id: Any) -> tuple[list[ClipPlacement], None]:
    channel_calls.append((config, device_id))
    return list(config.get("channels", {}).get(device_id, [])), None
