"""Stands in for the backend service layer's synchronisation I/O helpers
`vontra_ko.modules.corvane.sync_io`: only `map_media`.

`map_media(worker, items, path_of, workers, pool)` runs `worker(item)` for every item
on the pool's threads and returns the results in item order; the first failure is
raised after every submitted item has finished. `path_of` (an item's media path) and
`workers` (the pool's size) are accepted for the call shape; this stand-in does not
need them.
"""

from __future__ import annotations

import concurrent.futures
from collections.abc import Callable, Iterable
from typing import Any


def map_media(worker: Callable[[Any], Any], items: Iterable[Any], path_of: Callable[[Any], Any],
              workers: int, pool: concurrent.futures.Executor) -> list[Any]:
    futures = [pool.submit(worker, item) for item in items]
    concurrent.futures.wait(futures)
    return [f.result() for f in futures]
