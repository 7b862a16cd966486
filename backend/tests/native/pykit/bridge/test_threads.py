"""Worker threads and the loop: the thread-safe event callback, progress counters, the
one-shot latch, deliveries under a stop flag, pools, a first pass under a deadline, and
a masterless-shaped run against its `async def` reference."""

import asyncio
import contextlib
import concurrent.futures
import contextvars
import threading
import weakref

import pytest

import _pykit_bridge as bridge
import reference
from conftest import Profiler, Sink, wait_until
from vontra_ko.modules.corvane import run_control
from vontra_ko.pipeline import event


@pytest.fixture(autouse=True)
def _clean_events():
    event.clear()
    yield
    event.clear()


# ---- the thread-safe event callback -------------------------------------------------------------

def test_sink_posts_from_workers_in_order_and_calls_directly_on_a_loop_thread():
    loop = asyncio.new_event_loop()
    try:
        sink = Sink()
        safe = bridge._make_threadsafe_on_event(loop, sink)
        worker = threading.Thread(target=lambda: [safe("tick", {"i": i}) for i in range(100)])
        worker.start()
        worker.join()
        assert sink.events == []                  # posted: nothing runs before the loop does

        async def on_the_loop():
            safe("direct", {})                    # a thread running a loop: called at once
            return len(sink.events), threading.get_ident()

        ran, loop_thread = loop.run_until_complete(on_the_loop())
    finally:
        loop.close()
    assert ran == 101 and sink.events[-1][0] == "direct"
    assert [d["i"] for e, d, _ in sink.events if e == "tick"] == list(range(100))
    assert {t for _, _, t in sink.events} == {loop_thread}


def test_sink_errors_go_to_the_loop_handler_and_a_closed_loop_refuses():
    reports = []

    async def scenario():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _loop, context: reports.append(type(context["exception"])))
        safe = bridge._make_threadsafe_on_event(loop, Sink(fail_on="bad"))
        await loop.run_in_executor(None, safe, "bad", {})        # the worker is not told
        await wait_until(lambda: reports)

    asyncio.run(scenario())
    assert reports == [RuntimeError]
    closed = asyncio.new_event_loop()
    closed.close()
    with pytest.raises(RuntimeError, match="closed"):
        bridge._make_threadsafe_on_event(closed, Sink())("late", {})


# ---- progress counters --------------------------------------------------------------------------

@pytest.mark.parametrize("counter_type", [bridge._ProgressCounter, reference._ProgressCounter])
@pytest.mark.parametrize("tickers", ["python threads", "C++ threads"])
def test_concurrent_ticks_are_exact_and_all_arrive_on_the_loop(counter_type, tickers):
    if tickers == "C++ threads" and counter_type is reference._ProgressCounter:
        pytest.skip("C++ threads tick the kit's counter only")
    threads, per_thread = 8, 1000

    async def scenario():
        loop = asyncio.get_running_loop()
        sink = Sink()
        counter = counter_type(bridge._make_threadsafe_on_event(loop, sink), "measure", threads * per_thread)
        if tickers == "C++ threads":
            # The loop thread sits in C++ without the GIL while the workers post.
            bridge.tick_from_threads(counter, threads, per_thread)
        else:
            with concurrent.futures.ThreadPoolExecutor(threads) as pool:
                list(pool.map(lambda _: [counter.tick() for _ in range(per_thread)], range(threads)))
        await wait_until(lambda: len(sink.events) >= threads * per_thread)
        await asyncio.sleep(0)
        return counter._done, sink.events, threading.get_ident()

    done, events, loop_thread = asyncio.run(scenario())
    assert done == threads * per_thread and len(events) == threads * per_thread
    assert sorted(d["done"] for _, d, _ in events) == list(range(1, threads * per_thread + 1))
    assert {(e, d["phase"], d["total"], t) for e, d, t in events} == {
        ("phase_progress", "measure", threads * per_thread, loop_thread)}


