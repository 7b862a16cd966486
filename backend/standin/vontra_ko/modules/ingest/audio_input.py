"""Stands in for the backend service layer's audio-input module
`vontra_ko.modules.ingest.audio_input`: the names the placement gate binds.

- `AudioInputUnknown`: a file has no usable audio input, or its audio source changed.
- `source_generation_record(path)`: the generation of a file's audio source; here the
  file's path, size and modification time.
- `check_source_generation(path, record)`: returns when the file is still of that
  generation, raises `AudioInputUnknown` otherwise.
"""

from __future__ import annotations

import os
from typing import Any


class AudioInputUnknown(Exception):
    """The file has no usable audio input, or its audio source changed."""


def source_generation_record(path: str | os.PathLike) -> dict[str, Any]:
    try:
        st = os.stat(path)
    except OSError as exc:
        raise AudioInputUnknown(f"audio source not readable: {os.fspath(path)}") from exc
    return {"path": os.fspath(path), "size": st.st_size, "mtime_ns": st.st_mtime_ns}


def check_source_generation(path: str | os.PathLike, record: dict[str, Any]) -> None:
    if source_generation_record(path) != record:
        raise AudioInputUnknown(f"audio source changed: {os.fspath(path)}")
