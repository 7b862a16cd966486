"""The whole run on a small event cut from one signal: stage order, events, phases and
progress; the failure guard and cancellation; the passes after the clock gate with their
arguments; the final treatment of audio-inconsistent clips."""

import asyncio
import sys
import threading
import time

import pytest

from vontra_ko.modules.corvane import anchorlink, faithcheck, freeweave as fw, module, run_control, stiffband
from vontra_ko.modules.corvane.clockmark import ClockmarkDeviceMode
from vontra_ko.modules.corvane.meshfit import SolvedResults, SolverEdge
from vontra_ko.pipeline import event

from leftovers import cancel_when_started
from runkit import EVENT, Clip, Harness, Log, Profiler, T0, request, run

PHASES = [
    ("enter", "masterless.probe"), ("exit", "masterless.probe"),
    ("enter", "masterless.load_waveforms"), ("exit", "masterless.load_waveforms"),
    ("enter", "masterless.build_graph"), ("exit", "masterless.build_graph"),
    ("enter", "masterless.solve"), ("exit", "masterless.solve"),
    ("enter", "masterless.bridge"), ("exit", "masterless.bridge"),
    ("enter", "masterless.clock_gate"), ("exit", "masterless.clock_gate"),
    ("enter", "masterless.seatcheck"),
    ("enter", "masterless.seatcheck.envelopes"), ("exit", "masterless.seatcheck.envelopes"),
    ("enter", "masterless.seatcheck.ncc"), ("exit", "masterless.seatcheck.ncc"),
    ("exit", "masterless.seatcheck"),
    ("enter", "masterless.seatmend"), ("exit", "masterless.seatmend"),
    ("enter", "masterless.crudepolish"), ("exit", "masterless.crudepolish"),
    ("enter", "masterless.stiffband"), ("exit", "masterless.stiffband"),
]


@pytest.fixture(autouse=True)
def trace():
    event.clear()
    yield
    event.clear()


def traces(name):
    return [e for e in event.events() if e.name == name]


def test_stages_events_and_phases_in_order(monkeypatch):
    h = Harness(monkeypatch, EVENT)
    log = Log()
    loop_thread = threading.get_ident()
    res = run(request(EVENT), log, Profiler(log))

    names = log.names()
    assert names[0] == "run_started" and names[-1] == "run_complete"
    assert log.events("run_started") == [{"run_id": "run-1", "total_clips": 5, "master": None,
                                          "master_duration_sec": 0}]
    assert log.phases() == PHASES
    metas = {i[1]: i[2] for i in log.items if i[0] == "enter"}
    assert metas["masterless.probe"] == metas["masterless.load_waveforms"] == {"clip_count": 5}
    assert metas["masterless.solve"] == {"edge_count": len(traces("corvane.solve.edges")[0].fields["edges"])}
    # Every event on the loop's thread; every progress phase ends complete.
    assert {i[3] for i in log.items if i[0] == "event"} == {loop_thread}
    gate_total = 3 + len(h.built[0]) + sum(len(b) for b in h.built[1:])
    assert log.progress() == {"probe": (10, 10), "measure": log.progress()["measure"], "solve": (1, 1),
                              "gate": (gate_total, gate_total), "refine": (1, 1)}
    assert log.progress()["measure"][0] == log.progress()["measure"][1] > 0

    # The dead clip: reported before the graph is built, its failure record last.
    failed_at = log.items.index(next(i for i in log.items if i[:2] == ("event", "clip_failed")))
    graph_at = log.items.index(next(i for i in log.items if i[:2] == ("enter", "masterless.build_graph")))
    assert failed_at < graph_at
    assert log.events("clip_failed") == [{"clip_id": "CAM/dead.mp4", "reason": "decode_failed"}]
    assert [s["phase"] for s in log.events("placement_snapshot")] == ["solve", "gate", "recovery", "refine"]
    assert all(list(s) == ["phase", "confirmed", "results"] and s["confirmed"] is False
               for s in log.events("placement_snapshot"))

    assert isinstance(res, SolvedResults)
    assert [r.clip_id for r in res] == [c.cid for c in EVENT]
    assert res.solver_origin_ids == frozenset({"REC/a.wav"})
    truth = {c.cid: c.start for c in EVENT if c.start is not None}
    for r in res[:-1]:
        assert r.offset_seconds == pytest.approx(truth[r.clip_id], abs=1 / 25)
        assert r.offset_frames == round(truth[r.clip_id] * 25)
    assert (res[-1].status, res[-1].recovered_via, res[-1].gate_status) == ("failed", "decode_failed",
                                                                            "decode_failed")
    progress = log.events("clip_progress")
    assert [p["clip_id"] for p in progress] == [r.clip_id for r in res]
    assert list(progress[0]) == ["clip_id", "device_id", "clip_name", "state", "score", "offset_frames",
                                 "offset_seconds", "duration_seconds", "status", "bucket"]
    assert log.events("run_complete") == [{"run_id": "run-1", "results_count": 5}]
    assert h.polished == [{c.cid: f"/nowhere/{c.cid}" for c in EVENT}]

    solved = traces("corvane.solve.edges")[0].fields
    assert list(solved) == ["edge_count", "edges", "scores"]
    assert [e["weight"] for e in solved["edges"]] == sorted((e["weight"] for e in solved["edges"]), reverse=True)


