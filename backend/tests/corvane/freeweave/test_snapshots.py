"""Placement snapshots: the provisional task's cadence, version test, latch and endings;
the failure latch under concurrent trips; provisional placement inside the run; stage
snapshots on copies; the stand-in collector and placer."""

import asyncio
import threading

import pytest

from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import config, freeweave as fw, run_control
from vontra_ko.modules.corvane.meshfit import SolverEdge
from vontra_ko.modules.corvane.provisional import EdgeCollector, ProvisionalPlacer
from vontra_ko.pipeline import event

from runkit import EVENT, Harness, Log, request, run
from support import Task, node


@pytest.fixture(autouse=True)
def trace():
    event.clear()
    yield
    event.clear()


def failures():
    return [e.fields for e in event.events() if e.name == "corvane.provisional.failed"]


def record(cid, offset=0.0, status="auto_accepted", device=None):
    return CorvaneResult(clip_id=cid, device_id=device or cid.split("/")[0], clip_name=cid.split("/")[1],
                         offset_frames=round(offset * 25), offset_seconds=offset, standard_score=20.0,
                         confidence_bucket="high", status=status, duration_seconds=10.0)


class Collector:
    def __init__(self, versions):
        self.versions, self.reads = list(versions), 0

    @property
    def version(self):
        self.reads += 1
        return self.versions[min(self.reads, len(self.versions)) - 1]

    @property
    def edges(self):
        return ["e"]


class Placer:
    anchor = "REC/a.wav"

    def __init__(self, answers):
        self.answers, self.calls = list(answers), 0

    def place(self, edges):
        self.calls += 1
        got = self.answers.pop(0) if self.answers else [record("REC/a.wav")]
        if isinstance(got, BaseException):
            raise got
        return got


def snapshots(collector, placer, until=lambda: False, interval=0.01):
    """Runs the task until it ends by itself or `until()` holds (5 s at most); its events and
    the latch."""
    log, failure = Log(), fw._ProvisionalFailure()

    async def main():
        stop = asyncio.Event()
        task = asyncio.get_running_loop().create_task(
            fw._provisional_snapshots(collector, placer, interval, stop, log.on_event, failure))
        for _ in range(500):
            if task.done() or until():
                break
            await asyncio.sleep(0.01)
        stop.set()
        await task

    asyncio.run(main())
    return log.events("placement_snapshot"), failure


def test_publishes_only_new_versions_and_never_retries_an_empty_placement():
    collector = Collector([0, 1, 1, 2, 2, 2, 3])
    placer = Placer([[record("REC/a.wav"), record("CAM/c.mp4", 5.0)], [], [record("REC/a.wav")]])
    events, failure = snapshots(collector, placer, lambda: collector.reads > len(collector.versions) + 2)
    assert placer.calls == 3                       # versions 1, 2 and 3; version 2 placed nothing
    assert len(events) == 2 and not failure.tripped
    first = events[0]
    assert list(first) == ["phase", "confirmed", "provisional", "anchor", "results"]
    assert (first["phase"], first["confirmed"], first["provisional"], first["anchor"]) == (
        "measure", False, True, "REC/a.wav")
    assert [r["clip_id"] for r in first["results"]] == ["REC/a.wav", "CAM/c.mp4"]
    assert first["results"][1] == record("CAM/c.mp4", 5.0).model_dump(mode="json")


@pytest.mark.parametrize("error,traced", [(ValueError("bad place"), True),
                                          (run_control.SyncCancelled("cancelled"), False)])
def test_a_failing_placement_ends_the_task(error, traced):
    placer = Placer([error])
    events, failure = snapshots(Collector([1, 2, 3]), placer)
    assert events == [] and placer.calls == 1
    assert failure.tripped is traced
    assert failures() == ([{"stage": "loop", "error_type": type(error).__name__, "message": str(error)}]
                          if traced else [])


def test_a_cancelled_run_ends_the_task_silently():
    placer = Placer([])
    with run_control.cancel_scope() as cancel:
        cancel.set()
        events, failure = snapshots(Collector([1]), placer)
    assert events == [] and placer.calls == 0 and not failure.tripped and failures() == []


def test_stop_during_a_wait_ends_the_task_at_once_without_a_last_snapshot():
    placer = Placer([])

    async def main():
        stop, failure = asyncio.Event(), fw._ProvisionalFailure()
        task = asyncio.get_running_loop().create_task(
            fw._provisional_snapshots(Collector([1]), placer, 30.0, stop, Log().on_event, failure))
        await asyncio.sleep(0.02)
        stop.set()
        await asyncio.wait_for(task, 1.0)

    asyncio.run(main())
    assert placer.calls == 0


