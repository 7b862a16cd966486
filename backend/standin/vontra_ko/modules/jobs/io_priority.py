"""Stands in for the backend service layer's bulk I/O priority `vontra_ko.modules.jobs.io_priority`.

`bulk_scope(paths, *, owner, cancel)` opens a scope under which bulk reads of those
files run; it is a context manager that returns itself and is recorded in `scopes`.
`callback_file(path, scope)` is a context manager yielding the file opened for
reading under the scope. `cancel` is whatever the caller hands over (an event with
`is_set`, a callable, or None); `is_cancelled(scope)` reads it.
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Iterator
from typing import Any, BinaryIO

_lock = threading.Lock()
scopes: list["BulkScope"] = []


class BulkScope:
    def __init__(self, paths: list[Any], owner: Any, cancel: Any) -> None:
        self.paths = paths
        self.owner = owner
        self.cancel = cancel
        self.entered = 0
        self.exited = 0
        self.opened: list[Any] = []

    def __enter__(self) -> "BulkScope":
        self.entered += 1
        return self

    def __exit__(self, *exc: Any) -> None:
        self.exited += 1


def bulk_scope(paths: list[Any], *, owner: Any, cancel: Any) -> BulkScope:
    scope = BulkScope(paths, owner, cancel)
    with _lock:
        scopes.append(scope)
    return scope


def is_cancelled(scope: Any) -> bool:
    cancel = getattr(scope, "cancel", None)
    if cancel is None:
        return False
    if hasattr(cancel, "is_set"):
        return bool(cancel.is_set())
    return bool(cancel())


@contextlib.contextmanager
def callback_file(path: Any, scope: Any) -> Iterator[BinaryIO]:
    if isinstance(scope, BulkScope):
        scope.opened.append(path)
    with open(path, "rb") as stream:
        yield stream


def clear() -> None:
    with _lock:
        scopes.clear()
