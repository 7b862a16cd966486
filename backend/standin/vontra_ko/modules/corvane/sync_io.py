"""Stands in for the backend service layer's synchronisation I/O helpers
`vontra_ko.modules.corvane.sync_io`: `sync_io_run`, `map_media` and the reads context.

`sync_io_run(fn)` is the decorator of a run's entry: an `async def` wrapper (with
`functools.wraps`) that runs `fn(*args, **kwargs)` under the run's cancellation flag
(`run_control.run_flag`). When the wrapper's task is cancelled, the flag is set first,
so the run's worker threads and child processes stop, then the run is cancelled and
awaited while it unwinds (a further cancellation is passed on to its clean-up), and the
cancellation goes on to the caller.

`map_media(worker, items, path_of, workers, pool, on_result=None)` submits every item
to the pool at once, each call in a copy of the caller's context; on the worker thread,
right after `worker(item)` returns, it hands the outcome to `on_result` when given. It
returns the outcomes in item order; the first failure in item order is raised once every
submitted item has settled (a pool shut down with `cancel_futures` settles its queued
items as cancelled, so nothing hangs). `path_of` (an item's media path) and `workers`
(the pool's size) are accepted for the call shape; this stand-in does not need them.

`current_reads()` returns the reads context of the synchronisation run of the current
execution context, or None outside a run. A run (or a test) installs one with
`reads_scope(reads)`. A reads context has `project_path` and
`file(path, *, whole)`: a context manager yielding a seekable binary stream of the
file; `whole` says whether the caller will read all of it. `Reads` records every
`file` call in `opened` as (path, whole).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import contextvars
import functools
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any, BinaryIO

from vontra_ko.modules.corvane import run_control


def sync_io_run(fn: Callable[..., Any]) -> Callable[..., Any]:
    @functools.wraps(fn)
    async def run(*args: Any, **kwargs: Any) -> Any:
        with run_control.run_flag() as flag:
            inner = asyncio.ensure_future(fn(*args, **kwargs))
            try:
                return await asyncio.shield(inner)
            except asyncio.CancelledError:
                flag.set()
                inner.cancel()
                while not inner.done():
                    try:
                        await asyncio.wait({inner})
                    except asyncio.CancelledError:
                        inner.cancel()  # cancelled again: so is the run's clean-up
                if not inner.cancelled():
                    inner.exception()  # seen here; the caller gets the cancellation
                raise

    return run


def map_media(worker: Callable[[Any], Any], items: Iterable[Any], path_of: Callable[[Any], Any],
              workers: int, pool: concurrent.futures.Executor,
              on_result: Callable[[Any], Any] | None = None) -> list[Any]:
    ctx = contextvars.copy_context()

    def one(item: Any) -> Any:
        outcome = worker(item)
        if on_result is not None:
            on_result(outcome)
        return outcome

    futures: list[concurrent.futures.Future] = []
    try:
        for item in items:
            futures.append(pool.submit(ctx.copy().run, one, item))
    finally:
        _settle(futures)
    return [f.result() for f in futures]


def _settle(futures: list[concurrent.futures.Future]) -> None:
    # Each future's own wait: concurrent.futures.wait() never wakes for a future that
    # shutdown(cancel_futures=True) cancelled.
    for f in futures:
        with contextlib.suppress(concurrent.futures.CancelledError):
            f.exception()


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