def test_concurrent_trips_write_one_warning():
    failure = fw._ProvisionalFailure()
    barrier = threading.Barrier(8)

    def trip(i):
        barrier.wait()
        failure.trip("on_edge", RuntimeError(f"add {i}"))

    threads = [threading.Thread(target=trip, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failure.tripped and len(failures()) == 1 and failures()[0]["stage"] == "on_edge"
    failure.trip("loop", ValueError())
    assert len(failures()) == 1


def edges_measure(calls):
    def measure(pairs, waveforms, floor, on_event, inconsistent, rejected, on_edge):
        calls.append(on_edge)
        if on_edge is not None:
            threads = [threading.Thread(target=on_edge, args=(i, SolverEdge(a="CAM/c1.mp4", b="REC/a.wav",
                                                                               lag=-5.0, weight=30.0)))
                       for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        return [SolverEdge(a="CAM/c1.mp4", b="REC/a.wav", lag=-5.0, weight=30.0)]
    return measure


def test_provisional_failures_inside_the_run_leave_its_results_alone(monkeypatch):
    Harness(monkeypatch, EVENT[:4])
    calls = []
    monkeypatch.setattr(fw, "measure_edges", edges_measure(calls))
    plain = run(request(EVENT[:4]), Log())
    assert calls == [None] and failures() == []

    # The placer cannot be built: no edge callback, no task, one warning.
    monkeypatch.setattr(fw, "ProvisionalPlacer", lambda *a, **k: (_ for _ in ()).throw(KeyError("nodes")))
    log = Log()
    assert run(request(EVENT[:4], provisional_snapshots=True), log) == plain
    assert calls[-1] is None
    assert failures() == [{"stage": "placer", "error_type": "KeyError", "message": "'nodes'"}]
    assert [s["phase"] for s in log.events("placement_snapshot")] == ["solve", "gate", "recovery", "refine"]

    # The collector fails on several threads at once: one warning, the run goes on.
    event.clear()
    monkeypatch.undo()
    Harness(monkeypatch, EVENT[:4])
    monkeypatch.setattr(fw, "measure_edges", edges_measure(calls))

    class Failing(EdgeCollector):
        def add(self, index, edge):
            raise OSError("full")

    monkeypatch.setattr(fw, "EdgeCollector", Failing)
    assert run(request(EVENT[:4], provisional_snapshots=True, provisional_interval_sec=0.01), Log()) == plain
    assert calls[-1] is not None
    assert failures() == [{"stage": "on_edge", "error_type": "OSError", "message": "full"}]


def test_stage_snapshot_shows_corrected_copies_and_leaves_the_records(monkeypatch):
    results = [record("CAM/c1.mp4", 30.0), record("CAM/c2.mp4", 10.0, "pending_review"), record("REC/a.wav")]
    before = [r.model_dump() for r in results]
    seen = []

    def order(copies, fps, cams, envelopes=None, env_hz=100):
        seen.append((fps, cams, copies[0] is results[0]))
        for c in copies:
            if c.device_id in cams and c.status == "pending_review":
                c.status = "parked"
        return []

    monkeypatch.setattr(fw, "enforce_lensorder", order)
    log = Log()
    fw._placement_snapshot(results, fw.MasterlessRequest("r", [], 30.0, camera_ids={"CAM"}), log.on_event, "gate")
    payload = log.events("placement_snapshot")[0]
    assert list(payload) == ["phase", "confirmed", "results"] and payload["phase"] == "gate"
    assert [r["status"] for r in payload["results"]] == ["auto_accepted", "parked", "auto_accepted"]
    assert [r.model_dump() for r in results] == before
    for cams in (None, set()):
        fw._placement_snapshot(results, fw.MasterlessRequest("r", [], 30.0, camera_ids=cams), log.on_event, "x")
        assert seen[-1][1] == set() and seen[-1][1] is not cams
    assert seen[0] == (30.0, {"CAM"}, False)


def test_the_stand_in_placer_places_what_the_collected_edges_reach():
    collector = EdgeCollector()
    assert (collector.version, collector.edges) == (0, [])
    collector.add(3, SolverEdge(a="CAM/c", b="REC/a", lag=-5.0, weight=30.0))
    collector.add(1, SolverEdge(a="CAM/c", b="REC/b", lag=-20.0, weight=25.0))
    assert collector.version == 2 and [e.b for e in collector.edges] == ["REC/b", "REC/a"]
    nodes = [node("REC/a", 60.0), node("REC/b", 60.0), node("CAM/c", 10.0), node("CAM/d", 10.0)]
    tasks = {n.node_id: Task(n.device_id, f"/x/{n.node_id}", n.node_id.split("/")[1]) for n in nodes}
    placer = ProvisionalPlacer(nodes, tasks, {"CAM/c": 10.0}, 25.0,
                               consensus_tol=config.PAIRWISE_CONSENSUS_TOL_SEC,
                               min_agree=config.PAIRWISE_CONSENSUS_MIN_AGREE)
    placed = {r.clip_id: r for r in placer.place(collector.edges)}
    assert set(placed) == {"REC/a", "REC/b", "CAM/c"}
    assert placed["REC/a"].offset_seconds - placed["CAM/c"].offset_seconds == pytest.approx(-5.0)
    assert placed["CAM/c"].duration_seconds == 10.0 and placer.anchor in placed
    assert placed[placer.anchor].offset_seconds == 0
