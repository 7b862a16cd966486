"""Stands in for the backend service layer's analysis cache module
`vontra_ko.modules.corvane.cache`: the placement envelope cache, the master analysis
cache and the clip artifacts cache.

- `placement_envelope_identity(path, sr=FS_COARSE_HZ, env_hz=PLACEMENT_ENV_HZ, *,
  project_path=None)`: the identity of an envelope entry: the absolute path, the file's
  modification time (ns) and size, the two rates, the project and the format version.
  Equal for an unchanged file at the same rates and project, different once the file
  changes. An unreadable file raises `AudioInputUnknown`. The default rates are the
  configuration's, those of the placement gate's envelope builder.
- `read_placement_envelope(path, identity, project_path)`: the stored float64 envelope
  (a new array), or None on a miss or an unreadable entry.
- `write_placement_envelope(path, identity, envelope, project_path, *, source_generation)`:
  stores the envelope as float64, unless the file's audio source is no longer of
  `source_generation` (then `AudioInputUnknown`, nothing written). The entry appears
  whole or not at all: it is written to a temporary file beside it and renamed.

- `MasterArtifacts(master_path, mfcc_coarse, mfcc_fine, loudness_lufs, source_generation)`:
  the analysis of one master recording (its conditioned signals at the coarse and the
  fine analysis rate).
- `read_master_artifacts(master_path, project_path)`: the stored analysis of the master
  as it is now (path, modification time in ns, size and the configured analysis rates),
  or None on a miss or an unreadable entry.
- `write_master_artifacts(artifacts, project_path)`: stores the analysis under the
  master's current identity, whole or not at all.
  `master_calls` counts the reads, hits and writes (tests reset it with
  `reset_master_calls()`).

- `ClipArtifacts(clip_path, waveform_coarse, sr, source_generation)`: a clip's finished
  coarse analysis signal at rate `sr`, of the audio source of `source_generation`.
- `read_clip_artifacts(clip_path, project_path)`: the stored entry for the clip at the
  configuration's current `FS_COARSE_HZ` (a changed rate misses), or None on a miss, an
  unreadable entry or an entry of an older source generation.
- `write_clip_artifacts(artifacts, project_path)`: stores the entry whole or not at all.

Entries live in `<project_path>/cache/placement_envelopes/` or, without a project, in
`DEFAULT_ROOT` (the environment's `VONTRA_CACHE_DIR`, else "analysis" in the user's own cache
folder, `vontra_ko.platform.paths.user_cache_dir()`). That folder is used only while it is the
user's own (`own_cache_dir`): while another user owns it or can write to it, a read misses and
a write stores nothing, with a warning in the log. Every function may run on several threads at
once, also for one path.
"""

from __future__ import annotations

import errno
import hashlib
import io
import json
import logging
import os
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Callable

import numpy as np

from vontra_ko import shown, userfile
from vontra_ko.modules.corvane import config
from vontra_ko.modules.ingest.audio_input import (AudioInputUnknown, check_source_generation,
                                                  source_generation_record)
from vontra_ko.platform import paths

FORMAT_VERSION = 1

DEFAULT_ROOT = Path(os.environ.get("VONTRA_CACHE_DIR") or paths.user_cache_dir() / "analysis")

logger = logging.getLogger(__name__)


def _root(project_path: Any, kind: str, writing: bool) -> Path:
    if project_path is None:
        # Raises ForeignCacheDir (an OSError) for a folder that is not the user's own.
        return paths.own_cache_dir(DEFAULT_ROOT, create=writing) / kind
    return Path(project_path) / "cache" / kind


def _entry(identity: Any, project_path: Any, kind: str = "placement_envelopes",
           suffix: str = ".npy", writing: bool = False) -> Path:
    digest = hashlib.sha256(repr(identity).encode("utf-8", "surrogatepass")).hexdigest()
    return _root(project_path, kind, writing) / f"{digest}{suffix}"


def _write_entry(target: Callable[[], Path], save: Callable[[BinaryIO], None]) -> None:
    """Writes the entry that `target` names whole, unless its folder is not the user's own."""
    try:
        path = target()
    except paths.ForeignCacheDir as e:
        logger.warning("%s", e)
        return
    _write_whole(path, save)


def placement_envelope_identity(path: str | os.PathLike, sr: int = config.FS_COARSE_HZ,
                                env_hz: int = config.PLACEMENT_ENV_HZ, *,
                                project_path: str | os.PathLike | None = None) -> tuple:
    try:
        st = os.stat(path)
    except OSError as exc:
        raise AudioInputUnknown(f"audio source not readable: {shown.name(path)}") from exc
    project = None if project_path is None else os.path.abspath(os.fspath(project_path))
    return ("placement_envelope", FORMAT_VERSION, os.path.abspath(os.fspath(path)), st.st_mtime_ns,
            st.st_size, sr, env_hz, project)


def read_placement_envelope(path: str | os.PathLike, identity: Any,
                            project_path: str | os.PathLike | None) -> np.ndarray | None:
    try:
        return np.load(_stored(_entry(identity, project_path)), allow_pickle=False)
    except (OSError, ValueError):
        return None


