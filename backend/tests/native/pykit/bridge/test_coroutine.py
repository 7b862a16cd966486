"""The coroutine object of a C++ body against CPython's native coroutine: protocol,
delegation, errors, close() and collection. Every scenario runs on the test module's
function and on its `async def` reference (reference.py) and must give the same outcome."""

import asyncio
import collections.abc
import gc
import sys
import threading
import tracemalloc
import weakref

import pytest

import _pykit_bridge as bridge
import reference

IMPLS = {"cpp": bridge, "py": reference}


@pytest.fixture(params=sorted(IMPLS))
def impl(request):
    return IMPLS[request.param]


def outcome(fn):
    """What fn() gives: ("value", v) or (exception type, message)."""
    try:
        return ("value", fn())
    except BaseException as e:  # the outcome is the point
        return (type(e), str(e))


# ---- the object is a coroutine ---------------------------------------------------------

def test_asyncio_accepts_it_everywhere():
    async def drive():
        via_task = await asyncio.create_task(bridge.echo("t"))
        via_future = await asyncio.ensure_future(bridge.echo("f"))
        gathered = await asyncio.gather(bridge.echo(1), bridge.await_value(asyncio.sleep(0, 2)))
        return via_task, via_future, gathered, await bridge.echo("a")

    c = bridge.echo(None)
    assert asyncio.iscoroutine(c) and isinstance(c, collections.abc.Coroutine)
    assert (c.__name__, c.__qualname__, c.cr_running) == ("echo", "echo", False)
    c.close()
    assert asyncio.run(drive()) == ("t", "f", [1, 2], "a")
    assert asyncio.run(bridge.echo("run")) == "run"
    assert bridge.nested(None, 0).__qualname__ == "bridge.nested"
    with pytest.raises(TypeError):
        bridge.echo()                                  # a wrong call fails at once
    with pytest.raises(TypeError):
        bridge.nested(None, "deep")


@pytest.mark.parametrize("value", [None, [1, 2], (1, 2), ("tuple",), ValueError("returned")])
def test_return_values_keep_their_identity(impl, value):
    assert asyncio.run(impl.echo(value)) is value
    c = impl.echo(value)
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value is value                   # a tuple is not unpacked


def test_a_never_awaited_object_runs_nothing_and_leaks_nothing():
    calls = []

    class Fn:
        def __call__(self):
            calls.append(1)

    fn = Fn()
    gone = weakref.ref(fn)
    c = bridge.call_during(fn)
    del fn, c
    gc.collect()
    assert calls == [] and gone() is None


def _reenter(impl):
    holder = []
    c = impl.call_during(lambda: holder[0].send(None))
    holder.append(c)
    return c.send(None)


def _stop_iteration_escapes(impl):
    def stop():
        raise StopIteration("inner")
    c = impl.call_during(stop)
    try:
        c.send(None)
    except RuntimeError as e:
        assert type(e.__cause__) is StopIteration and e.__cause__.args == ("inner",)
        raise


def _used_after_end(impl, use):
    c = impl.echo(1)
    with pytest.raises(StopIteration):
        c.send(None)
    return use(c)


def _closed_before_start(impl):
    calls = []
    c = impl.call_during(lambda: calls.append(1))
    assert c.close() is None and calls == []
    return c.send(None)


def _ignores_generator_exit(impl):
    loop = asyncio.new_event_loop()
    try:
        first, second, log = loop.create_future(), loop.create_future(), []
        c = impl.stubborn(first, second, log)
        assert c.send(None) is first
        try:
            c.close()
        finally:
            assert log == [GeneratorExit]
    finally:
        loop.close()


def _fresh(impl, use):
    c = impl.echo(1)
    try:
        return use(c)
    finally:
        c.close()


ERROR = ValueError("thrown")

PROTOCOL = [
    ("non-None send before the start", lambda impl: _fresh(impl, lambda c: c.send(5)),
     (TypeError, "can't send non-None value to a just-started coroutine")),
    ("re-entry while running", _reenter, (ValueError, "coroutine already executing")),
    ("send after the end", lambda impl: _used_after_end(impl, lambda c: c.send(None)),
     (RuntimeError, "cannot reuse already awaited coroutine")),
    ("throw after the end", lambda impl: _used_after_end(impl, lambda c: c.throw(ERROR)),
     (RuntimeError, "cannot reuse already awaited coroutine")),
    ("close after the end", lambda impl: _used_after_end(impl, lambda c: c.close()), ("value", None)),
    ("close before the start runs nothing", _closed_before_start,
     (RuntimeError, "cannot reuse already awaited coroutine")),
    ("awaiting again after GeneratorExit", _ignores_generator_exit,
     (RuntimeError, "coroutine ignored GeneratorExit")),
    ("StopIteration escaping the body", _stop_iteration_escapes,
     (RuntimeError, "coroutine raised StopIteration")),
    ("throw of an instance before the start", lambda impl: _fresh(impl, lambda c: c.throw(ERROR)),
     (ValueError, "thrown")),
    ("throw of a class and value", lambda impl: _fresh(impl, lambda c: c.throw(KeyError, "k")),
     (KeyError, "'k'")),
    ("throw of an instance with a value", lambda impl: _fresh(impl, lambda c: c.throw(ERROR, "v")),
     (TypeError, "instance exception may not have a separate value")),
    ("throw of a non-exception", lambda impl: _fresh(impl, lambda c: c.throw(1)),
     (TypeError, "exceptions must be classes or instances deriving from BaseException, not int")),
    ("throw with a bad traceback", lambda impl: _fresh(impl, lambda c: c.throw(ValueError, None, "tb")),
     (TypeError, "throw() third argument must be a traceback object")),
]


@pytest.mark.parametrize("scenario, expected", [(s, e) for _, s, e in PROTOCOL], ids=[n for n, _, _ in PROTOCOL])
def test_protocol_matches_the_native_coroutine(impl, scenario, expected):
    assert outcome(lambda: scenario(impl)) == expected


# ---- delegation ----------------------------------------------------------------------------

def test_delegation_gives_the_values(impl):
    async def python_level(awaitable):
        return ("py", await awaitable)

    async def drive():
        loop = asyncio.get_running_loop()
        from_thread = loop.create_future()
        threading.Thread(target=loop.call_soon_threadsafe, args=(from_thread.set_result, "thread")).start()
        set_soon = asyncio.Event()
        loop.call_soon(set_soon.set)
        return await impl.await_all([
            asyncio.sleep(0.001, "slept"),
            from_thread,
            loop.run_in_executor(None, sum, [1, 2]),
            python_level(impl.await_value(python_level(impl.await_value(asyncio.sleep(0, 7))))),
            bridge.nested(asyncio.sleep(0, "deep"), 3),
            impl.wait_event(asyncio.Event(), 0.001),           # the time-out is ignored
            impl.wait_event(set_soon, 60),                      # ends early
        ])

    assert asyncio.run(drive()) == [
        "slept", "thread", 3, ("py", ("py", 7)), (3, (2, (1, "deep"))), False, True]


def test_awaiting_what_is_not_awaitable(impl):
    assert outcome(lambda: asyncio.run(impl.await_value(42))) == (
        TypeError, "object int can't be used in 'await' expression")


# ---- errors ----------------------------------------------------------------------------------

def test_an_awaited_error_is_the_very_object(impl):
    error = KeyError("same")

    async def fails():
        await asyncio.sleep(0)
        raise error

    assert asyncio.run(impl.catch_error(fails())) is error
    with pytest.raises(KeyError) as info:
        asyncio.run(impl.await_value(fails()))
    assert info.value is error


@pytest.mark.parametrize("kind, error", [
    ("bad_alloc", MemoryError), ("out_of_range", IndexError), ("runtime", RuntimeError),
    ("not an exception class", SystemError),
])
def test_cpp_exceptions_leave_the_body_translated(kind, error):
    with pytest.raises(error):
        asyncio.run(bridge.raise_cpp(asyncio.sleep(0), kind))


@pytest.mark.parametrize("error, ordinary", [
    (ValueError("v"), True), (OSError, True), ("bad_alloc", True), ("runtime", True),
    (asyncio.CancelledError(), False), (KeyboardInterrupt(), False), (SystemExit, False),
    (GeneratorExit(), False),
])
def test_ordinary_errors(error, ordinary):
    assert bridge.ordinary(error) is ordinary


# ---- close() and collection --------------------------------------------------------------------

def test_close_of_a_suspended_object_runs_its_cleanups(impl):
    loop = asyncio.new_event_loop()
    log = []

    async def inner():
        try:
            await loop.create_future()
        finally:
            log.append("inner closed")

    class Witness:
        def __await__(self):
            log.append("cleanup awaited")
            return iter(())

    try:
        c = impl.guarded(inner(), log, Witness())
        assert isinstance(c.send(None), asyncio.Future)
        assert c.close() is None
        assert log == ["inner closed", "cleanup", "cleanup awaited", "cleaned"]
        assert outcome(lambda: c.send(None))[0] is RuntimeError
    finally:
        loop.close()


def test_collecting_a_dropped_suspended_task_runs_its_cleanup(impl):
    loop = asyncio.new_event_loop()
    log, reports = [], []
    loop.set_exception_handler(lambda _loop, context: reports.append(context["message"]))

    class Witness:
        def __await__(self):
            log.append("cleanup awaited")
            return iter(())

    try:
        witness = Witness()
        gone = weakref.ref(witness)
        task = loop.create_task(impl.guarded(loop.create_future(), log, witness))
        loop.run_until_complete(asyncio.sleep(0))
        del task, witness
        gc.collect()
        assert log == ["cleanup", "cleanup awaited", "cleaned"] and gone() is None
        assert reports == ["Task was destroyed but it is pending!"]
    finally:
        loop.close()


def test_create_await_cancel_cycles_leak_nothing():
    marker = object()
    count = 2000 if "VONTRA_SANITIZED" in __import__("os").environ else 10000

    async def cycles(n):
        loop = asyncio.get_running_loop()
        for _ in range(n):
            done = loop.create_future()
            done.set_result(marker)
            assert await bridge.await_value(done) is marker
            task = loop.create_task(bridge.guarded(loop.create_future(), [], None))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

    asyncio.run(cycles(200))                        # warm up caches
    gc.collect()
    refs = sys.getrefcount(marker)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        asyncio.run(cycles(count))
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert sys.getrefcount(marker) == refs
    assert grown < 64 * 1024                        # flat: not growing with the cycles
