"""`async with`, profiler phases, cancellation at each kind of await, and time limits,
each against the native `async def` reference."""

import asyncio
import contextlib
import threading

import pytest

import _pykit_bridge as bridge
import reference
from conftest import Profiler
from vontra_ko.modules.corvane import sync_io

IMPLS = {"cpp": bridge, "py": reference}


@pytest.fixture(params=sorted(IMPLS))
def impl(request):
    return IMPLS[request.param]


async def _body_value():
    await asyncio.sleep(0)
    return "body"


async def _body_error():
    await asyncio.sleep(0)
    raise ValueError("body failed")


def run_with_cm(impl, mode, body):
    profiler = Profiler(mode)
    try:
        result = ("value", asyncio.run(impl.with_cm(profiler.phase("stage", n=1), body())))
    except BaseException as e:
        result = (type(e), str(e), type(e.__context__))
    return result, profiler.log


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize("mode, body", [
    ("normal", _body_value), ("normal", _body_error), ("suppresses", _body_error),
    ("enter_raises", _body_value), ("exit_raises", _body_value), ("exit_raises", _body_error),
    ("suspends", _body_value), ("suspends", _body_error),
])
def test_async_with_matches_the_native_statement(mode, body):
    cpp = run_with_cm(bridge, mode, body)
    assert cpp == run_with_cm(reference, mode, body)
    result, log = cpp
    if mode != "enter_raises":                       # the exit sees (type, value, traceback)
        assert log[-1][:3] == ("exit", "stage", None if body is _body_value else ValueError) and log[-1][3]


def test_async_with_refuses_a_manager_without_aexit_before_entering(impl):
    entered = []

    class OnlyEnter:
        async def __aenter__(self):
            entered.append(1)

    with pytest.raises(TypeError) as info:
        asyncio.run(impl.with_cm(OnlyEnter(), bridge.echo(None)))
    assert "(missed __aexit__ method)" in str(info.value) and entered == []
    with pytest.raises(TypeError) as info:
        asyncio.run(impl.with_cm(object(), bridge.echo(None)))
    assert str(info.value) == "'object' object does not support the asynchronous context manager protocol"


@pytest.mark.parametrize("mode", ["normal", "suppresses", "exit_raises", "suspends"])
@pytest.mark.parametrize("fails", [False, True])
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_phase_object_matches_the_asynccontextmanager(mode, fails):
    async def stage(phase):
        async with phase(profiler, "masterless.probe", clip_count=3) as entered:
            seen.append(entered)
            await asyncio.sleep(0)
            if fails:
                raise ValueError("stage failed")
        return "after"

    traces = []
    for impl in (bridge, reference):
        profiler, seen = Profiler(mode), []
        try:
            result = asyncio.run(stage(impl._phase))
        except BaseException as e:
            result = type(e)
        traces.append((result, seen, profiler.log))
    assert traces[0] == traces[1]
    assert traces[0][1] == [("entered", "masterless.probe")]


@pytest.mark.parametrize("phase_impl", ["object", "combinator"])
def test_no_profiler_adds_nothing_and_does_not_suspend(phase_impl):
    async def stage():
        order = []
        asyncio.get_running_loop().call_soon(order.append, "callback")
        if phase_impl == "object":
            async with bridge._phase(None, "masterless.solve", edge_count=1) as entered:
                order.append(("body", entered))
        else:
            log = []
            assert await bridge.phase_stage(None, "corvane.refine_weak", bridge.echo(None), log, results_in=0)
            order.append(tuple(log))
        order.append("after")
        await asyncio.sleep(0)
        return order

    body = ("body", None) if phase_impl == "object" else ("body done",)
    assert asyncio.run(stage()) == [body, "after", "callback"]