def test_without_completion_event_and_with_an_empty_request(monkeypatch):
    Harness(monkeypatch, [])
    log = Log()
    res = run(fw.MasterlessRequest("r0", [], 30.0), log, emit_run_complete=False)
    assert res == [] and res.solver_origin_ids == frozenset()
    assert log.names()[0] == "run_started" and "run_complete" not in log.names()
    assert log.events("run_started")[0]["total_clips"] == 0


def test_a_clip_that_cannot_be_probed_is_one_failure_record(monkeypatch):
    bad = [Clip("CAM", "empty.mp4", 0.0, 1.0, unprobed=True), Clip("PHONE", "fifo.m4a", 0.0, 1.0, unprobed=True)]
    clips = EVENT[:2] + bad[:1] + EVENT[2:] + bad[1:]
    h = Harness(monkeypatch, clips)
    log = Log()
    res = run(request(clips), log, Profiler(log))

    good = [c.cid for c in EVENT]
    assert h.timed == good and h.loaded == good     # no other probe and no decode for them
    assert [r.clip_id for r in res] == good[:-1] + ["CAM/empty.mp4", "CAM/dead.mp4", "PHONE/fifo.m4a"]
    truth = {c.cid: c.start for c in EVENT if c.start is not None}
    for r in res[:4]:
        assert r.offset_seconds == pytest.approx(truth[r.clip_id], abs=1 / 25)
    for r in res[4:]:
        assert (r.status, r.recovered_via, r.gate_status, r.offset_seconds) == (
            "failed", "decode_failed", "decode_failed", 0.0)
    assert res[4].duration_seconds is None and res[4].creation_time is None
    assert log.events("clip_failed") == [{"clip_id": cid, "reason": "decode_failed"}
                                         for cid in ("CAM/empty.mp4", "CAM/dead.mp4", "PHONE/fifo.m4a")]
    assert [t.fields["path"] for t in traces("corvane.masterless.decode_failed")] == [
        "/nowhere/CAM/empty.mp4", "/nowhere/PHONE/fifo.m4a"]
    assert log.progress()["probe"] == (14, 14)
    assert log.events("run_complete") == [{"run_id": "run-1", "results_count": 7}]

    # With no clip probed, the run fails with the first clip's error.
    Harness(monkeypatch, bad)
    log = Log()
    with pytest.raises(RuntimeError, match="^durata non leggibile: /nowhere/CAM/empty.mp4$"):
        run(request(bad), log)
    assert log.events("run_error") == [{"run_id": "run-1", "error_type": "RuntimeError",
                                        "message": "durata non leggibile: /nowhere/CAM/empty.mp4"}]