def write_placement_envelope(path: str | os.PathLike, identity: Any, envelope: Any,
                             project_path: str | os.PathLike | None, *,
                             source_generation: Any) -> None:
    check_source_generation(path, source_generation)
    _write_entry(lambda: _entry(identity, project_path, writing=True),
                 lambda stream: np.save(stream, np.asarray(envelope, dtype=np.float64), allow_pickle=False))


def _write_whole(target: Path, save: Callable[[BinaryIO], None]) -> None:
    """Writes `target` whole or not at all: `save` fills the writer's temporary file beside it,
    which then takes its name. The entry is the cache's own: whatever stands at its name (a
    link, a FIFO) is replaced, never followed or opened, and the folders made for it are the
    user's alone."""
    with userfile.Output(target, folders=True, own=True) as out:
        save(out.file)


def _stored(entry: Path) -> io.BytesIO:
    """The stored bytes of the entry: FileNotFoundError unless a regular file of the cache's own
    stands at its name (a link is not followed, a FIFO not waited on)."""
    data = userfile.read_own(entry)
    if data is None:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), os.fspath(entry))
    return io.BytesIO(data)


@dataclass
class MasterArtifacts:
    """The analysis of one master recording: its conditioned mono signals."""

    master_path: Any
    mfcc_coarse: Any
    mfcc_fine: Any
    loudness_lufs: float
    source_generation: Any


_master_lock = threading.Lock()
master_calls: dict[str, int] = {"read": 0, "hit": 0, "write": 0}


def reset_master_calls() -> None:
    with _master_lock:
        for key in master_calls:
            master_calls[key] = 0


def _count(key: str) -> None:
    with _master_lock:
        master_calls[key] += 1


def _master_identity(master_path: Any) -> tuple | None:
    try:
        st = os.stat(master_path)
    except OSError:
        return None
    return ("master_artifacts", FORMAT_VERSION, os.path.abspath(os.fspath(master_path)),
            st.st_mtime_ns, st.st_size, config.FS_COARSE_HZ, config.FS_FINE_HZ)


def read_master_artifacts(master_path: Any, project_path: Any) -> MasterArtifacts | None:
    _count("read")
    identity = _master_identity(master_path)
    if identity is None:
        return None
    try:
        with np.load(_stored(_entry(identity, project_path, "master_artifacts", ".npz")), allow_pickle=False) as data:
            coarse = np.array(data["coarse"], dtype=np.float32)
            fine = np.array(data["fine"], dtype=np.float32)
            loudness = float(data["loudness"])
    except (OSError, ValueError, KeyError):
        return None
    _count("hit")
    return MasterArtifacts(master_path=master_path, mfcc_coarse=coarse, mfcc_fine=fine,
                           loudness_lufs=loudness, source_generation=None)


def write_master_artifacts(artifacts: MasterArtifacts, project_path: Any) -> None:
    _count("write")
    identity = _master_identity(artifacts.master_path)
    if identity is None:
        return
    _save_npz(lambda: _entry(identity, project_path, "master_artifacts", ".npz", writing=True),
              coarse=np.asarray(artifacts.mfcc_coarse, dtype=np.float32),
              fine=np.asarray(artifacts.mfcc_fine, dtype=np.float32),
              loudness=np.float64(artifacts.loudness_lufs))


def _save_npz(target: Callable[[], Path], **arrays: Any) -> None:
    """Writes the arrays to the entry that `target` names, whole or not at all."""
    _write_entry(target, lambda stream: np.savez(stream, **arrays))


# ---- clip artifacts -----------------------------------------------------------------------

@dataclass
class ClipArtifacts:
    """A clip's coarse analysis signal at `sr`, of the source generation it was decoded from."""

    clip_path: Any
    waveform_coarse: Any
    sr: int
    source_generation: Any


def _artifacts_entry(clip_path: Any, sr: Any, project_path: Any, writing: bool = False) -> Path:
    project = None if project_path is None else os.path.abspath(os.fspath(project_path))
    key = ("clip_artifacts", FORMAT_VERSION, os.path.abspath(os.fspath(clip_path)), int(sr), project)
    return _entry(key, project_path, "clip_artifacts", ".npz", writing)


def read_clip_artifacts(clip_path: str | os.PathLike,
                        project_path: str | os.PathLike | None) -> ClipArtifacts | None:
    sr = config.FS_COARSE_HZ
    try:
        with np.load(_stored(_artifacts_entry(clip_path, sr, project_path)), allow_pickle=False) as data:
            waveform = np.array(data["waveform"], dtype=np.float32)
            generation = json.loads(str(data["generation"]))
    except (OSError, ValueError, KeyError):
        return None
    try:
        if source_generation_record(clip_path) != generation:
            return None
    except AudioInputUnknown:
        return None
    return ClipArtifacts(clip_path=clip_path, waveform_coarse=waveform, sr=sr,
                         source_generation=generation)


def write_clip_artifacts(artifacts: ClipArtifacts, project_path: str | os.PathLike | None) -> None:
    _save_npz(lambda: _artifacts_entry(artifacts.clip_path, artifacts.sr, project_path, writing=True),
              waveform=np.asarray(artifacts.waveform_coarse, dtype=np.float32),
              generation=np.array(json.dumps(artifacts.source_generation, sort_keys=True)))