@pytest.mark.parametrize("counter_type", [bridge._ProgressCounter, reference._ProgressCounter])
def test_counter_events_and_numbers(counter_type):
    sink = Sink()
    counter = counter_type(sink, "gate", total=0)
    counter.add_total(0)
    counter.add_total(-3)
    assert sink.events == []                                  # creation and n <= 0 send nothing
    counter.tick()
    counter.add_total(2)
    assert [d for _, d, _ in sink.events] == [{"phase": "gate", "done": 1, "total": 0},
                                              {"phase": "gate", "done": 1, "total": 2}]

    def ticks_again(name, data):                              # the callback may tick again
        sink(name, data)
        if data["done"] == 2:
            again.tick()

    again = counter_type(ticks_again, "refine", 1)
    again.tick()
    again.tick()
    assert [d["done"] for _, d, _ in sink.events[2:]] == [1, 2, 3]

    failing = counter_type(Sink(fail_on="phase_progress"), "probe", 4)
    with pytest.raises(RuntimeError):
        failing.tick()
    assert (failing._done, failing._total) == (1, 4)          # the numbers stay updated


def test_gil_and_counter_lock_under_stress_do_not_deadlock():
    sink = Sink()
    counter = bridge._ProgressCounter(lambda name, data: sink.events.append(data["done"]), "stress", 0)
    stop = threading.Event()

    def hold_and_tick():                    # Python threads take the counter's lock with the GIL
        n = 0
        while not stop.is_set() or n < 200:
            with counter._lock:
                n += 1
            counter.tick()
        return n

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        python_ticks = [pool.submit(hold_and_tick) for _ in range(4)]
        try:
            bridge.tick_from_threads(counter, 8, 500)   # C++ threads: lock without, then take the GIL
        finally:
            stop.set()
        total = 8 * 500 + sum(f.result() for f in python_ticks)
    assert counter._done == total and sorted(sink.events) == list(range(1, total + 1))


def test_counter_has_exactly_its_five_fields():
    counter = bridge._ProgressCounter(on_event=print, phase="decode", total=3)
    assert (counter._on_event, counter._phase, counter._total, counter._done) == (print, "decode", 3, 0)
    assert not hasattr(counter, "__dict__")
    with pytest.raises(AttributeError):
        counter.extra = 1
    with pytest.raises(AttributeError):
        counter._done = 5
    lock = counter._lock
    with lock:
        assert lock.locked() and not counter._lock.acquire(blocking=False)   # not re-entrant
    assert not lock.locked()
    with pytest.raises(TypeError):
        bridge._ProgressCounter(print, "decode")


# ---- latch and stop flag ------------------------------------------------------------------------

def test_threads_failing_at_once_trip_the_latch_once():
    assert bridge.trip_race(8, "on_edge", KeyError("add failed")) == 1
    assert event.events() == [("warning", "corvane.provisional.failed",
                               {"stage": "on_edge", "error_type": "KeyError", "message": "'add failed'"})]


@pytest.mark.parametrize("workers, raising, delivered", [
    (1, True, [0]),                      # the first failure stops every later delivery
    (4, False, [3, 2, 1, 0]),            # completion order reversed: deliveries follow it
])
def test_deliveries_stop_at_the_first_failure_and_outcomes_keep_submission_order(workers, raising, delivered):
    n = 4
    turn = [threading.Event() for _ in range(n)]
    turn[n - 1 if workers > 1 else 0].set()
    calls = []

    def measure(i):
        assert turn[i].wait(60)
        nxt = i - 1 if workers > 1 else i + 1
        if 0 <= nxt < n:
            turn[nxt].set()
        return None if i == 2 and workers == 1 else i

    def on_edge(i, result):
        calls.append(i)
        if raising:
            raise ValueError("collector failed")

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = bridge.deliver_map(pool, list(range(n)), measure, on_edge)
    assert results == [0, 1, None, 3] if workers == 1 else list(range(n))
    assert sorted(calls) == sorted(delivered) if workers > 1 else calls == delivered


# ---- pools ----------------------------------------------------------------------------------------