def test_a_repeated_clip_id_is_one_node_and_one_record(monkeypatch):
    clips = [Clip("REC", "a.wav", 0.0, 40.0, T0), Clip("CAM", "c.mp4", 10.0, 15.0, T0 + 10)]
    Harness(monkeypatch, clips)
    req = request(clips + [clips[0]])
    seen = []
    real = fw.build_nodes
    monkeypatch.setattr(fw, "build_nodes", lambda tasks, *a: seen.append(list(tasks)) or real(tasks, *a))
    log = Log()
    res = run(req, log, Profiler(log))
    assert seen == [[req.clips[2], req.clips[1]]]    # the later task, at the first one's place
    assert [r.clip_id for r in res] == ["REC/a.wav", "CAM/c.mp4"]
    assert log.events("run_started")[0]["total_clips"] == 3
    assert log.progress()["probe"] == (4, 4)
    assert log.items[1][2] == {"clip_count": 3}


class Boom(Exception):
    pass


def raiser(*a, **k):
    raise Boom("stage failed")


async def araiser(*a, **k):
    raise Boom("stage failed")


# (where, name, replacement, the phase open when it fails)
FAILING = [
    (fw, "_probe_durations_for", raiser, "masterless.probe"),
    (fw, "_probe_clip_times_for", raiser, "masterless.probe"),
    (fw, "_load_waveforms", araiser, "masterless.load_waveforms"),
    (fw, "candidate_pairs", raiser, "masterless.build_graph"),
    (fw, "measure_edges", raiser, "masterless.build_graph"),
    (fw, "readmit_by_device_consensus", raiser, "masterless.build_graph"),
    (fw, "solve_components", raiser, "masterless.solve"),
    (anchorlink, "bridge_components", raiser, "masterless.bridge"),
    (fw, "emit_results", raiser, None),
    (faithcheck, "apply_clock_gate", raiser, "masterless.clock_gate"),
    (fw, "placement_env_ids", raiser, "masterless.seatcheck"),
    (fw, "build_placement_envelopes", raiser, "masterless.seatcheck.envelopes"),
    (fw, "apply_seatcheck", raiser, "masterless.seatcheck.ncc"),
    (fw, "apply_seatmend", raiser, "masterless.seatmend"),
    (fw, "refine_rescued_placements", raiser, "masterless.seatmend"),
    (fw, "apply_crudepolish", raiser, "masterless.crudepolish"),
    (stiffband, "apply_rigid_recorder_groups", raiser, "masterless.stiffband"),
    (fw, "classify_clockmark_mode", raiser, None),
    (fw, "_apply_clockmark_park_rescue", raiser, None),
    (fw, "_placement_snapshot", raiser, None),
]


@pytest.mark.parametrize("where,name,replacement,phase", FAILING, ids=[f[1] for f in FAILING])
def test_a_failing_stage_is_reported_once_and_raised(monkeypatch, where, name, replacement, phase):
    Harness(monkeypatch, EVENT)
    monkeypatch.setattr(where, name, replacement)
    if name == "solve_components":      # readmission would meet it first
        monkeypatch.setattr(fw, "readmit_by_device_consensus", lambda *a, **k: [])
    log = Log()
    with pytest.raises(Boom) as caught:
        run(request(EVENT), log, Profiler(log))
    assert log.events("run_error") == [{"run_id": "run-1", "error_type": "Boom", "message": "stage failed"}]
    assert [(e.level, e.fields) for e in traces("corvane.run_error")] == [
        ("error", {"error_type": "Boom", "message": "stage failed"})]
    assert "clip_progress" not in log.names() and "run_complete" not in log.names()
    assert log.names()[-1] == "run_error"
    exits = [i for i in log.items if i[0] == "exit" and i[2] is Boom]
    assert [i[1] for i in exits][:1] == ([phase] if phase else [])
    assert str(caught.value) == "stage failed"


def test_the_same_object_is_raised_and_a_suppressing_profiler_is_obeyed(monkeypatch):
    Harness(monkeypatch, EVENT)
    error = Boom("once")
    monkeypatch.setattr(fw, "apply_crudepolish", lambda *a, **k: (_ for _ in ()).throw(error))
    log = Log()
    with pytest.raises(Boom) as caught:
        run(request(EVENT), log)
    assert caught.value is error

    # A profiler that swallows the refinement's error lets the run go on.
    log = Log()
    res = run(request(EVENT), log, Profiler(log, suppress=(Boom,)))
    assert len(res) == 5 and "run_error" not in log.names()


def test_a_failing_start_is_not_reported(monkeypatch):
    Harness(monkeypatch, EVENT)

    def on_event(name, payload):
        raise Boom("callback")

    with pytest.raises(Boom):
        asyncio.run(fw.run_freeweave(request(EVENT), on_event))
    assert traces("corvane.run_error") == []
    with pytest.raises(TypeError):                # refused before any stage
        asyncio.run(fw.run_freeweave(request(EVENT)))


def slow_measure(release, started):
    """measure_edges that hands over one edge, then waits until released."""
    def measure(pairs, waveforms, floor, on_event, inconsistent, rejected, on_edge):
        if on_edge is not None:
            on_edge(0, SolverEdge(a="CAM/c1.mp4", b="REC/a.wav", lag=-5.0, weight=30.0))
        started.set()
        release.wait(10)
        return []
    return measure


def test_cancelling_during_measurement_ends_the_snapshot_task_without_run_error(monkeypatch):
    Harness(monkeypatch, EVENT)
    release, started = threading.Event(), threading.Event()
    monkeypatch.setattr(fw, "measure_edges", slow_measure(release, started))
    ended = []
    real = fw._provisional_snapshots

    async def watched(*args):
        try:
            await real(*args)
        finally:
            ended.append(True)

    monkeypatch.setattr(fw, "_provisional_snapshots", watched)
    log = Log()

    async def main():
        task = asyncio.ensure_future(fw.run_freeweave(
            request(EVENT, provisional_snapshots=True, provisional_interval_sec=0.02), log.on_event, Profiler(log)))
        for _ in range(1000):           # until a provisional snapshot is out
            if started.is_set() and log.events("placement_snapshot"):
                break
            await asyncio.sleep(0.01)
        task.cancel()
        try:
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            release.set()

    asyncio.run(main())
    assert ended == [True]
    assert "run_error" not in log.names() and traces("corvane.run_error") == []
    assert ("exit", "masterless.build_graph", asyncio.CancelledError) in log.items
    # The provisional snapshots sent before the cancellation are whole; none follows it.
    snaps = log.events("placement_snapshot")
    assert snaps and all(s["phase"] == "measure" and s["results"] for s in snaps)


def test_cancelling_through_the_flag_stops_the_run(monkeypatch):
    """The run's flag set while the clips load: the run raises the cancellation before its
    next stage, reports no clip as failed by it, sends neither run_error nor run_complete."""
    h = Harness(monkeypatch, EVENT)
    fake = h.load

    async def load(*args, **kw):
        flag.set()
        return await fake(*args, **kw)

    monkeypatch.setattr(fw, "_load_waveforms", load)
    log = Log()
    with run_control.cancel_scope() as flag:
        with pytest.raises(run_control.SyncCancelled):
            run(request(EVENT), log, Profiler(log))
    assert {"run_error", "run_complete", "clip_progress"}.isdisjoint(log.names())
    assert log.events("clip_failed") == [{"clip_id": "CAM/dead.mp4", "reason": "decode_failed"}]  # no audio
    assert log.phases()[-1] == ("exit", "masterless.load_waveforms")
    assert traces("corvane.run_error") == []


