"""The gate driver: coverage gate, creation-time probes on 8 pool threads, clock gate."""

import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import result

E = 1_700_000_000.0


def scene():
    """Device "d": three auto-accepted clips on clock E, one of them off the master and
    one off its clock; device "lone": one clip; device "rev": review clips only."""
    return [result("d0", "d", "auto_accepted", 0.0), result("d1", "d", "auto_accepted", 10.0),
            result("d2", "d", "auto_accepted", 20.0), result("off", "d", "auto_accepted", 500.0),
            result("late", "d", "auto_accepted", 60.0), result("lone", "lone", "auto_accepted", 5.0),
            result("r0", "rev", "pending_review", 5.0), result("r1", "rev", "pending_review", 6.0)]


CTS = {"d0": E, "d1": E + 10.0, "d2": E + 20.0, "off": E + 30.0, "late": E + 40.0,
       "lone": E, "r0": E, "r1": E}


class CountingProbe:
    def __init__(self, cts=CTS):
        self.cts, self.calls, self.lock = cts, [], threading.Lock()

    def __call__(self, path):
        with self.lock:
            self.calls.append(path)
        return self.cts.get(path)


def test_driver_runs_coverage_then_probes_then_clock(fc, monkeypatch):
    probe = CountingProbe()
    monkeypatch.setattr(fc, "probe_creation_time", probe)
    rs = scene()
    paths = {r.clip_id: r.clip_id for r in rs if r.clip_id != "d2"}
    out = fc.apply_faithcheck(rs, paths, 100.0)
    assert list(out) == ["coverage", "clock"]
    # "off" leaves the master: failed by coverage, still probed (its device stays eligible
    # with d0, d1, late); "late" is 20 s off its clock and demoted by the clock gate.
    assert out == {"coverage": ["off"], "clock": ["late"]}
    assert sorted(probe.calls) == sorted(["d0", "d1", "off", "late"])
    assert [r.status for r in rs[:5]] == ["auto_accepted"] * 3 + ["failed", "pending_review"]
    assert rs[3].gate_reason == "coverage" and rs[4].gate_reason == "clock"


def test_driver_eligibility_counts_after_coverage(fc, monkeypatch):
    probe = CountingProbe()
    monkeypatch.setattr(fc, "probe_creation_time", probe)
    fc.TRUST_CLOCK_MIN_ANCHORS = 5
    rs = scene()
    # Five auto-accepted before the gate, four after: not eligible, nothing probed.
    assert fc.apply_faithcheck(rs, {r.clip_id: r.clip_id for r in rs}, 100.0) == \
        {"coverage": ["off"], "clock": []}
    assert probe.calls == []
    fc.TRUST_CLOCK_MIN_ANCHORS = 1
    rs = scene()
    fc.apply_faithcheck(rs, {r.clip_id: r.clip_id for r in rs}, 100.0)
    assert sorted(probe.calls) == sorted(["d0", "d1", "d2", "off", "late", "lone"])


def test_driver_makes_no_pool_without_probes(fc, monkeypatch):
    def no_pool(*args, **kwargs):
        raise AssertionError("no pool expected")

    monkeypatch.setattr(fc, "ThreadPoolExecutor", no_pool)
    assert fc.apply_faithcheck([], {}, 100.0) == {"coverage": [], "clock": []}
    rs = scene()
    assert fc.apply_faithcheck(rs, {}, 100.0) == {"coverage": ["off"], "clock": []}
    with pytest.raises(TypeError):
        fc.apply_faithcheck(rs, {})
    with pytest.raises(TypeError):
        fc.apply_faithcheck(rs, {}, 100.0, paths={})


def test_driver_pool_has_eight_threads_and_keeps_order(fc, monkeypatch):
    barrier = threading.Barrier(8, timeout=10)
    active, peak, lock = [0], [0], threading.Lock()
    pools = []

    class Pool(ThreadPoolExecutor):
        def __init__(self, *args, **kwargs):
            pools.append(kwargs)
            super().__init__(*args, **kwargs)

    def probe(path):
        with lock:
            active[0] += 1
            peak[0] = max(peak[0], active[0])
        barrier.wait()           # 16 probes pass in two full rounds of eight
        with lock:
            active[0] -= 1
        return E + int(path[1:])

    monkeypatch.setattr(fc, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(fc, "probe_creation_time", probe)
    fc.TRUST_CLOCK_TOLERANCE_SEC = 0.5
    rs = [result(f"c{i}", "d", "auto_accepted", float(i)) for i in range(16)]
    rs[9].offset_seconds = 12.0   # only clip 9 is off the clock fitted from the others
    out = fc.apply_faithcheck(rs, {r.clip_id: r.clip_id for r in rs}, 100.0)
    assert pools == [{"max_workers": 8}] and peak[0] == 8
    assert out == {"coverage": [], "clock": ["c9"]}


def test_driver_probe_error_propagates_and_queued_probes_never_start(fc, monkeypatch):
    started = []
    leaving = threading.Event()

    class Pool(ThreadPoolExecutor):
        # The driver leaves the pool only after the failed result was taken, which cancels
        # the queued probes; the running ones are held until then.
        def __exit__(self, *exc):
            leaving.set()
            return super().__exit__(*exc)

    def probe(path):
        started.append(path)
        if path == "c0":
            raise RuntimeError("probe failed")
        assert leaving.wait(timeout=30)
        return None

    monkeypatch.setattr(fc, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(fc, "probe_creation_time", probe)
    rs = [result(f"c{i}", "d", "auto_accepted", float(i)) for i in range(20)]
    rs.append(result("gone", "d", "auto_accepted", -50.0))
    with pytest.raises(RuntimeError, match="probe failed"):
        fc.apply_faithcheck(rs, {r.clip_id: r.clip_id for r in rs}, 100.0)
    # At most the eight first probes run, and the thread freed by the failure may take
    # one more before the queue is cancelled; the rest never start.
    assert "c0" in started and set(started) <= {f"c{i}" for i in range(9)}
    assert rs[-1].status == "failed" and rs[-1].gate_reason == "coverage"
