"""Stands in for the backend service layer's analysis cache module
`vontra_ko.modules.corvane.cache`: the placement envelope cache.

- `placement_envelope_identity(path, sr, env_hz, *, project_path)`: the identity of an
  envelope entry: the absolute path, the file's modification time (ns) and size, the two
  rates, the project and the format version. Equal for an unchanged file at the same
  rates and project, different once the file changes. An unreadable file raises
  `AudioInputUnknown`.
- `read_placement_envelope(path, identity, project_path)`: the stored float64 envelope
  (a new array), or None on a miss or an unreadable entry.
- `write_placement_envelope(path, identity, envelope, project_path, *, source_generation)`:
  stores the envelope as float64, unless the file's audio source is no longer of
  `source_generation` (then `AudioInputUnknown`, nothing written). The entry appears
  whole or not at all: it is written to a temporary file beside it and renamed.

Entries live in `<project_path>/cache/placement_envelopes/` or, without a project, in
`DEFAULT_ROOT` (the environment's `VONTRA_CACHE_DIR`, else a folder in the temporary
directory). Every function may run on several threads at once, also for one path.
"""

from __future__ import annotations

import hashlib
import os
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

from vontra_ko.modules.ingest.audio_input import AudioInputUnknown, check_source_generation

FORMAT_VERSION = 1

DEFAULT_ROOT = Path(os.environ.get("VONTRA_CACHE_DIR")
                    or Path(tempfile.gettempdir()) / "vontra-cache")


def _root(project_path: Any) -> Path:
    if project_path is None:
        return Path(DEFAULT_ROOT) / "placement_envelopes"
    return Path(project_path) / "cache" / "placement_envelopes"


def _entry(identity: Any, project_path: Any) -> Path:
    digest = hashlib.sha256(repr(identity).encode("utf-8", "surrogatepass")).hexdigest()
    return _root(project_path) / f"{digest}.npy"


def placement_envelope_identity(path: str | os.PathLike, sr: int, env_hz: int, *,
                                project_path: str | os.PathLike | None) -> tuple:
    try:
        st = os.stat(path)
    except OSError as exc:
        raise AudioInputUnknown(f"audio source not readable: {os.fspath(path)}") from exc
    project = None if project_path is None else os.path.abspath(os.fspath(project_path))
    return ("placement_envelope", FORMAT_VERSION, os.path.abspath(os.fspath(path)), st.st_mtime_ns,
            st.st_size, sr, env_hz, project)


def read_placement_envelope(path: str | os.PathLike, identity: Any,
                            project_path: str | os.PathLike | None) -> np.ndarray | None:
    try:
        return np.load(_entry(identity, project_path), allow_pickle=False)
    except (OSError, ValueError):
        return None


def write_placement_envelope(path: str | os.PathLike, identity: Any, envelope: Any,
                             project_path: str | os.PathLike | None, *,
                             source_generation: Any) -> None:
    check_source_generation(path, source_generation)
    target = _entry(identity, project_path)
    target.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=".tmp-", suffix=".npy")
    try:
        with os.fdopen(fd, "wb") as stream:
            np.save(stream, np.asarray(envelope, dtype=np.float64), allow_pickle=False)
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise
