"""The driver of the run: events and phases in order with their fields, the chronology
counters, the first pass under its deadline, crashes, fallbacks of the later passes,
errors and cancellation, all over fakes of the stages."""

import asyncio
import logging
import os
import sys
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

from conftest import M0, MASTER_SEC, traced
from leftovers import cancel_when_started
from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import pipeline as pl, run_control


def record(task, offset=1.0, score=20.0, status="auto_accepted"):
    return CorvaneResult(clip_id=f"{task.device_id}/{task.clip_name}", device_id=task.device_id,
                         clip_name=task.clip_name, offset_frames=round(offset * 25), offset_seconds=offset,
                         standard_score=score, confidence_bucket="high", status=status)


class Profiler:
    def __init__(self, suppress=False):
        self.log, self.suppress = [], suppress

    def phase(self, name, **fields):
        prof = self

        class Section:
            async def __aenter__(self):
                prof.log.append(("enter", name, fields))

            async def __aexit__(self, kind, value, tb):
                prof.log.append(("exit", name, kind))
                return prof.suppress

        return Section()


@pytest.fixture
def stages(monkeypatch, master_file):
    """Fakes of every stage; `env` says what each does and records what each got."""
    env = SimpleNamespace(priors={}, delays={}, crash=set(), processed=[], refine=None, recover=None,
                          workers=2, worker_calls=0, coarse=np.arange(8, dtype=np.float32), master=master_file,
                          chrono_error=set(), threads=set())
    monkeypatch.setattr(pl, "_master_duration_sec", lambda p: MASTER_SEC)
    monkeypatch.setattr(pl, "_build_master_artifacts", lambda p, proj=None: SimpleNamespace(
        mfcc_coarse=env.coarse, mfcc_fine=env.coarse[::2]))

    def chronology(clip_path, master_start, mode):
        assert master_start.timestamp() == M0
        if clip_path in env.chrono_error:
            raise OSError("no such file")
        return SimpleNamespace(expected_start_sec=env.priors.get(clip_path))

    monkeypatch.setattr(pl, "build_chronology", chronology)

    def process(*args):
        task = args[1]
        env.processed.append(args)
        env.threads.add(threading.get_ident())
        time.sleep(env.delays.get(task.clip_name, 0.0))
        if task.clip_name in env.crash:
            raise RuntimeError("worker crash")
        return record(task)

    monkeypatch.setattr(pl, "_process_clip_sync", process)

    def workers():
        env.worker_calls += 1
        return env.workers

    monkeypatch.setattr(pl, "get_worker_count", workers)

    def passed(kind):
        def stage(results, *rest, frame_rate):
            got = getattr(env, kind)
            setattr(env, kind + "_in", (list(results), rest, frame_rate))
            if isinstance(got, BaseException):
                raise got
            return results if got is None else got
        return stage

    monkeypatch.setattr(pl, "_refine_weak_clips", passed("refine"))
    monkeypatch.setattr(pl, "_recover_weak_clips", passed("recover"))
    return env


def request(env, *names, **kw):
    return pl.PipelineRequest("run-1", str(env.master), [pl.ClipTask("cam", f"/c/{n}") for n in names], **kw)


def run(req, profiler=None, *, on_event=None, emit_run_complete=True):
    events = []

    def sink(kind, payload):
        events.append((kind, dict(payload), threading.get_ident()))
        if on_event:
            on_event(kind, payload)

    async def main():
        loop_thread = threading.get_ident()
        out = await pl.run_pipeline(req, sink, profiler, emit_run_complete)
        assert all(t == loop_thread for *_, t in events)
        return out

    out = asyncio.run(main())
    return out, [(k, p) for k, p, _ in events]


def test_events_phases_and_trace(stages):
    stages.priors = {"/c/B.wav": 10.0}
    prof = Profiler()
    req = request(stages, "B.wav", "A.wav", frame_rate=30.0)
    req.clips.append(pl.ClipTask("aaa", "/c/Z.wav", 3.0))
    out, events = run(req, prof)
    assert [e[0] for e in events] == ["run_started", "clip_progress", "clip_progress", "clip_progress", "run_complete"]
    assert list(events[0][1].items()) == [("run_id", "run-1"), ("total_clips", 3), ("master", str(stages.master)),
                                          ("master_duration_sec", MASTER_SEC)]
    assert list(events[1][1]) == ["clip_id", "device_id", "clip_name", "state", "score", "offset_frames",
                                  "offset_seconds", "duration_seconds", "status", "bucket"]
    assert events[-1] == ("run_complete", {"run_id": "run-1", "results_count": 3})
    assert prof.log == [
        ("enter", "corvane.master_artifacts", {"master_duration_sec": MASTER_SEC}), ("exit", "corvane.master_artifacts", None),
        ("enter", "corvane.chronology_prior", {"clip_count": 3}), ("exit", "corvane.chronology_prior", None),
        ("enter", "corvane.clip_sync", {"clip_count": 3, "workers": 2}), ("exit", "corvane.clip_sync", None),
        ("enter", "corvane.refine_weak", {"results_in": 3}), ("exit", "corvane.refine_weak", None),
        ("enter", "corvane.recover_weak", {"results_in": 3}), ("exit", "corvane.recover_weak", None)]
    assert stages.worker_calls == 3
    [(_, _, trace)] = traced("corvane.pass1")
    assert [(c["device"], c["clip"]) for c in trace[0][1]] == [("aaa", "Z.wav"), ("cam", "A.wav"), ("cam", "B.wav")]
    # Every clip goes to the worker with the run's shared state, positionally.
    by_name = {a[1].clip_name: a for a in stages.processed}
    mp, task, md, mode, coarse, fine, fps, unreliable, project = by_name["B.wav"]
    assert (mp, md, mode, fps, unreliable, project) == (str(stages.master), MASTER_SEC, "smart_auto", 30.0, False, None)
    assert coarse is stages.coarse and fine.flags.c_contiguous and np.shares_memory(fine, stages.coarse) is False
    assert task == pl.ClipTask("cam", "/c/B.wav", 10.0) and by_name["A.wav"][1].expected_start_sec is None
    assert by_name["Z.wav"][1] is req.clips[2]  # a clip with an expected start goes on unchanged
    results, rest, fps = stages.refine_in
    assert rest[0] is stages.coarse and rest[1] == MASTER_SEC and fps == 30.0
    assert rest[2] == {"cam/B.wav": by_name["B.wav"][1], "cam/A.wav": by_name["A.wav"][1], "aaa/Z.wav": req.clips[2]}
    assert out == results and stages.recover_in[1] == (rest[2],)


def test_empty_request(stages):
    out, events = run(request(stages))
    assert out == [] and events == [
        ("run_started", {"run_id": "run-1", "total_clips": 0, "master": str(stages.master), "master_duration_sec": MASTER_SEC}),
        ("run_complete", {"run_id": "run-1", "results_count": 0})]
    assert traced("corvane.pass1") == [("info", "corvane.pass1_offsets", [("clips", [])])]


@pytest.mark.parametrize("priors,unreliable", [
    ([None, 1300.0], True),              # one prior, after the end: 1 of 1
    ([10.0, 1300.0], False),             # 1 of 2 is not more than half
    ([10.0, 1300.0, 1300.5], True),      # 2 of 3
    ([1200.0, 1300.0], False),           # a prior equal to the duration is possible
    ([None, None], False),
])
def test_chronology_counters(stages, priors, unreliable):
    names = [f"C{i}.wav" for i in range(len(priors))]
    stages.priors = {f"/c/{n}": p for n, p in zip(names, priors)}
    run(request(stages, *names))
    assert {a[7] for a in stages.processed} == {unreliable}