def test_phase_combinator_passes_name_and_fields(impl):
    profiler, log = Profiler("suppresses"), []
    assert asyncio.run(impl.phase_stage(profiler, "corvane.clip_sync", asyncio.sleep(0), log,
                                        clip_count=2, workers=4)) is True
    assert profiler.log[0] == ("enter", "corvane.clip_sync", {"clip_count": 2, "workers": 4})
    assert log == ["body done"]
    assert asyncio.run(impl.phase_stage(profiler, "p", _body_error(), log)) is False   # suppressed


def test_a_suppressed_stage_leaves_its_product_unbound():
    assert asyncio.run(bridge.phase_product(Profiler("suppresses"), "master", asyncio.sleep(0, "made"))) == (
        ("entered", "master"), "made")
    with pytest.raises(UnboundLocalError) as info:
        asyncio.run(bridge.phase_product(Profiler("suppresses"), "master", _body_error()))
    assert str(info.value) == "cannot access local variable 'artifacts' where it is not associated with a value"


# ---- cancellation at each kind of await ---------------------------------------------------------

def _awaits(kind, loop, release):
    if kind == "future":
        return loop.create_future()
    if kind == "executor":
        return loop.run_in_executor(None, release.wait, 60)
    if kind == "coroutine":
        async def inner():
            return await loop.create_future()
        return inner()
    return bridge.timed(60, loop.create_future())


@pytest.mark.parametrize("wrap", ["direct", "sync_io_run"])
@pytest.mark.parametrize("kind", ["future", "executor", "coroutine", "timed"])
def test_cancellation_runs_the_cleanups_and_ends_cancelled(impl, kind, wrap):
    async def scenario(second_cancel):
        loop = asyncio.get_running_loop()
        release = threading.Event()
        profiler, log = Profiler(), []
        cleanup = loop.create_future() if second_cancel else asyncio.sleep(0)
        guarded = impl.guarded if wrap == "direct" else sync_io.sync_io_run(impl.guarded)
        task = loop.create_task(impl.with_cm(profiler.phase("stage"),
                                             guarded(_awaits(kind, loop, release), log, cleanup)))
        for _ in range(3):
            await asyncio.sleep(0)
        task.cancel()
        if second_cancel:
            for _ in range(3):                       # the clean-up now waits on its future
                await asyncio.sleep(0)
            assert log == ["cleanup"] and not task.done()
            task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
        release.set()
        return task.cancelled(), log, [entry[:3] for entry in profiler.log]

    for second_cancel in (False, True):
        cancelled, log, phases = asyncio.run(scenario(second_cancel))
        assert cancelled
        assert log == (["cleanup"] if second_cancel else ["cleanup", "cleaned"])
        assert phases == [("enter", "stage", {}), ("exit", "stage", asyncio.CancelledError)]


# ---- time limits -------------------------------------------------------------------------------------

def test_time_limit_gives_the_value_or_timeout_error(impl):
    async def scenario():
        value = await impl.timed(60, asyncio.sleep(0, "in time"))
        with pytest.raises(TimeoutError):
            await impl.timed(0.001, asyncio.get_running_loop().create_future())

        async def raises_timeout():
            raise TimeoutError("from inside")
        with pytest.raises(TimeoutError) as info:
            await impl.timed(60, raises_timeout())
        return value, str(info.value)

    assert asyncio.run(scenario()) == ("in time", "from inside")


@pytest.mark.parametrize("timed, ends", [
    (bridge.timed, "cancelled"), (reference.timed, "cancelled"),
    (reference.timed_wait_for, "value"),             # 3.11's wait_for returns the value
])
def test_a_cancellation_racing_the_result_is_never_lost(timed, ends):
    async def scenario():
        loop = asyncio.get_running_loop()
        inner = loop.create_future()
        task = loop.create_task(timed(60, inner))
        await asyncio.sleep(0)

        def both():                                   # one callback: the result, then the cancel
            inner.set_result("value")
            task.cancel()
        loop.call_soon(both)
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
        return "value"

    assert asyncio.run(scenario()) == ends