def test_a_cancelled_task_ends_its_probes_and_their_threads(monkeypatch):
    """Probes waiting on child processes: cancelling the run's task ends every child
    (terminated, then killed when it ignores that) and every probe thread."""
    started = threading.Semaphore(0)
    stubborn = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(120)"

    def probe(path):
        started.release()
        code = stubborn if path.endswith("0.wav") else "import time; time.sleep(120)"
        run_control.run_process([sys.executable, "-c", code], capture_output=True, timeout=180)
        return 1.0

    monkeypatch.setattr(module, "_probe_duration_seconds", probe)
    clips = [Clip("REC", f"{k}.wav", 0.0, 1.0) for k in range(10)]
    cancel_when_started(lambda: fw.run_freeweave(request(clips), lambda *a: None), started, 8)


def test_a_measurement_failure_waits_for_the_snapshot_task(monkeypatch):
    Harness(monkeypatch, EVENT)
    ended = []
    real = fw._provisional_snapshots

    async def watched(*args):
        await real(*args)
        ended.append(len(log.names()))

    def failing(pairs, waveforms, floor, on_event, inconsistent, rejected, on_edge):
        time.sleep(0.05)
        raise Boom("measure")

    monkeypatch.setattr(fw, "_provisional_snapshots", watched)
    monkeypatch.setattr(fw, "measure_edges", failing)
    log = Log()
    with pytest.raises(Boom):
        run(request(EVENT, provisional_snapshots=True, provisional_interval_sec=0.01), log)
    assert ended and ended[0] < log.names().index("run_error") + 1


class Calls:
    """Records the calls of the passes after the clock gate, in order, around the real ones."""

    def __init__(self, monkeypatch, log):
        self.log = log
        for name in ("placement_env_ids", "enforce_lensorder", "apply_seatcheck", "recovery_reference_ids",
                     "apply_seatmend", "refine_rescued_placements", "_apply_clockmark_park_rescue",
                     "debias_clockmark_epochs"):
            monkeypatch.setattr(fw, name, self.wrap(name, getattr(fw, name)))
        monkeypatch.setattr(stiffband, "apply_rigid_recorder_groups",
                            self.wrap("apply_rigid_recorder_groups", stiffband.apply_rigid_recorder_groups))

    def wrap(self, name, fn):
        def call(*a, **k):
            out = fn(*a, **k)
            self.log.add("call", name, a, k, out)
            return out
        return call


