"""Stands in for the service layer's state-folder access `vontra_ko.modules.ingest.paths`.

Every operation takes a path and `roots`, a sequence of allowed root folders; a path that
is not absolute or does not lead under one of the roots is refused with ValueError. Where a
path leads is what it names once ".." and links are resolved, and so is where a root is.

- `checked_path(path, roots)`: the path, once accepted, resolved.
- `open_state(path, roots)`: a scope yielding the file opened for reading bytes.
- `read_state(path, roots)`: the whole content of a small state file, as bytes.
- `staged_output(path, roots)`: a scope yielding `(fd, temporary path, publish)`: a file
  descriptor of a new temporary file in the target's folder (`vontra_ko.userfile`), and a
  callable that syncs it and publishes it at `path` in one step, never over anything
  (FileExistsError when something stands at `path`: on entering the scope, or at publishing
  when it came meanwhile). Leaving the scope closes the descriptor and removes the temporary
  file; it suppresses nothing.
- `fsync_directory(path)`: forces the folder's entries to stable storage.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, BinaryIO

from vontra_ko import shown, userfile


def checked_path(path: Any, roots: Sequence[Any]) -> Path:
    p = Path(path)
    if not p.is_absolute():
        raise ValueError(f"not an absolute path: {shown.name(p)}")
    resolved = p.resolve()
    for r in roots:
        root = Path(r).resolve()
        if resolved == root or root in resolved.parents:
            return resolved
    raise ValueError(f"outside the state roots: {shown.name(p)}")


@contextlib.contextmanager
def open_state(path: Any, roots: Sequence[Any]) -> Iterator[BinaryIO]:
    with open(checked_path(path, roots), "rb") as f:
        yield f


def read_state(path: Any, roots: Sequence[Any]) -> bytes:
    return checked_path(path, roots).read_bytes()


@contextlib.contextmanager
def staged_output(path: Any, roots: Sequence[Any]) -> Iterator[tuple[int, str, Any]]:
    checked_path(path, roots)
    out = userfile.Output(path, replace=False)

    def publish() -> None:
        os.fsync(out.fd)
        out.publish()

    try:
        yield out.fd, out.temporary or "", publish
    finally:
        out.discard()


def fsync_directory(path: Any) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