def test_probe_pool_raises_the_first_failure_in_order_after_every_job_ended():
    var = contextvars.ContextVar("var")
    var.set("run-7")
    ended, errors = [], {1: KeyError("one"), 3: OSError("three")}

    def probe(cid):
        try:
            if cid in errors:
                raise errors[cid]
            return (cid, var.get())
        finally:
            ended.append(cid)

    assert bridge.probe_all([0, 2, 4], probe, 8) == [(0, "run-7"), (2, "run-7"), (4, "run-7")]
    ended.clear()
    with pytest.raises(KeyError) as info:
        bridge.probe_all(list(range(8)), probe, 2)
    assert info.value is errors[1] and sorted(ended) == list(range(8))
    with pytest.raises(ValueError):
        bridge.make_pool(0)


class RecordingPool(concurrent.futures.ThreadPoolExecutor):
    def __init__(self, workers):
        super().__init__(workers)
        self.calls = []

    def shutdown(self, wait=True, *, cancel_futures=False):
        self.calls.append((wait, cancel_futures))
        super().shutdown(wait, cancel_futures=cancel_futures)


@pytest.mark.parametrize("ending", ["deadline", "cancellation"])
def test_first_pass_closes_its_pool_without_blocking_the_loop(ending):
    release = threading.Event()
    started = []

    def work(item):
        started.append(item)
        if item.startswith("slow"):
            assert release.wait(60)
        return item

    items = ["fast0", "fast1", "slow2", "slow3"] + [f"queued{i}" for i in range(4, 10)]

    async def scenario():
        pool, sink = RecordingPool(2), Sink()
        deadline = 1.0 if ending == "deadline" else 3600
        task = asyncio.get_running_loop().create_task(bridge.first_pass(work, items, pool, 2, deadline, sink))
        await wait_until(lambda: len(sink.events) == 2 and len(started) == 4)
        if ending == "cancellation":
            task.cancel()
        try:
            await wait_until(lambda: pool.calls)
            # The pool is closing while two tasks still run, and the loop goes on
            # serving: this very coroutine releases them.
            assert pool.calls[0] == (False, True) and not task.done()
        finally:
            release.set()
        try:
            results = await task
        except asyncio.CancelledError:
            results = "cancelled"
        return results, pool.calls, sink.names()

    results, calls, names = asyncio.run(scenario())
    assert results == ((["fast0", "fast1"], True) if ending == "deadline" else "cancelled")
    assert calls == [(False, True), (True, False)]                # queued tasks cancelled, then joined
    assert names == ["clip_progress", "clip_progress"]            # late outcomes send nothing
    assert sorted(started) == ["fast0", "fast1", "slow2", "slow3"]


def test_first_pass_without_a_deadline_keeps_every_outcome():
    items = [f"clip{i}" for i in range(6)]

    async def scenario():
        pool, sink = RecordingPool(3), Sink()
        results, timed_out = await bridge.first_pass(str.upper, items, pool, 3, 60, sink)
        return sorted(results), timed_out, pool.calls, len(sink.events)

    assert asyncio.run(scenario()) == ([i.upper() for i in items], False, [(True, False)], 6)


# ---- a masterless-shaped run --------------------------------------------------------------------

def _run(impl, measure, profiler=None, interval=3600):
    def probe(tick):
        tick()
        tick()
        return "probed"

    sink = Sink()

    async def main():
        return await impl.fake_run("run-1", sink, profiler, probe, measure, interval)

    try:
        value = asyncio.run(main())
    except BaseException as e:
        value = e
    return value, [(name, data) for name, data, _ in sink.events]


