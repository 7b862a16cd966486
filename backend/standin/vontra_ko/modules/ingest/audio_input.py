"""Stands in for the backend service layer's audio-input module
`vontra_ko.modules.ingest.audio_input`.

- `AudioInputUnknown`: a file has no usable audio input, or its audio source changed.
- `source_generation_record(path)`: the generation of a file's audio source; here the
  file's path, size and modification time.
- `check_source_generation(path, record)`: returns when the file is still of that
  generation, raises `AudioInputUnknown` otherwise.
- `resolve_audio_input(path, project_path=None)`: the audio stream of a media file that
  the project uses: a selection registered for the file (`register`), else the file's
  first audio stream found with ffprobe (inside a run, once per unchanged file: the run's
  record keeps the index by path, size and modification time). The selection has `path`,
  `stream_index` and `map_args` (["-map", "0:<index>"]). A file without an audio stream raises
  `AudioInputUnknown`; a registered exception is raised as it is. Every call is
  recorded in `calls`: (path, project_path), or (path,) when no project was passed.
- `camera_audio_companion(path)`: the companion audio file of a camera clip (a ".wav"
  or ".WAV" file of the same stem beside it), or None.
- `audio_identity(path)`: what identifies the audio a file's derivatives were made from,
  as a JSON value: the one set with `set_identity`, else {"stream": "first"}.
- `AudioInput(path, index, stream, *, policy_version, stream_count, ordinal=0)`: the audio
  stream chosen for decoding a file (`path` as a Path, the stream's `index` in the file, its
  ffprobe description `stream`), with `map_args` ["-map", "0:a:<ordinal>"], the ordinal
  among the file's audio streams. `AUDIO_SELECTION_VERSION` is the selection policy version.
- `resolve_audio_input_checked(path, *, cancel_token=None)`: the `AudioInput` registered for
  the file (`register`; a registered exception is raised), else the file's audio stream
  found with ffprobe: the default one, else the one with most channels, else the first. A
  file without audio raises `AudioInputUnknown`, a set token `InterruptedError`. Every call
  is recorded in `checked_calls` as (path, cancel_token).
- ffprobe runs through the run control's `run_process`: inside a cancelled run it is ended
  (or never started) and `SyncCancelled` is raised.
- `AudioConcatPlan(sources, selected, generations)`: the audio of several files in a row;
  `check_generation()` raises `AudioInputUnknown` when a file is no longer of its generation.
- `stamp_audio_derivative(derived, selection, *, source, source_generation)`: records, in a
  sidecar `<derived>.source.json`, that `derived` was made from that source generation and
  selection; `audio_derivative_is_current(derived, selection, *, source)` is true only when
  `derived` exists and its sidecar names the source's current generation and the selection.
"""

from __future__ import annotations

import json
import os
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from vontra_ko import shown, userfile
from vontra_ko.exec import get_ffprobe_path
from vontra_ko.modules.corvane.run_control import run_process, run_record


class AudioInputUnknown(Exception):
    """The file has no usable audio input, or its audio source changed."""


def source_generation_record(path: str | os.PathLike) -> dict[str, Any]:
    try:
        st = os.stat(path)
    except OSError as exc:
        raise AudioInputUnknown(f"audio source not readable: {shown.name(path)}") from exc
    return {"path": os.fspath(path), "size": st.st_size, "mtime_ns": st.st_mtime_ns}


def check_source_generation(path: str | os.PathLike, record: dict[str, Any]) -> None:
    if source_generation_record(path) != record:
        raise AudioInputUnknown(f"audio source changed: {shown.name(path)}")


_lock = threading.Lock()
_registry: dict[str, Any] = {}
calls: list[tuple[Any, ...]] = []
checked_calls: list[tuple[Any, Any]] = []

AUDIO_SELECTION_VERSION = 1


@dataclass(frozen=True)
class AudioSelection:
    path: Any
    stream_index: int | None
    map_args: list[str] = field(default_factory=list)


@dataclass(frozen=True)
class AudioInput:
    path: Path
    index: int
    stream: dict[str, Any]
    policy_version: int = field(kw_only=True)
    stream_count: int = field(kw_only=True)
    ordinal: int = field(default=0, kw_only=True)

    def __post_init__(self) -> None:
        object.__setattr__(self, "path", Path(os.fspath(self.path)))

    @property
    def map_args(self) -> list[str]:
        return ["-map", f"0:a:{self.ordinal}"]


@dataclass(frozen=True)
class AudioConcatPlan:
    sources: tuple[Any, ...]
    selected: tuple[Any, ...]
    generations: tuple[Any, ...]

    def check_generation(self) -> None:
        for source, generation in zip(self.sources, self.generations):
            check_source_generation(source, generation)


def _key(path: Any) -> str:
    return os.path.normpath(os.fspath(path))


def register(path: str | Path, selection: Any) -> None:
    """Resolve `path` to `selection` (an AudioSelection, or an exception to raise)."""
    with _lock:
        _registry[_key(path)] = selection


def clear() -> None:
    with _lock:
        _registry.clear()
        _identities.clear()
        calls.clear()
        checked_calls.clear()


def _probe_input(path: Any) -> str:
    """`path` as an ffmpeg or ffprobe argument: "file:" + path where the tool could read a
    relative path as an option (a leading "-") or a protocol (a ":" before the first "/", or
    "subfile," with a ":" anywhere), otherwise the path itself."""
    text = os.fspath(path)
    if text and not os.path.isabs(text) and (
            text.startswith("-") or ":" in text.split("/", 1)[0] or (text.startswith("subfile,") and ":" in text)):
        return "file:" + text
    return text


def _first_audio_stream(path: Any) -> int:
    # Inside a run the same unchanged file is probed once: its index is kept in the run's
    # record by path, size and modification time (a failed probe is not kept).
    record = run_record()
    key = None
    if record is not None:
        try:
            st = os.stat(path)
            key = ("first_audio_stream", _key(path), st.st_size, st.st_mtime_ns)
        except OSError:
            key = None
        with _lock:
            if key is not None and key in record:
                return record[key]
    index = _probe_first_audio_stream(path)
    if key is not None:
        with _lock:
            record[key] = index
    return index


def _probe_first_audio_stream(path: Any) -> int:
    argv = [get_ffprobe_path(), "-v", "error", "-select_streams", "a", "-show_entries",
            "stream=index", "-of", "csv=p=0", _probe_input(path)]
    try:
        out = run_process(argv, capture_output=True, check=True, text=True, timeout=60).stdout
    except subprocess.CalledProcessError as e:
        raise AudioInputUnknown(f"file non leggibile: {shown.name(path)}") from e
    indices = [int(line.split(",")[0]) for line in out.split() if line.strip()]
    if not indices:
        raise AudioInputUnknown(f"nessuna traccia audio: {shown.name(path)}")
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


def resolve_audio_input_checked(path: Any, *, cancel_token: Any = None) -> AudioInput:
    with _lock:
        checked_calls.append((path, cancel_token))
        registered = _registry.get(_key(path))
    if isinstance(registered, BaseException):
        raise registered
    if registered is not None:
        return registered
    if cancel_token is not None and cancel_token.is_set():
        raise InterruptedError("audio input resolution cancelled")
    argv = [get_ffprobe_path(), "-v", "error", "-select_streams", "a", "-show_streams", "-of", "json",
            _probe_input(path)]
    try:
        out = run_process(argv, capture_output=True, check=True, timeout=60).stdout
    except subprocess.CalledProcessError as e:
        raise AudioInputUnknown(f"file non leggibile: {shown.name(path)}") from e
    streams = json.loads(out).get("streams", [])
    if not streams:
        raise AudioInputUnknown(f"nessuna traccia audio: {shown.name(path)}")
    ordinal = max(range(len(streams)), key=lambda i: (streams[i].get("disposition", {}).get("default", 0),
                                                      streams[i].get("channels", 0), -i))
    return AudioInput(path, streams[ordinal]["index"], streams[ordinal], policy_version=AUDIO_SELECTION_VERSION,
                      stream_count=len(streams), ordinal=ordinal)


def camera_audio_companion(path: Any) -> Path | None:
    clip = Path(os.fspath(path))
    for suffix in (".wav", ".WAV"):
        candidate = clip.with_suffix(suffix)
        if candidate != clip and candidate.is_file():
            return candidate
    return None


_identities: dict[str, Any] = {}


def set_identity(path: str | Path, value: Any) -> None:
    """Makes `audio_identity(path)` give `value`."""
    with _lock:
        _identities[_key(path)] = value


def audio_identity(path: str | os.PathLike) -> Any:
    with _lock:
        return _identities.get(_key(path), {"stream": "first"})


def _sidecar(derived: Any) -> str:
    return os.fspath(derived) + ".source.json"


def _selection_record(selection: Any) -> dict[str, Any]:
    return {"path": os.fspath(selection.path), "map_args": list(selection.map_args)}


def stamp_audio_derivative(derived: str | os.PathLike, selection: Any, *, source: str | os.PathLike,
                           source_generation: dict[str, Any]) -> None:
    record = {"source": os.fspath(source), "generation": source_generation,
              "selection": _selection_record(selection)}
    # Written whole under a temporary name of its own: two cuts of one entry may stamp it at
    # the same time.
    userfile.write(_sidecar(derived), json.dumps(record).encode())


def audio_derivative_is_current(derived: str | os.PathLike, selection: Any, *,
                                source: str | os.PathLike) -> bool:
    if not os.path.isfile(derived):
        return False
    try:
        with open(_sidecar(derived), encoding="utf-8") as f:
            record = json.load(f)
        generation = source_generation_record(source)
    except (OSError, ValueError, AudioInputUnknown):
        return False
    return record == {"source": os.fspath(source), "generation": generation,
                      "selection": _selection_record(selection)}
