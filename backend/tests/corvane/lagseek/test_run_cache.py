"""_XcorrRunCache, _xcorr_scope and the context-local slot, seen from Python."""
import contextvars
import gc
import itertools
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import scipy.fft

from vontra_ko.modules.corvane import lagseek

Cache = lagseek._XcorrRunCache
ZERO = {"charged_bytes": 0, "building_bytes": 0, "resident_bytes": 0, "peak_bytes": 0, "entries": 0, "borrowers": 0}


def signals(count, seed=0, base=300):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(base + 97 * i).astype(np.float32) for i in range(count)]


@pytest.mark.parametrize("args, kwargs, budget, entries", [
    ((), {}, 268435456, 128), ((1_000_000_000, 500), {}, 268435456, 128), ((10**30,), {}, 268435456, 128),
    ((0,), {}, 0, 128), ((1000, 3), {"fft_enabled": False}, 1000, 3),
])
def test_construction(args, kwargs, budget, entries):
    c = Cache(*args, **kwargs)
    assert (c.budget_bytes, c.max_entries) == (budget, entries)
    assert c._fft_enabled is kwargs.get("fft_enabled", True) and c._closed is False and c._hot_fft is None
    assert c.stats() == ZERO and list(c.stats()) == list(ZERO)


@pytest.mark.parametrize("args", [(-1,), (100, 0), (-(10**30), 5)])
def test_invalid_construction(args):
    with pytest.raises(ValueError, match="^Invalid xcorr cache budget$"):
        Cache(*args)


def test_limits_set_through_the_properties_are_checked_as_at_construction():
    c = Cache(1000, 3)
    for name, value in (("budget_bytes", -1), ("max_entries", 0), ("max_entries", -(10**30))):
        with pytest.raises(ValueError, match="^Invalid xcorr cache budget$"):
            setattr(c, name, value)
    assert (c.budget_bytes, c.max_entries) == (1000, 3)
    c.budget_bytes, c.max_entries = 10**30, 500
    assert (c.budget_bytes, c.max_entries) == (268435456, 128)
    c.budget_bytes, c.max_entries = 0, 1
    assert (c.budget_bytes, c.max_entries) == (0, 1)
    with pytest.raises(TypeError):
        c.budget_bytes = 1.5


def test_supported():
    f = np.arange(4, dtype=np.float32)

    class Sub(np.ndarray):
        pass

    buf = np.zeros(17, dtype=np.uint8)
    unaligned = np.frombuffer(buf.data, dtype=np.float32, count=4, offset=1)
    cases = [(f[:2], True), (f[:1], False), (f[:0], False), (f.astype(np.float64), False),
             (f.astype(">f4"), False), (f.reshape(2, 2), False), (f[::2], False), (unaligned, False),
             (f.view(Sub), False), (None, False), ([1.0, 2.0], False), (np.frombuffer(f.tobytes(), np.float32), True)]
    for value, expected in cases:
        assert Cache._supported(value) is expected, value


def test_supported_memmaps(tmp_path):
    path = tmp_path / "x.f32"
    np.arange(8, dtype=np.float32).tofile(path)
    assert Cache._supported(np.memmap(path, dtype=np.float32, mode="r")) is True
    assert Cache._supported(np.memmap(path, dtype=np.float32, mode="r+")) is False


def test_normalize():
    out = Cache._normalize(np.array([3, 4], dtype=np.float32))
    assert out.dtype == np.float32 and out.tolist() == [np.float32(0.6), np.float32(0.8)]
    for bad in ([0, 0, 0], [1, np.nan], [np.inf, 1]):
        assert Cache._normalize(np.array(bad, dtype=np.float32)) is None


def test_plan():
    A, B, C = np.ones(100, np.float32), np.ones(50, np.float32), np.ones(50, np.float32)
    n = scipy.fft.next_fast_len(149, real=True)
    c = Cache()
    c.plan([("a", "b"), ("a", "c")], {"a": A, "b": B, "c": C})
    assert c._hot_fft == frozenset({(id(A), n, False)})
    c.plan([("a", "b"), ("c", "b")], {"a": A, "b": B, "c": np.ones(100, np.float32)})
    assert c._hot_fft == frozenset({(id(B), n, True)})
    c.plan([("a", "b"), ("b", "a")], {"a": A, "b": B})
    assert c._hot_fft == frozenset()
    c.plan([("a", "x"), ("a", "x")], {"a": A})  # a missing key is skipped
    assert c._hot_fft == frozenset()
    c.plan([("a", "b"), ("a", "c")], {"a": A, "b": B, "c": C})
    previous = c._hot_fft
    for bad, kind, message in [([("a",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
                               ([("a", "b", "c")], ValueError, r"too many values to unpack \(expected 2\)"),
                               ([5], TypeError, "cannot unpack non-iterable int object")]:
        with pytest.raises(kind, match=message):
            c.plan(bad, {"a": A, "b": B})
        assert c._hot_fft == previous  # an error mid-plan keeps the published set


def test_plan_counter_limit():
    arrays = [np.ones(2, np.float32) for _ in range(2049)]
    late = np.ones(2, np.float32)
    wf = {i: a for i, a in enumerate(arrays)}
    wf["late"] = late
    # 2048 pairs (i, i) fill the counter with 4096 distinct keys; later keys are not counted.
    pairs = [(i, i) for i in range(2048)] + [(2048, "late"), (2048, "late"), (0, 0)]
    c = Cache()
    c.plan(pairs, wf)
    assert c._hot_fft == frozenset({(id(arrays[0]), 3, False), (id(arrays[0]), 3, True)})


@pytest.mark.parametrize("fft_enabled", [True, False])
@pytest.mark.parametrize("planned", [False, True])
def test_every_pair_through_the_cache_equals_the_direct_path(fft_enabled, planned):
    sig = signals(6, seed=1)
    wf = dict(enumerate(sig))
    pairs = list(itertools.product(range(6), repeat=2))
    direct = {p: lagseek.find_offset_waveform(wf[p[0]], wf[p[1]], 4000) for p in pairs}
    cache = Cache(fft_enabled=fft_enabled)
    if planned:
        cache.plan(pairs, wf)
    with lagseek._xcorr_scope(cache):
        for p in pairs:
            assert lagseek.find_offset_waveform(wf[p[0]], wf[p[1]], 4000) == direct[p]
    for p in pairs[:5]:
        ref = lagseek._XcorrRunCache(0).correlation(wf[p[0]], wf[p[1]])  # no room: no value
        assert ref is None
        assert np.array_equal(cache.correlation(wf[p[0]], wf[p[1]]), Cache().correlation(wf[p[0]], wf[p[1]]))
    assert cache.stats()["borrowers"] == 0 and cache.stats()["entries"] > 0
    cache.close()
    assert cache.stats()["charged_bytes"] == 0 and cache._hot_fft is None
    assert cache.correlation(sig[0], sig[1]) is None


def test_a_result_does_not_depend_on_the_other_clips_of_the_run():
    rng = np.random.default_rng(9)
    master = rng.standard_normal(120_000).astype(np.float32)
    clips = [(master[7_000 + 50 * i:7_000 + 50 * i + n] + 0.3 * rng.standard_normal(n)).astype(np.float32)
             for i, n in enumerate([20_000, 20_500, 21_000, 33_333, 40_000])]
    alone = [lagseek.find_offset_waveform(master, c, 4000) for c in clips]
    for others in ([0, 1, 2, 3, 4], [0, 2], [1, 3, 4]):
        wf = {"m": master, **{i: clips[i] for i in others}}
        cache = Cache()
        cache.plan([("m", i) for i in others], wf)
        with lagseek._xcorr_scope(cache):
            for i in others:
                assert lagseek.find_offset_waveform(master, clips[i], 4000) == alone[i]
        cache.close()


def test_plan_decides_which_spectra_are_kept():
    a, b, c = signals(3, seed=2)
    nb = np.ones_like(b)
    cache = Cache()
    cache.plan([], {})
    cache.correlation(a, b)
    assert cache.stats()["entries"] == 2  # unit-norm signals only; no spectrum planned
    fresh = Cache()
    fresh.correlation(a, b)
    assert fresh.stats()["entries"] == 4  # no plan: both spectra offered
    assert cache.correlation(a, a) is not None
    assert cache.correlation(a, np.ones(5)) is None and cache.correlation(a[:1], b) is None
    assert cache.correlation(a.reshape(1, -1), b) is None
    assert Cache().correlation(a, np.zeros(10, np.float32)) is None


def test_scope_is_context_local():
    cache = Cache()
    a, b = signals(2, seed=3)
    seen = []

    def other_thread():
        seen.append(lagseek._XCORR_CACHE.get())
        lagseek.find_offset_waveform(a, b, 100)

    with lagseek._xcorr_scope(cache):
        t = threading.Thread(target=other_thread)
        t.start()
        t.join()
        assert seen == [None] and cache.stats() == ZERO
        inner = Cache()
        with lagseek._xcorr_scope(inner):
            assert lagseek._XCORR_CACHE.get() is inner
            assert contextvars.copy_context().run(lagseek._XCORR_CACHE.get) is inner
        assert lagseek._XCORR_CACHE.get() is cache
        with pytest.raises(KeyError):
            with lagseek._xcorr_scope(None):
                assert lagseek._XCORR_CACHE.get() is None
                raise KeyError("x")
        assert lagseek._XCORR_CACHE.get() is cache
        # A copied context sees the outer value; what it sets stays inside.
        ctx = contextvars.copy_context()
        ctx.run(lambda: lagseek._xcorr_scope(inner).__enter__())
        assert lagseek._XCORR_CACHE.get() is cache
    assert lagseek._XCORR_CACHE.get() is None


def producer_and_waiter(cache, started, release, borrower):
    """Runs borrower in two threads: the second starts once the first builds; then releases."""
    t1 = threading.Thread(target=borrower)
    t1.start()
    started.wait(5)
    t2 = threading.Thread(target=borrower)
    t2.start()
    while cache.stats()["borrowers"] < 2:
        pass
    building = cache.stats()["building_bytes"]
    release.set()
    t1.join()
    t2.join()
    return building


def test_borrowing_one_build_for_two_threads():
    cache = Cache()
    owner = np.ones(10, np.float32)
    started, release = threading.Event(), threading.Event()
    builds, values = [], []

    def build():
        builds.append(1)
        started.set()
        release.wait(5)
        return np.arange(10, dtype=np.float32)

    def borrower():
        with cache._borrow(("norm", id(owner)), owner, 80, build) as v:
            values.append(v)
            barrier.wait(5)

    barrier = threading.Barrier(2)
    assert producer_and_waiter(cache, started, release, borrower) == 80
    assert len(builds) == 1 and values[0] is values[1] and not values[0].flags.writeable
    s = cache.stats()
    assert (s["borrowers"], s["entries"], s["charged_bytes"], s["peak_bytes"]) == (0, 1, 40, 80)


def test_borrowing_failures_reach_every_waiter_and_are_not_cached():
    cache = Cache()
    owner = np.ones(4, np.float32)
    started, release = threading.Event(), threading.Event()
    errors = []

    def build():
        local_array = np.ones(1000)  # must not be kept alive by the stored failure
        refs.append(weakref.ref(local_array))
        started.set()
        release.wait(5)
        raise KeyError("no build")

    refs = []

    def borrower():
        try:
            with cache._borrow(("norm", id(owner)), owner, 100, build):
                pass
        except KeyError as e:
            errors.append(e)

    producer_and_waiter(cache, started, release, borrower)
    assert len(errors) == 2 and errors[0] is errors[1]
    gc.collect()
    assert refs[0]() is None
    assert cache.stats() == {**ZERO, "peak_bytes": 100}
    with cache._borrow(("norm", id(owner)), owner, 100, lambda: np.ones(2, np.float32)) as v:
        assert v.tolist() == [1.0, 1.0]


def test_borrowing_reservation_none_owner_and_close():
    cache = Cache()
    a = np.ones(4, np.float32)
    with pytest.raises(ValueError, match="^Prepared xcorr value exceeds its reservation$"):
        with cache._borrow(("norm", id(a)), a, 15, lambda: np.ones(4, np.float32)):
            pass
    assert cache.stats()["charged_bytes"] == 0
    with cache._borrow(("norm", id(a)), a, 16, lambda: np.ones(4, np.float32)) as v:
        assert v.nbytes == 16
    calls = []
    for _ in range(2):
        with cache._borrow(("fft", id(a), 8, False, 1), a, 40, lambda: calls.append(1)) as v:
            assert v is None
    assert calls == [1]
    with pytest.raises(AssertionError):
        with cache._borrow(("norm", id(a)), np.ones(4, np.float32), 16, None):
            pass
    held = cache._borrow(("fft", id(a), 16, True, 1), a, 72, lambda: np.zeros(9, np.complex64))
    held.__enter__()
    cache.close()
    assert (cache.stats()["entries"], cache.stats()["borrowers"]) == (1, 1)
    with cache._borrow(("norm", id(a)), a, 16, lambda: np.ones(4, np.float32)) as v:
        assert v is None  # closed: no value even for a known key
    held.__exit__(None, None, None)
    assert cache.stats()["entries"] == 0 and cache.stats()["charged_bytes"] == 0


def test_clear_error_frames_follows_causes_contexts_and_groups():
    refs = []

    def fail(message):
        big = np.ones(100)
        refs.append(weakref.ref(big))
        raise KeyError(message)

    def catch(message):
        try:
            fail(message)
        except KeyError as e:
            return e

    a, b, c = catch("a"), catch("b"), catch("c")
    a.__cause__ = b
    b.__context__ = a  # a cycle
    group = BaseExceptionGroup("g", [a, c])
    lagseek._clear_error_frames(group)
    gc.collect()
    assert all(r() is None for r in refs)
    lagseek._clear_error_frames(ValueError("no traceback"))


def test_many_threads_tiny_budget_match_the_serial_run():
    sig = signals(8, seed=4, base=2000)
    wf = dict(enumerate(sig))
    pairs = list(itertools.product(range(8), repeat=2))
    serial = {p: lagseek.find_offset_waveform(wf[p[0]], wf[p[1]], 4000) for p in pairs}
    cache = Cache(4 << 20, 4)
    cache.plan(pairs, wf)

    def measure(p):
        with lagseek._xcorr_scope(cache):
            return p, lagseek.find_offset_waveform(wf[p[0]], wf[p[1]], 4000)

    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            for p, r in pool.map(lambda p: contextvars.copy_context().run(measure, p), pairs):
                assert r == serial[p]
    assert cache.stats()["borrowers"] == 0 and cache.stats()["peak_bytes"] <= 4 << 20
    cache.close()
    s = cache.stats()
    assert {k: v for k, v in s.items() if k != "peak_bytes"} == {k: 0 for k in ZERO if k != "peak_bytes"}


def test_long_signals_bypass_the_budget():
    # A unit-norm signal reserves twice its bytes: beyond the budget the pair is not served.
    cache = Cache(1000)
    a, b = signals(2, seed=5)
    assert cache.correlation(a, b) is None
    r = None
    with lagseek._xcorr_scope(cache):
        r = lagseek.find_offset_waveform(a, b, 10)
    assert r == lagseek.find_offset_waveform(a, b, 10)
