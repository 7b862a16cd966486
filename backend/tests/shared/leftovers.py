"""What a run leaves behind in this process: live child processes and Python threads."""

from __future__ import annotations

import asyncio
import os
import threading
import time
from pathlib import Path
from typing import Any, Callable


def children() -> set[int]:
    """The process ids of this process's children (zombies included), from /proc."""
    pids: set[int] = set()
    for task in Path(f"/proc/{os.getpid()}/task").iterdir():
        try:
            pids.update(int(p) for p in (task / "children").read_text().split())
        except OSError:  # the thread ended meanwhile
            pass
    return pids


def settled(threads: int, limit: float = 1.0) -> tuple[set[int], int]:
    """(children, thread count) once no child is left and at most `threads` threads run, or
    as they are when `limit` seconds have passed."""
    end = time.monotonic() + limit
    while True:
        left, count = children(), threading.active_count()
        if (not left and count <= threads) or time.monotonic() > end:
            return left, count
        time.sleep(0.01)


def cancel_when_started(make: Callable[[], Any], started: threading.Semaphore, count: int) -> None:
    """Runs the coroutine that `make` gives as a task, cancels it a moment after `started`
    was released `count` times, and checks that the cancellation reached the caller, then
    that no child and no thread beyond those running before is left. The children given
    sleep for two minutes: the minute the check allows only bounds a failure on a loaded
    machine, and is far shorter than a child left to run its course."""
    threads = threading.active_count()

    async def main():
        task = asyncio.ensure_future(make())
        for _ in range(count):
            await asyncio.get_running_loop().run_in_executor(None, started.acquire)
        await asyncio.sleep(0.2)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return time.monotonic()
        raise AssertionError("the task ended without its cancellation")

    cancelled = asyncio.run(main())
    left, count_now = settled(threads, 60.0)
    assert time.monotonic() - cancelled < 60
    assert left == set() and count_now <= threads