def test_passes_after_the_clock_gate_get_their_arguments_in_order(monkeypatch, tmp_path):
    clips = EVENT[:4]
    h = Harness(monkeypatch, clips)
    log = Log()
    Calls(monkeypatch, log)
    # The camera-order preview would move c2; its id joins the envelopes the gate builds.
    real_order = fw.enforce_lensorder

    def order(results, fps, cams, envelopes=None, env_hz=100):
        log.add("order", [r.clip_id for r in results], fps, cams, envelopes is not None, env_hz)
        changed = [r for r in results if r.clip_id == "CAM/c2.mp4"] if cams else []
        return changed or real_order(results, fps, cams, envelopes, env_hz)

    monkeypatch.setattr(fw, "enforce_lensorder", order)
    monkeypatch.setattr(fw, "placement_env_ids", lambda results: {"REC/a.wav", "ghost/x"})
    monkeypatch.setattr(fw, "recovery_reference_ids", lambda results: {"REC/a.wav", "REC/b.wav", "ghost/y"})
    (tmp_path / "a.wav").write_bytes(b"x" * 123)
    req = request(clips, camera_ids={"CAM"})
    req.clips[0].clip_path = str(tmp_path / "a.wav")
    res = run(req, log, Profiler(log))

    assert h.built == [{"REC/a.wav": req.clips[0].clip_path, "CAM/c2.mp4": "/nowhere/CAM/c2.mp4"},
                       {"REC/b.wav": "/nowhere/REC/b.wav"}]
    assert log.progress()["gate"] == (6, 6)
    seq = [i[1] if i[0] == "call" else "order" if i[0] == "order" else i[2]["phase"]
           for i in log.items if i[0] in ("call", "order") or i[:2] == ("event", "placement_snapshot")]
    assert seq == ["order", "solve",                           # snapshot of the solve
                   "order",                                    # the preview
                   "apply_seatcheck", "order", "gate",
                   "apply_seatmend", "order", "recovery", "refine_rescued_placements",
                   "apply_rigid_recorder_groups", "_apply_clockmark_park_rescue",
                   "order", "order", "refine"]
    by_name = {i[1]: i for i in log.items if i[0] == "call"}
    assert by_name["apply_seatcheck"][3] == {"creation_times": {c.cid: c.creation for c in clips}}
    assert by_name["apply_seatmend"][3] == {"frame_rate": 25.0}
    assert by_name["refine_rescued_placements"][3] == {"fps": 25.0}
    sizes = by_name["apply_rigid_recorder_groups"][2][1]
    assert sizes == {"REC/a.wav": 123}                         # files that cannot be read are left out
    assert by_name["apply_rigid_recorder_groups"][3] == {"frame_rate": 25.0}
    finals = [i for i in log.items if i[0] == "order"]
    assert finals[-1][3:] == ({"CAM"}, False, 100)             # the last snapshot's copies
    assert finals[-2][3:] == ({"CAM"}, True, fw.PLACEMENT_ENV_HZ)   # the final pass, with envelopes
    assert len(res) == 4


def test_timecode_modes_reach_the_records_and_the_traces(monkeypatch):
    h = Harness(monkeypatch, EVENT[:4])
    modes = {"REC": ClockmarkDeviceMode(mode="none"),
             "CAM": ClockmarkDeviceMode(mode="free_run", clockmark_epoch_by_clip={
                 "CAM/c1.mp4": T0 + 105.0, "CAM/c2.mp4": T0 + 124.0, "CAM/other": 1.0}, reason=None)}
    seen = []
    monkeypatch.setattr(fw, "classify_clockmark_mode", lambda metas: seen.append(metas) or modes[
        metas[0].clip_id.split("/")[0]])
    monkeypatch.setattr(fw, "debias_clockmark_epochs", lambda epochs, creation: {
        "CAM/other": 5.0, "CAM/c2.mp4": 42.0})
    passed = []
    monkeypatch.setattr(fw, "_apply_clockmark_park_rescue", lambda r, m, fps: passed.append((m, fps)))
    res = run(request(EVENT[:4]), Log())
    assert [[m.clip_id for m in metas] for metas in seen] == [["REC/a.wav", "REC/b.wav"],
                                                               ["CAM/c1.mp4", "CAM/c2.mp4"]]
    assert seen[1][0].creation_epoch == T0 + 5.2 and seen[1][0].clockmark is None
    assert passed == [(modes, 25.0)]
    assert [r.clockmark_prior_epoch for r in res] == [None, None, None, 42.0]
    assert [(e.level, e.fields) for e in traces("corvane.clockmark.device_mode")] == [
        ("info", {"device_id": "CAM", "mode": "free_run", "reason": None})]

    modes["REC"] = ClockmarkDeviceMode(mode="untrusted", reason="jumps")
    event.clear()
    run(request(EVENT[:4]), Log())
    assert [e.level for e in traces("corvane.clockmark.device_mode")] == ["warning", "info"]


