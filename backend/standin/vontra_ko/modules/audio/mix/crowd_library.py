"""Stands in for the service layer's crowd library `vontra_ko.modules.audio.mix.crowd_library`.

`CrowdSample` is one library sample; `sample_path(id)` gives the location of its audio, or
None when the audio is gone. The stand-in's registry is filled by tests with `register`
and emptied with `clear`.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

CrowdSampleKind = Literal["cheer", "roar", "whistle", "applause"]
CrowdSampleSize = Literal["club", "festival"]
CrowdSampleDistance = Literal["near", "far"]


@dataclass(frozen=True)
class CrowdSample:
    """One crowd library sample: id, length (s), kind, venue size and loudness (dB or None)."""

    id: str
    duration_sec: float
    kind: str
    size: str | None
    loudness_db: float | None = None


_registry: dict[str, Path] = {}


def register(sample_id: str, path: str | os.PathLike[str]) -> None:
    """Records where the audio of `sample_id` lies."""
    _registry[sample_id] = Path(path)


def clear() -> None:
    """Forgets every registered sample."""
    _registry.clear()


def sample_path(sample_id: str) -> Path | None:
    """The audio file of `sample_id`, or None when it is unknown or its file is gone."""
    path = _registry.get(sample_id)
    if path is None or not path.is_file():
        return None
    return path
