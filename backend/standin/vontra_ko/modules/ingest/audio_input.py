"""Stands in for the backend service layer's audio-input module
`vontra_ko.modules.ingest.audio_input`.

- `AudioInputUnknown`: a file has no usable audio input, or its audio source changed.
- `source_generation_record(path)`: the generation of a file's audio source; here the
  file's path, size and modification time.
- `check_source_generation(path, record)`: returns when the file is still of that
  generation, raises `AudioInputUnknown` otherwise.
- `resolve_audio_input(path, project_path=None)`: the audio stream of a media file that
  the project uses: a selection registered for the file (`register`), else the file's
  first audio stream found with ffprobe. The selection has `path`, `stream_index` and
  `map_args` (["-map", "0:<index>"]). A file without an audio stream raises
  `AudioInputUnknown`; a registered exception is raised as it is. Every call is
  recorded in `calls`: (path, project_path), or (path,) when no project was passed.
- `camera_audio_companion(path)`: the companion audio file of a camera clip (a ".wav"
  or ".WAV" file of the same stem beside it), or None.
"""

from __future__ import annotations

import os
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from vontra_ko.exec import get_ffprobe_path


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


_lock = threading.Lock()
_registry: dict[str, Any] = {}
calls: list[tuple[Any, ...]] = []


@dataclass(frozen=True)
class AudioSelection:
    path: Any
    stream_index: int | None
    map_args: list[str] = field(default_factory=list)


def _key(path: Any) -> str:
    return os.path.normpath(os.fspath(path))


def register(path: str | Path, selection: Any) -> None:
    """Resolve `path` to `selection` (an AudioSelection, or an exception to raise)."""
    with _lock:
        _registry[_key(path)] = selection


def clear() -> None:
    with _lock:
        _registry.clear()
        calls.clear()


def _probe_input(path: Any) -> str:
    text = os.fspath(path)
    if not os.path.isabs(text) and (text.startswith("-") or ":" in text.split("/", 1)[0]):
        return "file:" + text
    return text


def _first_audio_stream(path: Any) -> int:
    argv = [get_ffprobe_path(), "-v", "error", "-select_streams", "a", "-show_entries",
            "stream=index", "-of", "csv=p=0", _probe_input(path)]
    try:
        out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, check=True,
                             text=True, timeout=60).stdout
    except subprocess.CalledProcessError as e:
        raise AudioInputUnknown(f"file non leggibile: {path}") from e
    indices = [int(line.split(",")[0]) for line in out.split() if line.strip()]
    if not indices:
        raise AudioInputUnknown(f"nessuna traccia audio: {path}")
    return indices[0]


_NO_PROJECT = object()


def resolve_audio_input(path: Any, project_path: Any = _NO_PROJECT) -> Any:
    with _lock:
        calls.append((path,) if project_path is _NO_PROJECT else (path, project_path))
        registered = _registry.get(_key(path))
    if isinstance(registered, BaseException):
        raise registered
    if registered is not None:
        return registered
    index = _first_audio_stream(path)
    return AudioSelection(path=path, stream_index=index, map_args=["-map", f"0:{index}"])


def camera_audio_companion(path: Any) -> Path | None:
    clip = Path(os.fspath(path))
    for suffix in (".wav", ".WAV"):
        candidate = clip.with_suffix(suffix)
        if candidate != clip and candidate.is_file():
            return candidate
    return None