def test_inconsistent_clips_end_parked_unless_placed_by_hand(monkeypatch):
    h = Harness(monkeypatch, EVENT[:4])

    def measure(pairs, waveforms, floor, on_event, inconsistent, rejected, on_edge):
        inconsistent.update({"CAM/c1.mp4", "CAM/c2.mp4", "REC/b.wav"})
        return [SolverEdge(a="REC/a.wav", b="REC/b.wav", lag=30.0, weight=40.0)]

    def hand(results, *a, **k):
        for r in results:
            if r.clip_id == "CAM/c2.mp4":
                r.status = "manual_override"
            if r.clip_id == "CAM/c1.mp4":
                r.status, r.offset_seconds, r.offset_frames, r.recovered_via = "clockmark_positioned", 5.0, 125, "x"

    monkeypatch.setattr(fw, "measure_edges", measure)
    monkeypatch.setattr(fw, "_apply_clockmark_park_rescue", hand)
    res = {r.clip_id: r for r in run(request(EVENT[:4]), Log())}
    c1 = res["CAM/c1.mp4"]
    assert (c1.status, c1.offset_seconds, c1.offset_frames, c1.gate_reason, c1.gate_status) == (
        "parked", 0.0, 0, fw.AUDIO_INCONSISTENT_REASON, "pending_review")
    assert c1.recovered_via == "x"
    assert res["CAM/c2.mp4"].status == "manual_override" and res["CAM/c2.mp4"].gate_reason is None
    assert res["REC/b.wav"].status != "parked"      # an end of an accepted edge is no longer flagged


def test_the_solved_edges_trace_lists_the_heaviest_500_in_a_stable_order(monkeypatch):
    Harness(monkeypatch, EVENT[:4])
    measured = [SolverEdge(a="CAM/c1.mp4", b="REC/a.wav", lag=-5.0 + k * 1e-6, weight=float(20 + k % 7))
                for k in range(600)]
    monkeypatch.setattr(fw, "measure_edges", lambda *a: list(measured))
    log = Log()
    run(request(EVENT[:4]), log, Profiler(log))
    solved = traces("corvane.solve.edges")[0].fields
    assert solved["edge_count"] == 600 and len(solved["edges"]) == 500
    want = sorted(measured, key=lambda e: e.weight, reverse=True)[:500]
    assert [(e["lag"], e["weight"]) for e in solved["edges"]] == [(e.lag, e.weight) for e in want]
    assert next(i[2] for i in log.items if i[:2] == ("enter", "masterless.solve")) == {"edge_count": 600}


def test_readmitted_edges_are_traced_solved_and_clear_their_flags(monkeypatch):
    Harness(monkeypatch, EVENT[:4])
    accepted = SolverEdge(a="REC/a.wav", b="REC/b.wav", lag=30.0, weight=40.0)
    back = SolverEdge(a="CAM/c1.mp4", b="REC/a.wav", lag=-5.0, weight=9.0)

    def measure(pairs, waveforms, floor, on_event, inconsistent, rejected, on_edge):
        inconsistent.update({"CAM/c1.mp4", "CAM/c2.mp4"})
        rejected.append(back)
        return [accepted]

    seen = []
    monkeypatch.setattr(fw, "measure_edges", measure)
    monkeypatch.setattr(fw, "readmit_by_device_consensus",
                        lambda nodes, edges, rejected, **k: seen.append((list(edges), list(rejected), k)) or [back])
    res = {r.clip_id: r for r in run(request(EVENT[:4]), Log())}
    assert seen == [([accepted], [back], {"consensus_tol": fw.PAIRWISE_CONSENSUS_TOL_SEC,
                                          "min_agree": fw.PAIRWISE_CONSENSUS_MIN_AGREE})]
    assert [e.fields for e in traces("corvane.consistency.readmitted")] == [
        {"edges": [{"a": "CAM/c1.mp4", "b": "REC/a.wav", "lag": -5.0, "weight": 9.0}]}]
    assert traces("corvane.solve.edges")[0].fields["edge_count"] == 2
    assert res["CAM/c1.mp4"].gate_reason != fw.AUDIO_INCONSISTENT_REASON
    assert (res["CAM/c2.mp4"].status, res["CAM/c2.mp4"].gate_reason) == ("parked", fw.AUDIO_INCONSISTENT_REASON)
