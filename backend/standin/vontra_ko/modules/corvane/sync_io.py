"""Stands in for the backend service layer's synchronisation I/O helpers
`vontra_ko.modules.corvane.sync_io`: `map_media` and the reads context.

`map_media(worker, items, path_of, workers, pool)` runs `worker(item)` for every item
on the pool's threads and returns the results in item order; the first failure is
raised after every submitted item has finished. `path_of` (an item's media path) and
`workers` (the pool's size) are accepted for the call shape; this stand-in does not
need them.

`current_reads()` returns the reads context of the synchronisation run of the current
execution context, or None outside a run. A run (or a test) installs one with
`reads_scope(reads)`. A reads context has `project_path` and
`file(path, *, whole)`: a context manager yielding a seekable binary stream of the
file; `whole` says whether the caller will read all of it. `Reads` records every
`file` call in `opened` as (path, whole).
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import contextvars
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any, BinaryIO


def map_media(worker: Callable[[Any], Any], items: Iterable[Any], path_of: Callable[[Any], Any],
              workers: int, pool: concurrent.futures.Executor) -> list[Any]:
    futures = [pool.submit(worker, item) for item in items]
    concurrent.futures.wait(futures)
    return [f.result() for f in futures]


_READS: contextvars.ContextVar[Any] = contextvars.ContextVar("corvane_sync_reads", default=None)


class Reads:
    """The reads context of one run: the project and scoped file streams."""

    def __init__(self, project_path: str | Path | None) -> None:
        self.project_path = project_path
        self.opened: list[tuple[Any, bool]] = []

    @contextlib.contextmanager
    def file(self, path: str | Path, *, whole: bool) -> Iterator[BinaryIO]:
        self.opened.append((path, whole))
        with open(path, "rb") as stream:
            yield stream


def current_reads() -> Any:
    return _READS.get()


@contextlib.contextmanager
def reads_scope(reads: Any) -> Iterator[Any]:
    """Make `reads` the reads context of this execution context while the block runs."""
    token = _READS.set(reads)
    try:
        yield reads
    finally:
        _READS.reset(token)
