"""The asyncio bridge of the kit beside native `async def` code, side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python:build/release/testpython \\
        .venv/bin/python bench/bridge/bench_bridge.py [--quick]

B1  per step: a C++ coroutine awaiting asyncio.sleep(0) 100,000 times, against the same
    loop as an `async def`; ratio ours/peer (time).
B2  executor round trip: 10,000 no-op in_executor awaits from a C++ coroutine against
    an `async def`; ratio ours/peer (time).
B3  progress: 8 threads x 20,000 ticks on the kit's _ProgressCounter, every event
    posted to a running loop, against a Python __slots__ counter with threading.Lock;
    ratio ours/peer (events delivered per second). The kit's counter is also ticked from
    C++ threads while the loop thread waits in C++ without the GIL.
B4  loop lag: the largest lag of a 10 ms heartbeat (a) over a first pass whose deadline
    passes with work still queued, closing its pool on the loop thread (waiting there for
    all its work) against the close that waits in the executor, and (b) over a fake masterless
    run (sleeps in executor fakes, a snapshot task) through the bridge against its
    `async def` reference.
Each row gives the medians of repeated runs, ours and the peer run alternately.
"""

import asyncio
import concurrent.futures
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "native" / "pykit" / "bridge"))

import _pykit_bridge as bridge
import reference
from vontra_ko.modules.corvane import run_control

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 5


def side_by_side(ours, peer, repeat=REPEAT):
    """Medians of ours() and peer() (each gives a number), run alternately so that both
    see the same machine load."""
    a, b = [], []
    for _ in range(repeat):
        a.append(ours())
        b.append(peer())
    return statistics.median(a), statistics.median(b)


def seconds(run):
    def timed():
        t0 = time.perf_counter()
        run()
        return time.perf_counter() - t0
    return timed


def row(name, ours, peer, unit, ratio):
    print(f"{name:<44} ours {ours:>12.4g} {unit:<8} peer {peer:>12.4g} {unit:<8} ratio {ratio:6.3f}")


# ---- B1, B2 ---------------------------------------------------------------------------------------

async def py_sleeps(n):
    for _ in range(n):
        await asyncio.sleep(0)


async def py_executor_trips(n, fn):
    loop = asyncio.get_running_loop()
    for _ in range(n):
        await run_control.in_executor(loop, None, fn)


def b1():
    n = 20_000 if QUICK else 100_000
    ours, peer = side_by_side(seconds(lambda: asyncio.run(bridge.sleeps(n))),
                              seconds(lambda: asyncio.run(py_sleeps(n))))
    row(f"B1 {n} awaits of asyncio.sleep(0)", ours / n * 1e6, peer / n * 1e6, "us/step", ours / peer)


def b2():
    n = 2_000 if QUICK else 10_000
    ours, peer = side_by_side(seconds(lambda: asyncio.run(bridge.executor_trips(n, int))),
                              seconds(lambda: asyncio.run(py_executor_trips(n, int))))
    row(f"B2 {n} in_executor round trips", ours / n * 1e6, peer / n * 1e6, "us/trip", ours / peer)


# ---- B3 -----------------------------------------------------------------------------------------------

def ticks_per_second(counter_type, threads, per_thread, cpp_threads=False):
    async def scenario():
        loop = asyncio.get_running_loop()
        total = threads * per_thread
        delivered = [0]
        all_in = asyncio.Event()

        def on_event(name, data):
            delivered[0] += 1
            if delivered[0] == total:
                all_in.set()

        counter = counter_type(bridge._make_threadsafe_on_event(loop, on_event), "measure", total)
        t0 = time.perf_counter()
        if cpp_threads:
            await loop.run_in_executor(None, bridge.tick_from_threads, counter, threads, per_thread)
        else:
            with concurrent.futures.ThreadPoolExecutor(threads) as pool:
                def tick_many(_):
                    for _ in range(per_thread):
                        counter.tick()
                await asyncio.gather(*[loop.run_in_executor(pool, tick_many, i) for i in range(threads)])
        await all_in.wait()
        return total / (time.perf_counter() - t0)

    return asyncio.run(scenario())


def b3():
    threads, per_thread = 8, (4_000 if QUICK else 20_000)
    ours, peer = side_by_side(lambda: ticks_per_second(bridge._ProgressCounter, threads, per_thread),
                              lambda: ticks_per_second(reference._ProgressCounter, threads, per_thread))
    row(f"B3 {threads}x{per_thread} ticks, Python threads", ours, peer, "events/s", ours / peer)
    ours_cpp, peer = side_by_side(
        lambda: ticks_per_second(bridge._ProgressCounter, threads, per_thread, cpp_threads=True),
        lambda: ticks_per_second(reference._ProgressCounter, threads, per_thread))
    row(f"B3 {threads}x{per_thread} ticks, C++ threads (ours)", ours_cpp, peer, "events/s", ours_cpp / peer)


# ---- B4 -----------------------------------------------------------------------------------------------

async def largest_lag_during(coro, period=0.01):
    """Runs coro beside a heartbeat; the largest lag of a beat past its due time (s)."""
    lags, running = [0.0], [True]

    async def heartbeat():
        loop = asyncio.get_running_loop()
        while running[0]:
            due = loop.time() + period
            await asyncio.sleep(period)
            lags.append(max(0.0, loop.time() - due))

    beat = asyncio.get_running_loop().create_task(heartbeat())
    try:
        result = await coro
    finally:
        running[0] = False
        await beat
    return max(lags), result


def first_pass_lag(close_on_loop):
    def work(item):
        time.sleep(0.1)
        return item

    async def scenario():
        pool = concurrent.futures.ThreadPoolExecutor(2)
        lag, _ = await largest_lag_during(
            bridge.first_pass(work, list(range(10)), pool, 2, 0.15, lambda *a: None, close_on_loop))
        return lag

    return asyncio.run(scenario())


def fake_run_lag(impl):
    def probe(tick):
        time.sleep(0.05)
        tick()
        tick()
        return "probed"

    def measure(safe):
        for i in range(20):
            time.sleep(0.01)
            safe("phase_progress", {"phase": "measure", "done": i + 1, "total": 20})
        return []

    async def scenario():
        t0 = time.perf_counter()
        lag, _ = await largest_lag_during(impl.fake_run("bench", lambda *a: None, None, probe, measure, 0.02))
        return lag, time.perf_counter() - t0

    return asyncio.run(scenario())


def b4():
    off_loop, blocking = side_by_side(lambda: first_pass_lag(False), lambda: first_pass_lag(True))
    row("B4a largest lag, close off the loop / on it", off_loop * 1e3, blocking * 1e3, "ms", off_loop / blocking)
    repeat = 3 * REPEAT
    ours_lag, peer_lag = side_by_side(lambda: fake_run_lag(bridge)[0], lambda: fake_run_lag(reference)[0], repeat)
    row("B4b largest lag, fake masterless run", ours_lag * 1e3, peer_lag * 1e3, "ms", ours_lag / peer_lag)
    ours_wall, peer_wall = side_by_side(lambda: fake_run_lag(bridge)[1], lambda: fake_run_lag(reference)[1], repeat)
    row("B4b wall time, fake masterless run", ours_wall * 1e3, peer_wall * 1e3, "ms", ours_wall / peer_wall)


if __name__ == "__main__":
    print(f"python {sys.version.split()[0]}, {REPEAT} repeats, medians")
    b1()
    b2()
    b3()
    b4()