@pytest.mark.parametrize("with_profiler", [False, True])
def test_run_events_match_the_reference_in_order(with_profiler):
    def measure(safe):
        safe("phase_progress", {"phase": "measure", "done": 1, "total": 1})
        return ["edge"]

    traces = []
    for impl in (bridge, reference):
        profiler = Profiler() if with_profiler else None
        value, events = _run(impl, measure, profiler)
        traces.append((value, events, profiler.log if profiler else None))
    assert traces[0] == traces[1]
    value, events, _ = traces[0]
    assert value == ("probed", ["edge"])
    # Every event an executor job posted arrives before the run's next direct event.
    assert [name for name, _ in events] == ["run_started", "phase_progress", "phase_progress", "phase_progress",
                                            "placement_snapshot", "run_complete"]


def test_run_failure_is_reported_once_and_raised_as_the_same_object():
    error = ValueError("measurement failed")

    def measure(safe):
        raise error

    traces = [_run(impl, measure) for impl in (bridge, reference)]
    assert traces[0][0] is error and traces[1][0] is error
    assert traces[0][1] == traces[1][1]
    assert traces[0][1][-1] == ("run_error", {"run_id": "run-1", "error_type": "ValueError",
                                              "message": "measurement failed"})
    assert [e.name for e in event.events()] == ["corvane.run_error", "corvane.run_error"]


def test_a_failing_trace_of_the_snapshot_task_replaces_the_measurement_error(monkeypatch):
    measurement, tracing = ValueError("measurement failed"), OSError("trace store down")
    tripped = threading.Event()

    def measure(safe):
        assert tripped.wait(60)              # the snapshot task fails first
        raise measurement

    def check_cancelled():
        tripped.set()
        raise KeyError("placer failed")

    traces = []
    for impl in (bridge, reference):
        monkeypatch.setattr(bridge, "check_cancelled", check_cancelled)
        monkeypatch.setattr(run_control, "check_cancelled", check_cancelled)
        event.fail_with(tracing)             # trip() cannot write its trace
        tripped.clear()
        value, events = _run(impl, measure, interval=0.001)
        event.clear()
        traces.append((value, type(value.__context__), events[-1]))
    assert traces[0] == traces[1]
    assert traces[0][0] is tracing and traces[0][1] is ValueError
    assert traces[0][2] == ("run_error", {"run_id": "run-1", "error_type": "OSError", "message": "trace store down"})


def test_a_reference_dropped_on_a_thread_without_the_gil_is_released():
    class Payload:
        pass

    payload = Payload()
    gone = weakref.ref(payload)
    bridge.drop_on_thread(payload)
    del payload
    assert gone() is None


@pytest.mark.parametrize("impl", [bridge, reference], ids=["cpp", "py"])
def test_cancelled_run_stops_its_snapshot_task_and_sends_no_error(impl):
    release, measuring = threading.Event(), threading.Event()

    def measure(safe):
        measuring.set()
        release.wait(60)
        return []

    async def scenario():
        sink = Sink()
        task = asyncio.get_running_loop().create_task(
            impl.fake_run("run-2", sink, None, lambda tick: None, measure, 0.001))
        await wait_until(lambda: measuring.is_set() and "placement_snapshot" in sink.names())
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
        release.set()
        return task.cancelled(), sink.names()

    cancelled, names = asyncio.run(scenario())
    assert cancelled and "run_error" not in names and "run_complete" not in names
    assert event.events() == []


@pytest.mark.parametrize("impl", [bridge, reference], ids=["cpp", "py"])
def test_run_cancellation_token_ends_the_snapshot_task_silently(impl):
    release = threading.Event()

    def measure(safe):
        release.wait(60)
        return []

    async def scenario():
        sink = Sink()
        with run_control.cancel_scope() as token:
            task = asyncio.get_running_loop().create_task(
                impl.fake_run("run-3", sink, None, lambda tick: None, measure, 0.001))
        await wait_until(lambda: "placement_snapshot" in sink.names())
        token.set()                              # the task copied the context: it sees the token
        seen = len(sink.events)
        await asyncio.sleep(0.05)
        after = len(sink.events)
        release.set()
        await task
        return seen, after, sink.names()

    seen, after, names = asyncio.run(scenario())
    assert seen == after                         # no snapshot once the token is set
    assert names[-1] == "run_complete" and event.events() == []    # the latch stayed armed