def test_failed_prior_keeps_the_task_and_crash_drops_the_clip(stages, caplog):
    stages.chrono_error = {"/c/B.wav"}
    stages.crash = {"C.wav"}
    req = request(stages, "A.wav", "B.wav", "C.wav")
    with caplog.at_level(logging.ERROR, logger="vontra_ko.modules.corvane.pipeline"):
        out, events = run(req)
    assert sorted(r.clip_name for r in out) == ["A.wav", "B.wav"]
    assert [e[0] for e in events].count("clip_progress") == 2 and events[-1][1]["results_count"] == 2
    logs = [(r.msg, r.args) for r in caplog.records if r.name == pl.logger.name]
    assert ("chronology prep failed for %s", ("/c/B.wav",)) in logs and ("clip task crashed", ()) in logs
    assert [a[1] for a in stages.processed if a[1].clip_name == "B.wav"] == [req.clips[1]]


def test_deadline_keeps_delivered_results_and_frees_the_loop(stages, monkeypatch, caplog):
    # The batch's deadline (1 s a clip, 3 s) leaves a loaded machine time for the fast clip;
    # the slow one outlasts it.
    monkeypatch.setattr(pl, "CLIP_TIMEOUT_SEC", 1.0)
    stages.workers = 1
    stages.delays = {"slow.wav": 12.0}
    ticks = []

    async def main():
        async def heartbeat():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        beat = asyncio.create_task(heartbeat())
        events = []
        out = await pl.run_pipeline(request(stages, "fast.wav", "slow.wav", "queued.wav"),
                                    lambda k, p: events.append(k))
        beat.cancel()
        return out, events

    with caplog.at_level(logging.WARNING, logger="vontra_ko.modules.corvane.pipeline"):
        out, events = asyncio.run(main())
    assert [r.clip_name for r in out] == ["fast.wav"] and events.count("clip_progress") == 1
    assert [r.msg for r in caplog.records if r.name == pl.logger.name] == [
        "Scadenza del lotto clip: si conservano i risultati già consegnati"]
    assert [a[1].clip_name for a in stages.processed] == ["fast.wav", "slow.wav"]  # the queued clip never starts
    assert len(ticks) > 5  # the loop kept serving while the slow clip ran (a blocked one ticks twice)


def test_later_passes_fall_back(stages, caplog):
    stages.refine = KeyError("gone")
    stages.recover = ValueError("bad")
    prof = Profiler()
    with caplog.at_level(logging.ERROR, logger="vontra_ko.modules.corvane.pipeline"):
        out, events = run(request(stages, "A.wav", "B.wav"), prof)
    assert traced("corvane.re") == [("warning", "corvane.refinement.fallback_pass1", [("error_class", "KeyError")]),
                                    ("warning", "corvane.recovery.fallback", [("error_class", "ValueError")])]
    assert [r.msg for r in caplog.records if r.name == pl.logger.name] == [
        "second-pass refinement failed; using pass-1 results", "weak-clip recovery failed; using pre-recovery results"]
    assert len(out) == 2 and stages.recover_in[0] == out
    assert ("enter", "corvane.recover_weak", {"results_in": 2}) in prof.log
    # A pass's new list is what the next stage and the caller get.
    stages.refine, stages.recover = ["refined"], None
    out, events = run(request(stages, "A.wav"))
    assert out == ["refined"] and stages.recover_in[0] == ["refined"] and events[-1][1]["results_count"] == 1


def test_progress_callback_errors(stages):
    handled = []

    def fail_on(kind):
        def on_event(k, p):
            if k == kind:
                raise RuntimeError(f"sink {k}")
        return on_event

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: handled.append(ctx["exception"]))
        return await pl.run_pipeline(request(stages, "A.wav"), fail_on("clip_progress"))

    assert len(asyncio.run(main())) == 1 and [str(e) for e in handled] == ["sink clip_progress"]
    with pytest.raises(RuntimeError, match="sink run_started"):
        run(request(stages, "A.wav"), on_event=fail_on("run_started"))
    out, events = run(request(stages, "A.wav"), emit_run_complete=False)
    assert len(out) == 1 and events[-1][0] == "clip_progress"


def test_master_errors_end_the_run(stages, monkeypatch):
    monkeypatch.setattr(pl, "_build_master_artifacts", lambda p, proj=None: 1 / 0)
    prof = Profiler()
    with pytest.raises(ZeroDivisionError):
        run(request(stages, "A.wav"), prof)
    assert prof.log[-1] == ("exit", "corvane.master_artifacts", ZeroDivisionError)
    # A profiler that swallows the error leaves the run without a master analysis.
    prof = Profiler(suppress=True)
    with pytest.raises(UnboundLocalError, match="master_coarse"):
        run(request(stages, "A.wav"), prof)
    assert stages.processed == []
    monkeypatch.setattr(pl, "_master_duration_sec", lambda p: (_ for _ in ()).throw(OSError("unreadable")))
    with pytest.raises(OSError):
        out, events = run(request(stages, "A.wav"))


def test_cancellation_during_the_first_pass(stages):
    stages.delays = {"slow.wav": 0.5}
    events = []
    prof = Profiler()

    async def main():
        task = asyncio.create_task(pl.run_pipeline(request(stages, "slow.wav"), lambda k, p: events.append(k), prof))
        while not stages.processed:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0.7)  # the running clip ends; its outcome is dropped

    asyncio.run(main())
    assert events == ["run_started"]
    assert prof.log[-1] == ("exit", "corvane.clip_sync", asyncio.CancelledError)


@pytest.mark.parametrize("where", ["clip", "refine"])
def test_cancelling_through_the_flag_stops_the_run(stages, monkeypatch, where):
    """The flag set while a clip decodes (its check raises there) or during a later pass: the
    run raises the cancellation, with no clip failed by it and no completion."""
    fake = pl._process_clip_sync

    def process(*args):
        if where == "clip" and args[1].clip_name == "B.wav":
            flag.set()
            run_control.check_cancelled()
        return fake(*args)

    def refine(results, *rest, frame_rate):
        flag.set()
        return results

    monkeypatch.setattr(pl, "_process_clip_sync", process)
    monkeypatch.setattr(pl, "_refine_weak_clips", refine)
    events = []
    with run_control.cancel_scope() as flag:
        with pytest.raises(run_control.SyncCancelled):
            run(request(stages, "A.wav", "B.wav", "C.wav"), on_event=lambda k, p: events.append((k, p)))
    assert "run_complete" not in [k for k, _ in events]
    assert all(p["status"] != "failed" for k, p in events if k == "clip_progress")


def test_a_cancelled_task_ends_its_children_and_threads(stages, monkeypatch):
    """Clips whose work waits on child processes: cancelling the task ends the children
    (terminated, then killed when they ignore it) and the clip threads."""
    started = threading.Semaphore(0)
    stubborn = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print(flush=True); time.sleep(120)"

    def process(master_path, task, *rest):
        started.release()
        code = stubborn if task.clip_name == "B.wav" else "import time; time.sleep(120)"
        run_control.run_process([sys.executable, "-c", code], capture_output=True, timeout=180)
        return record(task)

    monkeypatch.setattr(pl, "_process_clip_sync", process)
    cancel_when_started(lambda: pl.run_pipeline(request(stages, "A.wav", "B.wav"), lambda k, p: None), started, 2)


def test_the_entry_is_a_coroutine(stages):
    made = pl.run_pipeline.__wrapped__(request(stages), lambda k, p: None)
    assert asyncio.iscoroutine(made)
    made.close()
    with pytest.raises(TypeError):
        pl.run_pipeline.__wrapped__(request(stages))


def test_cancellation_does_not_wait_for_the_master_analysis(stages, monkeypatch):
    release, started = threading.Event(), threading.Event()

    def slow_build(p, proj=None):
        started.set()
        release.wait(10)
        return SimpleNamespace(mfcc_coarse=stages.coarse, mfcc_fine=stages.coarse)

    monkeypatch.setattr(pl, "_build_master_artifacts", slow_build)
    prof = Profiler()

    async def main():
        task = asyncio.create_task(pl.run_pipeline(request(stages, "A.wav"), lambda k, p: None, prof))
        while not started.is_set():
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The run has ended while the build still runs on its own thread.
        assert not release.is_set()
        release.set()

    asyncio.run(main())
    assert prof.log[-1] == ("exit", "corvane.master_artifacts", asyncio.CancelledError) and stages.processed == []
