"""The test module's coroutine functions written as native `async def` coroutines: the
oracle every bridge scenario is compared with."""

import asyncio
import contextlib


async def echo(value):
    return value


async def await_value(awaitable):
    return await awaitable


async def await_all(awaitables):
    return [await a for a in awaitables]


async def call_during(fn):
    return fn()


async def stubborn(first, second, log):
    try:
        log.append(await first)
    except BaseException as e:
        log.append(type(e))
    return await second


async def guarded(awaitable, log, cleanup=None):
    try:
        return await awaitable
    finally:
        log.append("cleanup")
        if cleanup is not None:
            await cleanup
        log.append("cleaned")


async def nested(awaitable, depth):
    if depth <= 0:
        return await awaitable
    return (depth, await nested(awaitable, depth - 1))


async def catch_error(awaitable):
    try:
        return ("ok", await awaitable)
    except BaseException as e:
        return e


async def with_cm(cm, awaitable):
    async with cm as v:
        return (v, await awaitable)
    return "suppressed"


@contextlib.asynccontextmanager
async def _phase(profiler, name, **meta):
    if profiler is None:
        yield None
        return
    async with profiler.phase(name, **meta) as v:
        yield v


async def phase_stage(profiler, name, awaitable, log, **meta):
    async with _phase(profiler, name, **meta):
        await awaitable
        log.append("body done")
        return True
    return False


async def timed(seconds, awaitable):
    async with asyncio.timeout(seconds):
        return await awaitable


async def timed_wait_for(seconds, awaitable):
    return await asyncio.wait_for(awaitable, seconds)


async def wait_event(event, seconds):
    try:
        async with asyncio.timeout(seconds):
            await event.wait()
    except TimeoutError:
        pass
    return event.is_set()


# ---- the run's progress pieces and a masterless-shaped run, in Python --------------------

import threading

from vontra_ko.modules.corvane import run_control
from vontra_ko.pipeline import event


def _make_threadsafe_on_event(loop, on_event):
    def _safe(event_name, data):
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            loop.call_soon_threadsafe(on_event, event_name, data)
            return
        on_event(event_name, data)
    return _safe


class _ProgressCounter:
    __slots__ = ("_on_event", "_phase", "_total", "_lock", "_done")

    def __init__(self, on_event, phase, total):
        self._on_event, self._phase, self._total = on_event, phase, total
        self._lock = threading.Lock()
        self._done = 0

    def tick(self):
        with self._lock:
            self._done += 1
            done = self._done
        self._on_event("phase_progress", {"phase": self._phase, "done": done, "total": self._total})

    def add_total(self, n):
        if n <= 0:
            return
        with self._lock:
            self._total += n
            done, total = self._done, self._total
        self._on_event("phase_progress", {"phase": self._phase, "done": done, "total": total})


class _Latch:
    def __init__(self):
        self._lock = threading.Lock()
        self.tripped = False

    def trip(self, stage, exc):
        with self._lock:
            if self.tripped:
                return
            self.tripped = True
        event.emit("warning", "corvane.provisional.failed", stage=stage,
                   error_type=type(exc).__name__, message=str(exc))


async def _snapshot_loop(stop, interval, safe, failure):
    try:
        while not stop.is_set() and not failure.tripped:
            try:
                async with asyncio.timeout(interval):
                    await stop.wait()
            except TimeoutError:
                pass
            if stop.is_set() or failure.tripped:
                break
            run_control.check_cancelled()
            safe("placement_snapshot", {"phase": "measure", "provisional": True})
    except run_control.SyncCancelled:
        return
    except Exception as e:
        failure.trip("loop", e)


async def fake_run(run_id, on_event, profiler, probe, measure, interval):
    loop = asyncio.get_running_loop()
    safe = _make_threadsafe_on_event(loop, on_event)
    safe("run_started", {"run_id": run_id})
    try:
        async with _phase(profiler, "masterless.probe", clip_count=2):
            counter = _ProgressCounter(safe, "probe", 2)
            probed = await run_control.in_executor(loop, None, probe, counter.tick)
        stop = asyncio.Event()
        task = loop.create_task(_snapshot_loop(stop, interval, safe, _Latch()))
        try:
            edges = await run_control.in_executor(loop, None, measure, safe)
        finally:
            stop.set()
            await task
        async with _phase(profiler, "masterless.solve"):
            safe("placement_snapshot", {"phase": "solve"})
    except Exception as e:
        safe("run_error", {"run_id": run_id, "error_type": type(e).__name__, "message": str(e)})
        event.emit("error", "corvane.run_error", error_type=type(e).__name__, message=str(e))
        raise
    safe("run_complete", {"run_id": run_id})
    return (probed, edges)
